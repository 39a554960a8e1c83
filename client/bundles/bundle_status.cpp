#include "client/bundles/bundle_status.h"

#include "client/bundles/bundle_envelope.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/values/value_readers.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

bool flag(const json& document, const char* key) {
  const json& value = valueAt(document, key);
  if (value.is_null()) return false;
  if (!value.is_boolean()) throw FormatException(std::string(key) + " is not a boolean");
  return value.get<bool>();
}

std::string textOr(const json& document, const char* key, const char* fallback) {
  const json& value = valueAt(document, key);
  if (value.is_null()) return fallback;
  if (!value.is_string()) throw FormatException(std::string(key) + " is not a text");
  return value.get<std::string>();
}

template <typename Row>
std::optional<std::vector<Row>> phaseCList(const json& document) {
  const json& value = valueAt(document, Row::kListKey);
  if (value.is_null()) return std::nullopt;
  if (!value.is_array()) {
    appLog(std::string("[BundleRuntime] phase-C sub-array has non-list type (") + value.type_name() +
           "); treating as missing for forward compat");
    return std::nullopt;
  }
  std::vector<Row> rows;
  for (const json& element : value) {
    if (!element.is_object()) continue;
    try {
      rows.push_back(Row::fromJson(element));
    } catch (const std::exception& e) {
      appLog(std::string("[BundleRuntime] phase-C row parse failed; dropping: ") + e.what());
    }
  }
  return rows;
}

}  // namespace

BundleStatus parseBundleStatus(const json& document) {
  if (!document.is_object()) throw FormatException("bundle status is not an object");
  BundleStatus status;
  const json& policy = valueAt(document, "kill_switch_policy");
  if (policy.is_object()) {
    try {
      status.killSwitchPolicy = KillSwitchPolicy::fromJson(policy);
    } catch (const std::exception&) {
      status.killSwitchPolicy.reset();
    }
  }
  status.running = flag(document, "running");
  status.lkgLoaded = flag(document, "lkg_loaded");
  status.legacyFallback = flag(document, "legacy_fallback");
  status.killSwitchEngaged = flag(document, "kill_switch_engaged");
  status.activeBundleId = textOr(document, "active_bundle_id", "");
  status.lastActivationResult = textOr(document, "last_activation_result", "None");
  status.lkgAgeSeconds = readBundleInteger(valueAt(document, "lkg_age_seconds")).value_or(0);
  status.lastActivationTimestamp = readBundleInteger(valueAt(document, "last_activation_timestamp")).value_or(0);
  status.protocolTemplates = phaseCList<ProtocolTemplateRow>(document);
  status.packetTemplates = phaseCList<PacketTemplateRow>(document);
  status.flowPersonas = phaseCList<FlowPersonaRow>(document);
  status.scenarioPolicies = phaseCList<ScenarioPolicyRow>(document);
  return status;
}

}  // namespace kq
