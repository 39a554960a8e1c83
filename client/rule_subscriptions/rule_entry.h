#pragma once
// One rule of a subscription: a host with its action. The key (the host lower-cased) is fixed at
// construction, so lookups never fold case again.
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "client/foundation/enums/rule_subscription_enums.h"

namespace kq {

// Trimmed, lower-cased: "direct", "proxy", "block", and "reject" for block. FormatException
// "Unknown rule entry action: <value>" otherwise (an absent action reads as null).
RuleEntryAction parseRuleEntryAction(const nlohmann::ordered_json& value);

class RuleEntry {
 public:
  RuleEntry(std::string host, RuleEntryAction action, bool deliverable = true);

  const std::string& host() const { return host_; }
  RuleEntryAction action() const { return action_; }
  bool deliverable() const { return deliverable_; }
  const std::string& key() const { return key_.empty() ? host_ : key_; }

  // {"host", "action"} with an optional "deliverable" (a bool; true otherwise).
  static RuleEntry fromJson(const nlohmann::ordered_json& map);
  // {"host", "action"}; deliverable stays on this machine.
  nlohmann::ordered_json toJson() const;
  // {"host", "action" (0 direct, 1 proxy, 2 block), "deliverable"}.
  nlohmann::ordered_json toWorkerMap() const;
  // FormatException "Invalid rule entry worker payload" / "Unknown rule entry action".
  static RuleEntry fromWorkerMap(const nlohmann::ordered_json& value);

  bool operator==(const RuleEntry& other) const {
    return host_ == other.host_ && action_ == other.action_ && deliverable_ == other.deliverable_;
  }

 private:
  std::string host_;
  RuleEntryAction action_;
  bool deliverable_;
  // Empty while the host is its own key (no capital letters): most hosts, which then carry one string.
  std::string key_;
};

// The entries as the panel and the stored operations take them: an array of toJson() maps.
nlohmann::ordered_json ruleEntriesJson(const std::vector<RuleEntry>& entries);

}  // namespace kq
