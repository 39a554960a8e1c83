// Lane artefact inputs of any shape: the stored state records, the core's rule-set status, the
// telemetry state and downloads to verify must answer without crashing; a record either reads
// whole or fails with LaneStateInvalid. The first byte picks what the rest is fed to.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/lanes/lane_artifact_store.h"
#include "client/lanes/lane_ip_set_state.h"
#include "client/lanes/lane_rule_set_state.h"
#include "client/lanes/lane_rules_telemetry.h"
#include "client/lanes/lane_state_json.h"
#include "client/lanes/rule_set_status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (pick & 1) {
    // Verified with a small cap, so a bomb shows up as badGzip at once.
    (void)kq::LaneArtifactStore::verifyDownload(text, std::string(64, '0'), std::string(64, '0'), std::nullopt, 65536);
    return 0;
  }
  (void)kq::RuleSetStatus::parse(text);
  const auto value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  (void)kq::LaneRulesTelemetryState::fromJson(value);
  try {
    const auto ip = kq::LaneIpSetState::fromJson(value);
    if (!(kq::LaneIpSetState::fromJson(nlohmann::ordered_json::parse(ip.toJsonText())) == ip)) __builtin_trap();
  } catch (const kq::LaneStateInvalid&) {
  }
  try {
    const auto rules = kq::LaneRuleSetState::fromJson(value);
    if (!(kq::LaneRuleSetState::fromJson(nlohmann::ordered_json::parse(rules.toJsonText())) == rules)) __builtin_trap();
  } catch (const kq::LaneStateInvalid&) {
  }
  return 0;
}
