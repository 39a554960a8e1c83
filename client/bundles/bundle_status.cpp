#include "client/bundles/bundle_status.h"

#include "client/bundles/bundle_envelope.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/values/json_document.h"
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

// A row list's element: kept when it reads as a row, else logged and left out.
template <typename Row>
void appendRow(const json& element, std::vector<Row>& rows) {
  if (!element.is_object()) return;
  try {
    rows.push_back(Row::fromJson(element));
  } catch (const std::exception& e) {
    appLog(std::string("[BundleRuntime] phase-C row parse failed; dropping: ") + e.what());
  }
}

template <typename Row>
std::optional<std::vector<Row>> phaseCList(const json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_array()) {
    appLog(std::string("[BundleRuntime] phase-C sub-array has non-list type (") + value.type_name() +
           "); treating as missing for forward compat");
    return std::nullopt;
  }
  std::vector<Row> rows;
  for (const json& element : value) appendRow(element, rows);
  return rows;
}

template <typename Rows>
using RowOf = typename Rows::value_type::value_type;

// Calls `visit` with each of the four row lists, the same list of each status side by side.
template <typename Visit, typename... Statuses>
void forEachRowList(Visit&& visit, Statuses&... statuses) {
  visit(statuses.protocolTemplates...);
  visit(statuses.packetTemplates...);
  visit(statuses.flowPersonas...);
  visit(statuses.scenarioPolicies...);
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
  forEachRowList(
      [&](auto& list) {
        using Row = RowOf<std::decay_t<decltype(list)>>;
        list = phaseCList<Row>(valueAt(document, Row::kListKey));
      },
      status);
  return status;
}

std::optional<BundleStatus> parseBundleStatusText(std::string_view text) {
  // The rows go straight from the text into their records: a document of thousands of row maps
  // would be built and torn down for them alone.
  BundleStatus streamed;
  const JsonListStream lists{[&](const std::string& key) {
                               bool known = false;
                               forEachRowList(
                                   [&](auto& list) {
                                     if (key != RowOf<std::decay_t<decltype(list)>>::kListKey) return;
                                     list.emplace();  // a repeated key starts its list again
                                     known = true;
                                   },
                                   streamed);
                               return known;
                             },
                             [&](const std::string& key, const json& element) {
                               forEachRowList(
                                   [&](auto& list) {
                                     if (key == RowOf<std::decay_t<decltype(list)>>::kListKey) appendRow(element, *list);
                                   },
                                   streamed);
                             }};
  const json document = decodeJsonDocument(text, lists);
  if (!document.is_object()) return std::nullopt;
  BundleStatus status = parseBundleStatus(document);
  // A streamed list holds where the document kept its member as a list; a repeated key whose
  // last value is no list leaves the kind out, as the document's reading does.
  forEachRowList(
      [&](auto& list, auto& read) {
        using Row = RowOf<std::decay_t<decltype(list)>>;
        if (read && valueAt(document, Row::kListKey).is_array()) list = std::move(read);
      },
      status, streamed);
  return status;
}

}  // namespace kq
