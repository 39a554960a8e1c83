#include "client/lanes/entry_pool_pager.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "client/foundation/async/worker.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/values/value_readers.h"
#include "client/lanes/entry_address.h"
#include "client/lanes/entry_pool_snapshot.h"
#include "client/lanes/entry_pool_worker_parse.h"
#include "client/lanes/lanes_page_merge.h"

namespace kq {

using Json = nlohmann::ordered_json;

namespace {

[[noreturn]] void violation(const char* message) { throw FormatException(message); }

bool isInt(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// The members of a pool in one text, for the check that a pool seen on an earlier page is the
// same: one allocation a pool rather than one a member keeps the fetch's teardown short.
std::string membersKey(const std::vector<EntryAddress>& members) {
  std::string key;
  for (const auto& m : members)
    key += std::to_string(m.addr.size()) + ':' + m.addr + ',' + std::to_string(m.port) + ',' +
           std::to_string(m.priority) + (m.probeOnly ? ",1;" : ",0;");
  return key;
}

// ordered_json finds keys by a linear search, so an object is not filled through operator[]; nor
// is it appended to as it grows: its entries hold a const key, so its storage copies every value
// each time it reallocates. Objects are built once, from entries that move.
using Members = std::vector<std::pair<std::string, Json>>;

Json objectOf(Members members) {
  Json object = Json::object();
  auto& store = object.get_ref<Json::object_t&>();
  store.reserve(members.size());
  for (auto& [key, value] : members) store.emplace_back(std::move(key), std::move(value));
  return object;
}

// Where the answer's pools and hosts are, in the pages of one fetch, in their order.
struct PageEntries {
  std::vector<std::shared_ptr<const Json>> pages;  // kept alive for the worker that copies from them
  std::vector<std::pair<const std::string*, const Json*>> pools;
  std::vector<std::pair<const std::string*, const Json*>> hosts;
};

Json copiedObject(const std::vector<std::pair<const std::string*, const Json*>>& entries) {
  Json object = Json::object();
  auto& store = object.get_ref<Json::object_t&>();
  store.reserve(entries.size());
  for (const auto& [key, value] : entries) store.emplace_back(*key, *value);
  return object;
}

// The answer's pools and hosts. A large answer is built on a worker: it is megabytes of small
// allocations that the parse's worker frees, and a worker freeing the UI thread's allocations
// stalls that thread on the allocator (~100 ms at the largest pool).
QCoro::Task<std::pair<Json, Json>> assemble(PageEntries entries, bool large) {
  auto work = [entries = std::move(entries)] { return std::pair(copiedObject(entries.pools), copiedObject(entries.hosts)); };
  if (!large) co_return work();
  co_return co_await runOnWorker(std::move(work), "kq-entry-pages");
}

}  // namespace

QCoro::Task<Json> EntryPoolPager::fetch(Request request) {
  std::map<std::int64_t, std::shared_ptr<const Json>> newPages;
  PageEntries entries;
  auto& pools = entries.pools;
  auto& hosts = entries.hosts;
  struct SeenPool {
    std::string members;
    std::size_t position;
  };
  std::unordered_map<std::string, SeenPool> seenPools;
  std::unordered_set<std::string> seenHosts;
  Json ext = Json::object();
  LanesPageMerge lanes(request.acceptIpRuleSet, request.acceptRuleSet, request.lanes);
  std::optional<std::string> snapshotVersion;
  std::optional<Json> firstProbe;
  std::optional<EntryFailoverPolicy> previousPolicy;
  bool reprobe = false;
  std::size_t aggregate = 0;
  std::optional<EntryNetworkMetadata> firstMetadata;
  bool anyNetwork = false, missingNetwork = false, badNetwork = false, reused = false;
  std::int64_t cursor = 0;
  const bool recheck = request.context.recheck;
  EntryPoolParseOptions pageOptions;
  pageOptions.recordReasons = false;

  for (int index = 0;; ++index) {
    if (index >= kMaxPages) violation("entry page limit exceeded");
    if (!request.stillCurrent()) violation("entry scope changed");
    const Json* base = nullptr;
    if (!request.forced)
      if (const auto it = pages_.find(cursor); it != pages_.end()) base = it->second.get();
    Json params{{"cursor", cursor},
                {"page_index", index},
                {"snapshot_version", snapshotVersion.value_or("")},
                {"known_version", base ? toStringOrNull(valueAt(*base, "version")).value_or("") : ""},
                {"network_context", request.context.toJson()}};
    if (request.caps) params["caps"] = *request.caps;
    Json answer = co_await request.query(std::string("entry.pool.page"), std::move(params));
    if (!request.stillCurrent()) violation("entry scope changed");
    if (answer.dump().size() > kMaxPageBytes) violation("entry page too large");

    const Json* pageInfo = asStringKeyedMap(valueAt(valueAt(answer, "ext"), "page"));
    if (!pageInfo || valueAt(*pageInfo, "protocol") != Json("entry-pool-pages@1") ||
        valueAt(*pageInfo, "cursor") != Json(cursor) || !valueAt(*pageInfo, "snapshot_version").is_string())
      violation("invalid entry page");
    const std::string pageVersion = (*pageInfo)["snapshot_version"].get<std::string>();
    if (pageVersion.empty() || !valueAt(*pageInfo, "truncated").is_boolean() || !pageInfo->contains("next_cursor"))
      violation("invalid entry page");
    const bool pageTruncated = (*pageInfo)["truncated"].get<bool>();

    const bool hasNetwork = EntryNetworkMetadata::isPresentIn(answer);
    const auto metadata = EntryNetworkMetadata::fromResponse(answer);
    anyNetwork |= hasNetwork;
    missingNetwork |= !hasNetwork;
    badNetwork |= hasNetwork && !(metadata && metadata->wellFormed());
    if (metadata) {
      if (recheck && !metadata->wellFormed()) violation("invalid entry network fields");
      if (firstMetadata && !(*firstMetadata == *metadata)) violation("entry network metadata changed");
      if (!metadata->answers(request.context) || !isValidEntryRequestId(Json(*metadata->requestId)))
        violation("entry network request mismatch");
      firstMetadata = metadata;
    }
    for (const auto& [key, value] : answer["ext"].items())
      if (key != "page" && key != "network" && key != "lanes" && !ext.contains(key)) ext[key] = value;
    if (metadata && metadata->wellFormed()) ext["network"] = metadata->toJson();

    if (!snapshotVersion) snapshotVersion = pageVersion;
    else if (*snapshotVersion != pageVersion) violation("entry snapshot changed");

    const Json& next = (*pageInfo)["next_cursor"];
    if (!next.is_null() && (!isInt(next) || next.get<std::int64_t>() <= cursor ||
                            next.get<std::int64_t>() >= kCursorLimit || pageTruncated))
      violation("invalid entry cursor");

    Json page = answer;
    if (isFlagSet(answer, "unchanged")) {
      const bool emptyDelta = valueAt(answer, "pools") == Json::object() && valueAt(answer, "hosts") == Json::object();
      const Json* basePage = base ? asStringKeyedMap(valueAt(valueAt(*base, "ext"), "page")) : nullptr;
      if (!base || valueAt(*base, "version") != valueAt(answer, "version") || !emptyDelta || !basePage ||
          valueAt(*basePage, "next_cursor") != next || valueAt(*basePage, "truncated") != (*pageInfo)["truncated"])
        violation("missing entry delta base");
      page["unchanged"] = false;
      page["pools"] = valueAt(*base, "pools");
      page["hosts"] = valueAt(*base, "hosts");
      if (!answer["ext"].contains("lanes") && valueAt(*base, "ext").contains("lanes"))
        page["ext"]["lanes"] = valueAt(valueAt(*base, "ext"), "lanes");
      reused = true;
    }

    lanes.addPage(page["ext"]);
    const auto stored = std::make_shared<const Json>(std::move(page));
    const Json& kept = *stored;
    const auto parsed = parseEntryPoolSnapshot(kept, std::chrono::system_clock::time_point{}, pageOptions);
    const Json& pagePoolsJson = valueAt(kept, "pools");
    const Json& pageHostsJson = valueAt(kept, "hosts");
    if (!parsed || !pagePoolsJson.is_object() || parsed->pools.size() != pagePoolsJson.size() ||
        parsed->hosts.size() != pageHostsJson.size())
      violation("invalid entry contents");
    aggregate += kept.dump().size();
    if (aggregate > kMaxAggregateBytes) violation("entry aggregate too large");
    entries.pages.push_back(stored);
    std::unordered_map<std::string_view, std::pair<const std::string*, const Json*>> pagePools;
    for (const auto& [key, value] : pagePoolsJson.get_ref<const Json::object_t&>())
      pagePools.emplace(key, std::pair(&key, &value));
    for (const auto& pool : parsed->pools) {
      const auto inPage = pagePools.find(pool.key);
      if (inPage == pagePools.end()) violation("invalid entry contents");
      const auto seen = seenPools.find(pool.key);
      if (seen == seenPools.end()) {
        seenPools.emplace(pool.key, SeenPool{membersKey(pool.members), pools.size()});
        pools.push_back(inPage->second);
      } else {
        if (seen->second.members != membersKey(pool.members)) violation("conflicting entry pool");
        pools[seen->second.position].second = inPage->second.second;
      }
    }
    if (pageHostsJson.is_object())
      for (const auto& [host, pool] : pageHostsJson.get_ref<const Json::object_t&>()) {
        if (!seenHosts.insert(host).second) violation("duplicate entry host");
        hosts.emplace_back(&host, &pool);
      }
    if (pools.size() > kMaxEntries || hosts.size() > kMaxEntries) violation("entry aggregate too large");
    if (!firstProbe) firstProbe = valueAt(kept, "probe");
    const auto policy = parseEntryFailoverPolicy(valueAt(kept, "probe"));
    if (!policy) violation("invalid entry policy");
    if (previousPolicy && !(*previousPolicy == *policy)) violation("entry policy changed");
    reprobe |= isFlagSet(kept, "reprobe");
    newPages[cursor] = stored;

    if (next.is_null()) {
      if (recheck && pageTruncated) violation("manual entry recheck truncated");
      if (recheck && reused) violation("manual entry recheck unchanged");
      if (anyNetwork && (missingNetwork || badNetwork)) violation("invalid entry network metadata");
      if (!(recheck && !(firstMetadata && firstMetadata->usableFor(request.context)))) pages_ = std::move(newPages);
      if (auto merged = lanes.result()) ext["lanes"] = std::move(*merged);
      ext["truncated"] = pageTruncated;
      seenPools.clear();
      seenHosts.clear();
      QCoro::Task<std::pair<Json, Json>> assembling = assemble(std::move(entries), aggregate > kWorkerParseBytes);
      auto [poolsDocument, hostsDocument] = co_await std::move(assembling);
      Members answer;
      answer.emplace_back("version", *snapshotVersion);
      answer.emplace_back("unchanged", false);
      answer.emplace_back("probe", std::move(*firstProbe));
      answer.emplace_back("pools", std::move(poolsDocument));
      answer.emplace_back("hosts", std::move(hostsDocument));
      answer.emplace_back("reprobe", reprobe);
      answer.emplace_back("lanes_rejected", lanes.failed());
      answer.emplace_back("ext", std::move(ext));
      co_return objectOf(std::move(answer));
    }
    cursor = next.get<std::int64_t>();
    previousPolicy = policy;
  }
}

}  // namespace kq
