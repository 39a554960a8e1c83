#pragma once
// The local rule operations the panel has not yet confirmed: a subscription created from entries on
// this machine, and changes to one subscription's entries. Both are stored as JSON until drained.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "client/foundation/enums/rule_subscription_enums.h"
#include "client/foundation/values/shared_list.h"
#include "client/rule_subscriptions/rule_entry.h"

namespace kq {

struct RuleSubscriptionCreateOp {
  std::string operationId;
  std::string localId;
  std::string name;
  RuleSubscriptionAction defaultAction = RuleSubscriptionAction::direct;
  // Shared: a queued file import is copied into every queue write and drain without its entries.
  SharedList<RuleEntry> entries;       // what goes to the panel
  SharedList<RuleEntry> localEntries;  // everything kept on this machine
  std::int64_t createdAt = 0;           // ms since the epoch
  // The panel's record once it answered: a restart that finds it listed counts the upload done.
  std::optional<std::string> uploadedId;
  // A listed record taken for this create's while its answer is outstanding, shown in the draft's
  // place. Kept with the queue: a restart takes this record again, and no other of the stored list.
  // Kept too once no listing shows it: the panel had taken the create.
  std::optional<std::string> listedId;

  bool operator==(const RuleSubscriptionCreateOp&) const = default;

  // FormatException for an entry that is not a map or has an unknown action.
  static RuleSubscriptionCreateOp fromJson(const nlohmann::ordered_json& map);
  nlohmann::ordered_json toJson() const;
  // Only drafts of an imported file with an id, a name and entries can be replayed.
  bool isReplayable() const;
};

struct RuleSubscriptionMutationOp {
  std::string operationId;
  std::string subscriptionId;
  // Shared like a create's entries: a queued import's additions reach every queue write uncopied.
  SharedList<RuleEntry> add;
  SharedList<std::string> remove;
  SharedList<RuleEntry> update;
  std::int64_t createdAt = 0;

  bool operator==(const RuleSubscriptionMutationOp&) const = default;

  static RuleSubscriptionMutationOp fromJson(const nlohmann::ordered_json& map);
  nlohmann::ordered_json toJson() const;
};

}  // namespace kq
