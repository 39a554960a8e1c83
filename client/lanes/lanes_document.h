#pragma once
// The lanes document of an entry pool snapshot: which pool members form the dedicated lane and
// which the public lane, and which destinations go over the public lane (the download rules).
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/foundation/enums/lane_enums.h"
#include "client/lanes/entry_address.h"
#include "client/lanes/lane_descriptors.h"
#include "client/routing/lane_types.h"

namespace kq {

struct LaneType {
  std::string id;
  EntryLaneKind kind = EntryLaneKind::dedicated;
  std::string fallback;
  nlohmann::ordered_json toJson() const;
};

nlohmann::ordered_json laneDownloadRuleToJson(const LaneDownloadRule& rule);

// The two lanes of one pool; a split with a reason has two empty lists.
struct LaneMemberSplit {
  std::vector<EntryAddress> dedicated;
  std::vector<EntryAddress> public_;
  std::optional<std::string> reason;
  bool valid() const { return !reason.has_value(); }
};

// One pool's lanes: member key (trimmed address, "|", port) to the resolved lane type id.
struct LanePoolMembers {
  std::vector<std::pair<std::string, std::string>> ordered;
  std::unordered_map<std::string, std::string> byKey;
};

// Read-only after the parse.
struct LanesDocument {
  std::vector<LaneType> types;
  std::string unlabelled;
  std::vector<std::string> memberPools;  // pool keys of `members`, in document order
  std::unordered_map<std::string, LanePoolMembers> members;
  std::vector<LaneDownloadRule> downloadRules;
  bool hotReload = true;
  std::optional<LaneRuleSetDescriptor> ruleSet;
  bool ruleSetInvalid = false;
  std::optional<LaneIpSetDescriptor> ipRuleSet;
  bool ipRuleSetInvalid = false;
  std::unordered_map<std::string, std::string> memberErrors;
  std::unordered_map<std::string, nlohmann::ordered_json> unknownMembers;

  const LaneType* typeOf(const std::string& id) const;
  // None when the document says nothing about the pool: it is then used as one pool.
  std::optional<LaneMemberSplit> splitPool(const std::string& poolKey, const std::vector<EntryAddress>& poolMembers) const;
  // The form written into the snapshot cache; descriptors are not written.
  nlohmann::ordered_json toJson() const;
};

// Either a document or a reason code.
using LanesParseResult = std::variant<LanesDocument, std::string>;

LanesParseResult parseLanesDocument(const nlohmann::ordered_json& value, bool acceptRuleSet = false,
                                    bool acceptIpRuleSet = false);

// Host-name and IPv4 literal checks of the download rules.
bool isValidLaneHostName(std::string_view host);
bool isDottedQuadIpv4(std::string_view host);

}  // namespace kq
