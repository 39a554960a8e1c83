#pragma once
// What the entitlement watch reads from the panel: the capability entry that turns the watch on and
// the strict schema-1 answer of one long poll. Anything that breaks a rule is rejected as a whole,
// so a half-understood answer never moves the cursor.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/foundation/enums/shop_enums.h"

namespace kq {

struct EntitlementWatchCaps {
  std::int64_t defaultWaitMs = 12000;
  std::int64_t maxWaitMs = 15000;
  bool operator==(const EntitlementWatchCaps&) const = default;
};

// One answer; its "coalesced" is checked, not kept.
struct EntitlementWatchRecord {
  bool changed = false;
  std::int64_t generation = 0;
  EntitlementAccessState accessState = EntitlementAccessState::unknown;
  std::optional<std::string> reasonCode;
  bool snapshotRequired = false;
  bool operator==(const EntitlementWatchRecord&) const = default;
};

// {none, false}: nothing was applied.
struct EntitlementApplyResult {
  std::optional<std::int64_t> appliedGeneration;
  bool safelyApplied = false;
  bool operator==(const EntitlementApplyResult&) const = default;
};

// The capability document's "entitlement_watch": exactly schema 1, "long_poll", 12000 and 15000 ms;
// any other entry (or none) gives no watch.
std::optional<EntitlementWatchCaps> parseWatchCaps(const nlohmann::ordered_json& capsDocument);

// The data of a "user.entitlement.watch" answer checked against the generation it was asked after;
// none when it is malformed.
std::optional<EntitlementWatchRecord> readWatchAnswer(const nlohmann::ordered_json& data,
                                                      std::int64_t afterGeneration);

// The long poll's parameters; ArgumentError "Invalid entitlement watch cursor or wait" for a
// negative cursor or a wait outside 0..15000 ms.
nlohmann::ordered_json watchRequestParameters(std::int64_t afterGeneration, std::int64_t waitMs);

}  // namespace kq
