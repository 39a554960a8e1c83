#pragma once
// The network context a pool request carries ("entry-network@1") and the panel's metadata in
// answer: whether the current network calls for other entries.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/foundation/enums/lane_enums.h"

namespace kq {

struct EntryNetworkContext {
  std::string requestId;
  bool tunnelActive = true;
  bool recheck = false;
  nlohmann::ordered_json toJson() const;
};

bool isValidEntryRequestId(const nlohmann::ordered_json& value);
bool isValidHintKey(const nlohmann::ordered_json& value);

struct EntryNetworkMetadata {
  std::optional<std::string> requestId;
  std::optional<bool> policyEnabled;
  EntryNetworkSourceRegion sourceRegion = EntryNetworkSourceRegion::unknown;
  EntryNetworkObservation observation = EntryNetworkObservation::unknown;
  std::optional<std::string> reason;
  std::optional<std::string> hintKey;
  bool policyValid = false;
  bool reasonValid = false;
  bool hintValid = false;

  bool operator==(const EntryNetworkMetadata&) const = default;
  bool wellFormed() const { return requestId && policyValid && reasonValid && hintValid; }
  bool answers(const EntryNetworkContext& context) const { return requestId && *requestId == context.requestId; }
  bool usableFor(const EntryNetworkContext& context) const;
  bool isActionableHint() const;
  nlohmann::ordered_json toJson() const;

  // From a "network" object; none unless its "protocol" is "entry-network@1".
  static std::optional<EntryNetworkMetadata> parse(const nlohmann::ordered_json& network);
  // From an answer: "ext"."network", else "ext"."page"."network".
  static std::optional<EntryNetworkMetadata> fromResponse(const nlohmann::ordered_json& answer);
  static bool isPresentIn(const nlohmann::ordered_json& answer);
};

// The outcome of one refresh run.
struct EntryRefreshOutcome {
  bool changed = false;
  bool networkSupported = false;
  std::optional<EntryNetworkMetadata> metadata;
  bool failed = false;
  bool superseded = false;
};

struct EntryNetworkRecheckResult {
  EntryNetworkRecheckStatus status = EntryNetworkRecheckStatus::failed;
  std::optional<std::string> reason;
  std::optional<EntryNetworkMetadata> metadata;

  bool operator==(const EntryNetworkRecheckResult&) const = default;
  static EntryNetworkRecheckResult fromOutcome(const EntryRefreshOutcome& outcome, const EntryNetworkContext& context);
};

// Dismissal keys longer than this are ignored on restore.
inline constexpr std::size_t kMaxDismissalKeyLength = 512;

}  // namespace kq
