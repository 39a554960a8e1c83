#pragma once
// The entry pool of one data scope as the rest of the subsystem sees it: the members of each pool,
// the pool of each origin host, the failover policy and the optional lanes document. Immutable
// once built; held and passed as a shared pointer to const.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/lanes/entry_address.h"
#include "client/lanes/lanes_document.h"

namespace kq {

class EntryLanes;

// A pool key and its members, higher priority first.
struct EntryPoolMembers {
  std::string key;
  std::vector<EntryAddress> members;
};

class EntryPoolSnapshot {
 public:
  using Time = std::chrono::system_clock::time_point;
  static constexpr std::chrono::seconds kStaleAfter{604800};

  std::string version;
  EntryFailoverPolicy policy;
  std::vector<EntryPoolMembers> pools;  // document order
  std::vector<std::pair<std::string, std::string>> hosts;  // host (lower case) -> pool key, document order
  Time fetchedAt;
  bool truncated = false;
  std::optional<LanesDocument> lanes;
  bool lanesSchemaCurrent = true;

  const std::vector<EntryAddress>* membersOf(const std::string& poolKey) const;
  bool hasPool(const std::string& poolKey) const { return membersOf(poolKey) != nullptr; }
  const std::string* poolOfHost(const std::string& host) const;
  // Older than 7 days; exactly 7 days is not stale.
  bool isStale(Time now) const { return now - fetchedAt > kStaleAfter; }
  // The index key for an origin endpoint: "host:port" (bracketed host when it holds a colon)
  // when the index has it, else the bare host, else none.
  std::optional<std::string> endpointKeyFor(const std::string& host, int port) const;
  std::optional<std::string> poolIdFor(const std::string& host, int port) const;
  // The digest of the lanes document's download rules, computed once.
  std::optional<std::string> rulesDigest() const;

  nlohmann::ordered_json toJson() const;
  // Builds the indexes; called once by the parse.
  void index();

  // A copy with another policy and fetch time (an "unchanged" answer).
  std::shared_ptr<const EntryPoolSnapshot> confirmed(EntryFailoverPolicy newPolicy, Time now) const;

  // The cached "snapshot" object; none when it does not restore. Throws RangeError for a
  // "fetched_at" outside the time range.
  static std::shared_ptr<const EntryPoolSnapshot> fromCache(const nlohmann::ordered_json& cached,
                                                           EntryLanes* reasons = nullptr);

 private:
  std::unordered_map<std::string, std::size_t> poolIndex_;
  std::unordered_map<std::string, std::size_t> hostIndex_;
  mutable std::once_flag digestOnce_;
  mutable std::optional<std::string> digest_;
};

using SharedEntryPoolSnapshot = std::shared_ptr<const EntryPoolSnapshot>;

struct EntryPoolParseOptions {
  bool largeLimits = false;
  bool lanesRejected = false;
  bool acceptRuleSet = false;
  bool acceptIpRuleSet = false;
  bool recordReasons = true;
  bool lanesSchemaCurrent = true;
  EntryLanes* reasons = nullptr;  // none: EntryLanes::instance()
};

// None: the whole document is rejected.
SharedEntryPoolSnapshot parseEntryPoolSnapshot(const nlohmann::ordered_json& document, EntryPoolSnapshot::Time fetchedAt,
                                               const EntryPoolParseOptions& options = {});

// Host of an endpoint key or a node: trimmed, lower case, brackets removed; none when invalid.
std::optional<std::string> normalizeEntryHost(std::string_view text);
std::string formatEntryEndpointKey(const std::string& host, int port);

}  // namespace kq
