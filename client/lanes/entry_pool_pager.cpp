#include "client/lanes/entry_pool_pager.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/values/value_readers.h"
#include "client/lanes/entry_address.h"
#include "client/lanes/entry_pool_snapshot.h"
#include "client/lanes/lanes_page_merge.h"

namespace kq {

using Json = nlohmann::ordered_json;

namespace {

[[noreturn]] void violation(const char* message) { throw FormatException(message); }

bool isInt(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

bool sameMembers(const std::vector<EntryAddress>& a, const std::vector<EntryAddress>& b) { return a == b; }

// ordered_json finds keys by a linear search, so filling the aggregate through operator[] grows
// with the square of its size; appending to its storage keeps each page's cost to its own entries.
void appendMember(Json& object, const std::string& key, Json value) {
  object.get_ref<Json::object_t&>().emplace_back(key, std::move(value));
}

}  // namespace

QCoro::Task<Json> EntryPoolPager::fetch(Request request) {
  std::map<std::int64_t, Json> newPages;
  Json pools = Json::object();
  struct SeenPool {
    std::vector<EntryAddress> members;
    std::size_t position;
  };
  std::unordered_map<std::string, SeenPool> seenPools;
  Json hosts = Json::object();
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
      if (const auto it = pages_.find(cursor); it != pages_.end()) base = &it->second;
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
      page["pools"] = (*base)["pools"];
      page["hosts"] = (*base)["hosts"];
      if (!answer["ext"].contains("lanes") && valueAt(*base, "ext").contains("lanes"))
        page["ext"]["lanes"] = (*base)["ext"]["lanes"];
      reused = true;
    }

    lanes.addPage(page["ext"]);
    const auto parsed = parseEntryPoolSnapshot(page, std::chrono::system_clock::time_point{}, pageOptions);
    if (!parsed || !page["pools"].is_object() || parsed->pools.size() != page["pools"].size() ||
        parsed->hosts.size() != page["hosts"].size())
      violation("invalid entry contents");
    aggregate += page.dump().size();
    if (aggregate > kMaxAggregateBytes) violation("entry aggregate too large");
    std::unordered_map<std::string_view, const Json*> pagePools;
    for (const auto& [key, value] : page["pools"].get_ref<const Json::object_t&>()) pagePools.emplace(key, &value);
    auto& poolStore = pools.get_ref<Json::object_t&>();
    for (const auto& pool : parsed->pools) {
      const auto inPage = pagePools.find(pool.key);
      if (inPage == pagePools.end()) violation("invalid entry contents");
      const Json& value = *inPage->second;
      const auto seen = seenPools.find(pool.key);
      if (seen == seenPools.end()) {
        seenPools.emplace(pool.key, SeenPool{pool.members, poolStore.size()});
        appendMember(pools, pool.key, value);
      } else {
        if (!sameMembers(seen->second.members, pool.members)) violation("conflicting entry pool");
        (poolStore.begin() + static_cast<std::ptrdiff_t>(seen->second.position))->second = value;
      }
    }
    for (const auto& [host, pool] : page["hosts"].items()) {
      if (!seenHosts.insert(host).second) violation("duplicate entry host");
      appendMember(hosts, host, pool);
    }
    if (pools.size() > kMaxEntries || hosts.size() > kMaxEntries) violation("entry aggregate too large");
    if (!firstProbe) firstProbe = valueAt(page, "probe");
    const auto policy = parseEntryFailoverPolicy(valueAt(page, "probe"));
    if (!policy) violation("invalid entry policy");
    if (previousPolicy && !(*previousPolicy == *policy)) violation("entry policy changed");
    reprobe |= isFlagSet(page, "reprobe");
    newPages[cursor] = std::move(page);

    if (next.is_null()) {
      if (recheck && pageTruncated) violation("manual entry recheck truncated");
      if (recheck && reused) violation("manual entry recheck unchanged");
      if (anyNetwork && (missingNetwork || badNetwork)) violation("invalid entry network metadata");
      if (!(recheck && !(firstMetadata && firstMetadata->usableFor(request.context)))) pages_ = std::move(newPages);
      if (auto merged = lanes.result()) ext["lanes"] = std::move(*merged);
      ext["truncated"] = pageTruncated;
      co_return Json{{"version", *snapshotVersion}, {"unchanged", false}, {"probe", *firstProbe},
                     {"pools", std::move(pools)}, {"hosts", std::move(hosts)}, {"reprobe", reprobe},
                     {"lanes_rejected", lanes.failed()}, {"ext", std::move(ext)}};
    }
    cursor = next.get<std::int64_t>();
    previousPolicy = policy;
  }
}

}  // namespace kq
