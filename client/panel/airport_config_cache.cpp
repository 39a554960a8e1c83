// The legacy transport's configuration step: a fetched configuration becomes the current one, is
// cached for a cold start and hands its API domains to the domain manager.
#include <QtCore/QDebug>

#include "client/foundation/async/clock.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/values/value_readers.h"
#include "client/panel/airport_service.h"
#include "client/panel/legacy_config_fetch.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {
namespace {

using ordered_json = nlohmann::ordered_json;

void debugLine(const std::string& line) { qDebug("%s", line.c_str()); }

// A missing key and a value that toStringOrNull declines both read as empty text, so two missing
// ids compare equal here; callers that care must rule out the empty case first.
std::string textOf(const ordered_json& map, const char* key) {
  const auto it = map.find(key);
  return it == map.end() ? std::string() : toStringOrNull(*it).value_or("");
}

// An explicit null counts as absent, so {"service_id": null, "airport_id": "B"} yields airport B,
// as it does in AirportConfig::fromJson.
bool isAbsent(const ordered_json& map, const char* key) {
  const auto it = map.find(key);
  return it == map.end() || it->is_null();
}

}  // namespace

// Works on its own copy of the map because the contract and selection keys are rewritten before
// parsing. The contract is settled first, then the map is parsed, then cached, and installed last.
QCoro::Task<void> AirportService::applyConfigMap(ordered_json map) {
  if (transportMode_ != ClientBootstrapTransportMode::legacy) co_return;
  if (!map.is_object()) throw FormatException("airport configuration is not an object");

  std::string deviceId;
  // The id held in memory wins; the store is read when no callback is set or it gives nothing or
  // an empty id.
  if (auto held = currentDeviceId_ ? currentDeviceId_() : std::nullopt; held && !held->empty()) {
    deviceId = *held;
  } else {
    deviceId = (co_await store_.read("device_id")).value_or("");
  }
  const std::string airportId = !isAbsent(map, "service_id") ? textOf(map, "service_id") : textOf(map, "airport_id");

  // A refresh without a contract keeps the previous one only where its selection was made for this
  // very airport and installation; a selection for another device would be applied to the wrong one.
  const auto carried = [&]() -> bool {
    // An empty device id must refuse here: a selection without an installation id also reads as
    // empty text and would otherwise match.
    if (!isAbsent(map, "provider_v3_contract") || deviceId.empty() || !config_) return false;
    if (config_->airportId != airportId || !config_->providerV3Contract || !config_->providerApiSelection) return false;
    const ordered_json& selection = *config_->providerApiSelection;
    return textOf(selection, "_client_airport_id") == airportId &&
           textOf(selection, "_client_installation_id") == deviceId;
  };
  if (carried()) {
    map["provider_v3_contract"] = *config_->providerV3Contract;
    map["provider_api_selection"] = *config_->providerApiSelection;
  } else if (const auto it = map.find("provider_v3_contract"); it != map.end() && it->is_object()) {
    // Copied because ordered_json keeps its members in a vector, and inserting the selection key
    // below can move the element that the iterator points to.
    const ordered_json contract = *it;
    map["provider_api_selection"] = co_await resolveProviderSelection_(contract, airportId, deviceId);
  } else {
    // A selection has no meaning without the contract it was made from, so one that arrives alone
    // is dropped.
    map.erase("provider_api_selection");
  }

  // Parsing throws on a wrong type before anything is stored, so a bad map leaves the cache and
  // the current configuration as they were.
  AirportConfig config = AirportConfig::fromJson(map);
  co_await saveConfigCache(config);
  if (cacheAccountMap_) {
    cacheAccountMap_(map, clock_.now());
  } else {
    debugLine("[AirportService] Session data cache not available; configuration not copied");
  }
  if (!config.airportId.empty() && config.airportId == this->airportId()) {
    setConfig(config);
    co_await initApiDomainsFromConfig(std::move(config));
  }
}

// Failures are logged and swallowed, so the caller still installs the configuration. The timestamp
// is written second: if the configuration write throws, the old timestamp stays with the old
// entry.
QCoro::Task<void> AirportService::saveConfigCache(AirportConfig config) {
  try {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
    co_await store_.writeJson(LegacyConfigFetch::kConfigKey, config.toJson());
    co_await store_.write(LegacyConfigFetch::kConfigTimestampKey, std::to_string(seconds));
  } catch (...) {
    debugLine("[AirportService] Save config to cache failed: " + errorText(std::current_exception()));
  }
}

// An empty list returns early and leaves the domains already in use untouched.
QCoro::Task<void> AirportService::initApiDomainsFromConfig(AirportConfig config) {
  if (config.apiDomains.empty()) co_return;
  debugLine("[AirportService] Initializing ApiDomainManager with " + std::to_string(config.apiDomains.size()) +
            " domains");
  if (!initializeApiDomains_) {
    debugLine("[AirportService] API domain manager not available");
    co_return;
  }
  co_await initializeApiDomains_(std::move(config.apiDomains));
}

}  // namespace kq
