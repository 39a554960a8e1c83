/*
 * Reads the network section of a server answer, judges whether it can be relied on, and turns a
 * refresh outcome into a recheck result. Parsing is tolerant: once the protocol matches, bad
 * fields do not stop it, and validity flags record a bad policy, reason or hint. The later checks
 * combine these flags with the values, so a malformed field is told apart from an absent one.
 * fromOutcome uses those checks last, after the failures of the refresh itself.
 */
#include "client/lanes/entry_network.h"

#include <algorithm>

#include "client/foundation/values/value_readers.h"

namespace kq {

using Json = nlohmann::ordered_json;

namespace {
constexpr std::string_view kProtocol = "entry-network@1";

// A network key directly under ext wins over the one under ext.page, even if its value turns out
// to be unusable, since presence alone is tested. The pointer refers into the answer and is valid
// no longer than it.
const Json* networkOf(const Json& answer) {
  const Json* ext = asStringKeyedMap(valueAt(answer, "ext"));
  if (!ext) return nullptr;
  if (ext->contains("network")) return &(*ext)["network"];
  const Json* page = asStringKeyedMap(valueAt(*ext, "page"));
  if (page && page->contains("network")) return &(*page)["network"];
  return nullptr;
}
}  // namespace

Json EntryNetworkContext::toJson() const {
  return Json{{"protocol", kProtocol}, {"request_id", requestId}, {"tunnel_active", tunnelActive}, {"recheck", recheck}};
}

bool isValidEntryRequestId(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

bool isValidHintKey(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  // Bytes outside ASCII fail whether char is signed or not: they are either negative or above
  // 0x7e.
  return !text.empty() && text.size() <= 128 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

bool EntryNetworkMetadata::usableFor(const EntryNetworkContext& context) const {
  if (context.tunnelActive || observation != EntryNetworkObservation::fresh || !answers(context)) return false;
  const bool knownRegion = sourceRegion != EntryNetworkSourceRegion::unknown;
  // policyEnabled is tested for presence here and for its value on the next line. A disabled
  // policy is usable without a hint, but an enabled one needs a hint key, so policy_enabled = true
  // with an empty hint_key is not usable.
  return knownRegion && policyEnabled && !reason && policyValid && reasonValid && hintValid &&
         (!*policyEnabled || hintKey);
}

bool EntryNetworkMetadata::isActionableHint() const {
  // Comparing the optional with true also refuses a missing policy. Unlike usableFor, this takes
  // no context, so tunnel state and request id play no part.
  return policyEnabled == true && sourceRegion == EntryNetworkSourceRegion::nonMainlandCn &&
         observation == EntryNetworkObservation::fresh && !reason && policyValid && reasonValid && hintValid &&
         hintKey && !hintKey->empty();
}

Json EntryNetworkMetadata::toJson() const {
  Json out{{"protocol", kProtocol}};
  if (requestId) out["request_id"] = *requestId;
  if (policyEnabled) out["policy_enabled"] = *policyEnabled;
  // The region is written in its wire form and the observation by its name, matching the lookups
  // in parse. Changing one side alone would make the values unreadable there.
  out["source_region"] = enumWire(sourceRegion);
  out["observation"] = enumName(observation);
  if (reason) out["reason"] = *reason;
  if (hintKey) out["hint_key"] = *hintKey;
  return out;
}

std::optional<EntryNetworkMetadata> EntryNetworkMetadata::parse(const Json& network) {
  const Json& protocol = valueAt(network, "protocol");
  if (!protocol.is_string() || protocol.get_ref<const std::string&>() != kProtocol) return std::nullopt;
  EntryNetworkMetadata m;
  // The check also makes the lookup valid, since operator[] on a const object needs an existing
  // key. A bad id is simply left unset and has no validity flag.
  if (isValidEntryRequestId(valueAt(network, "request_id"))) m.requestId = network["request_id"].get<std::string>();
  const Json& policy = valueAt(network, "policy_enabled");
  m.policyValid = policy.is_boolean();
  if (m.policyValid) m.policyEnabled = policy.get<bool>();
  const Json& region = valueAt(network, "source_region");
  if (region.is_string()) m.sourceRegion = enumFromWire<EntryNetworkSourceRegion>(region.get<std::string>()).value_or(EntryNetworkSourceRegion::unknown);
  const Json& observation = valueAt(network, "observation");
  if (observation.is_string()) {
    const auto parsed = enumFromName<EntryNetworkObservation>(observation.get<std::string>());
    m.observation = parsed && *parsed != EntryNetworkObservation::unknown ? *parsed : EntryNetworkObservation::unknown;
  }
  const Json& reason = valueAt(network, "reason");
  const bool reasonText = reason.is_string() && !reason.get_ref<const std::string&>().empty();
  if (reasonText) m.reason = reason.get<std::string>();
  // Null is a valid "no reason". An empty text or another type sets no reason but marks the field
  // invalid, which blocks usableFor.
  m.reasonValid = reason.is_null() || reasonText;
  const Json& hint = valueAt(network, "hint_key");
  if (isValidHintKey(hint)) m.hintKey = hint.get<std::string>();
  // An empty text is valid but leaves hintKey unset, whereas a text with a line break or more than
  // 128 bytes is invalid.
  m.hintValid = hint.is_null() || (hint.is_string() && hint.get_ref<const std::string&>().empty()) || isValidHintKey(hint);
  return m;
}

std::optional<EntryNetworkMetadata> EntryNetworkMetadata::fromResponse(const Json& answer) {
  const Json* network = networkOf(answer);
  return network ? parse(*network) : std::nullopt;
}

bool EntryNetworkMetadata::isPresentIn(const Json& answer) { return networkOf(answer) != nullptr; }

EntryNetworkRecheckResult EntryNetworkRecheckResult::fromOutcome(const EntryRefreshOutcome& outcome,
                                                                 const EntryNetworkContext& context) {
  using S = EntryNetworkRecheckStatus;
  const auto& m = outcome.metadata;
  // The order of these checks decides the status. A superseded outcome comes first and drops its
  // metadata, so data from an overtaken refresh is not passed on.
  if (outcome.superseded) return {S::failed, "superseded", std::nullopt};
  if (outcome.failed) return {S::failed, m && m->reason ? *m->reason : "observation_failed", m};
  if (!outcome.networkSupported) return {S::unsupported, "unsupported", m};
  // Past this point the data did not qualify. Fresh metadata seen with an active tunnel, for
  // example, fails as "observation_failed" unless it carries its own reason.
  if (m && m->usableFor(context)) return {outcome.changed ? S::updated : S::stillSuitable, std::nullopt, m};
  if (!m || m->observation != EntryNetworkObservation::retained)
    return {S::failed, m && m->reason ? *m->reason : "observation_failed", m};
  // The condition above has returned for missing metadata, so m can be dereferenced here.
  return {S::failed, m->reason ? *m->reason : "retained", m};
}

}  // namespace kq
