/*
 * Fetches the airport configuration over the V2 transport and turns the answer into a stored
 * AirportConfig. fetchV2Config drives the rest: it reads the device ID, sends the bootstrap
 * request, passes the decoded answer through checkedConfigData, settles the provider contract,
 * asks the resolver for a selection and saves the result. Failures of the configuration itself are
 * thrown, while a failed contract request only leaves the contract out. Both requests go through
 * legacyGet, which holds the transport mode check.
 */
#include "client/panel/legacy_config_fetch.h"

#include <chrono>

#include "client/foundation/async/clock.h"
#include "client/foundation/classify/error_category.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/values/value_readers.h"
#include "client/panel/bootstrap_client.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {
namespace {

using nlohmann::ordered_json;

void log(const std::string& text) { appLog("[AirportService] " + text); }

// The V2 answer's failure table; returns the data object of a successful answer.
const ordered_json& checkedConfigData(const ordered_json& decoded) {
  // Returns a reference into `decoded`, so the caller has to keep that document alive or copy the
  // result.
  if (!decoded.is_object()) throw Exception("Invalid response format: expected JSON object");
  // A missing or unreadable code gives an empty optional, which equals none of the numbers below
  // and so ends in the last throw.
  const std::optional<std::int64_t> code = toIntOrNull(valueAt(decoded, "code"));
  if (code == 0) {
    const ordered_json& data = valueAt(decoded, "data");
    if (!data.is_object()) throw Exception("Invalid config data format");
    return data;
  }
  if (code == 4001) throw AirportInvalidException();
  if (code == 4002) throw AirportDisabledException();
  throw Exception(nonEmptyTrimmedString(valueAt(decoded, "message")).value_or("Unknown error"));
}

}  // namespace

// The service and the store are held by reference and must outlive this object and its running
// coroutines.
LegacyConfigFetch::LegacyConfigFetch(AirportService& service, SecureStorage& store, Options options)
    : service_(service), store_(store), options_(std::move(options)) {}

HttpHeaders LegacyConfigFetch::v2Headers(const std::string& deviceId) const {
  return {{"X-Airport-ID", service_.airportId()}, {"X-Device-ID", deviceId}, {"X-Client-Version", options_.clientVersion}};
}

QCoro::Task<LegacyAnswer> LegacyConfigFetch::legacyGet(std::string path, HttpHeaders headers) {
  if (service_.transportMode() != ClientBootstrapTransportMode::legacy)
    throw AirportBootstrapUnsupportedException(AirportConfigError::fetchFailed, "legacy_transport_disabled");
  HttpResponseData response = co_await options_.get(options_.defaultApiEndpoint + path, std::move(headers));
  co_return LegacyAnswer{response.status, std::move(response.body)};
}

QCoro::Task<AirportConfig> LegacyConfigFetch::fetchV2Config() {
  if (service_.transportMode() != ClientBootstrapTransportMode::legacy) {
    BootstrapClient client = BootstrapClient::forService(service_);
    co_return (co_await client.fetch(service_.airportId())).config;
  }
  // Without a stored ID the request still goes out, with an empty X-Device-ID.
  const std::string deviceId = (co_await store_.read("device_id")).value_or("");
  const LegacyAnswer answer = co_await legacyGet("/api/v2/bootstrap", v2Headers(deviceId));
  if (answer.status != 200) throw Exception("HTTP " + std::to_string(answer.status));
  ordered_json decoded;
  try {
    decoded = ordered_json::parse(answer.body);
  } catch (const ordered_json::parse_error& e) {
    throw Exception(std::string("Invalid JSON response: ") + e.what());
  }
  ordered_json data = checkedConfigData(decoded);

  std::optional<ordered_json> contract;
  const ordered_json& carried = valueAt(data, "provider_v3_contract");
  if (!carried.is_null()) {
    // Copied, because `carried` points into `data`, which is changed below.
    contract = carried;
  } else {
    contract = co_await fetchLegacyContract(deviceId);
  }
  if (contract && contract->is_object()) {
    data["provider_v3_contract"] = *contract;
  } else {
    // A carried value that is not an object, such as a list, counts as no contract for the
    // resolver and does not cause a contract request.
    contract.reset();
  }
  const std::string airportId = service_.airportId();
  const ordered_json selection = co_await options_.resolveProviderSelection(contract, airportId, deviceId);
  data["provider_api_selection"] = selection;
  log("config received: service_id=" +
      toStringOrNull(firstNonNull(data, {"service_id", "airport_id"})).value_or("null") +
      ", provider_api=" + toStringOrNull(valueAt(selection, "decision")).value_or("null"));

  // Built after the contract and the selection are in `data`, so the cached configuration carries
  // both.
  AirportConfig config = AirportConfig::fromJson(data);
  co_await service_.saveConfigCache(config);
  co_return config;
}

QCoro::Task<std::optional<ordered_json>> LegacyConfigFetch::fetchLegacyContract(std::string deviceId) {
  try {
    const LegacyAnswer answer = co_await legacyGet("/api/v3/client/contract", v2Headers(deviceId));
    // The size is checked before parsing: 65536 bytes pass, 65537 give none.
    if (answer.status != 200 || answer.body.size() > kMaxContractBytes) co_return std::nullopt;
    const ordered_json decoded = decodeJson(answer.body);
    if (!decoded.is_object()) co_return std::nullopt;
    const ordered_json& data = valueAt(decoded, "data");
    // A successful wrapper is unpacked, so {"code":0,"data":{"revision":2}} gives {"revision":2}.
    // Any other object is returned whole, as with {"revision":3}.
    if (toIntOrNull(valueAt(decoded, "code")) == 0 && data.is_object()) co_return data;
    co_return decoded;
  } catch (...) {
    // Also catches legacyGet's refusal outside the legacy mode. Only the error category is logged.
    log("Provider V3 contract unavailable: " + ErrorCategory::of(std::current_exception()).type());
  }
  co_return std::nullopt;
}

}  // namespace kq
