#pragma once
// The legacy V2 airport configuration fetch: "/api/v2/bootstrap" of the built-in default API
// endpoint, the provider contract beside it and the provider selection, with the fetched
// configuration kept in the secure store. Only a build in the legacy transport mode sends; any other
// mode refuses with "legacy_transport_disabled". UI thread only.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/build_config.h"
#include "client/net/rhttp_client.h"
#include "client/panel/airport_config.h"
#include "client/panel/airport_service.h"

namespace kq {

class SecureStorage;

// A plain GET with headers; the client's own HTTP client in the app.
using LegacyHttpGet = std::function<QCoro::Task<HttpResponseData>(std::string url, HttpHeaders headers)>;

struct LegacyAnswer {
  int status = 0;
  std::string body;
};

class LegacyConfigFetch {
 public:
  static constexpr const char* kConfigKey = "airport_config";
  static constexpr const char* kConfigTimestampKey = "airport_config_timestamp";
  static constexpr std::string_view kClientVersion = build::kAppVersion;
  static constexpr std::size_t kMaxContractBytes = 65536;

  struct Options {
    std::string defaultApiEndpoint;
    std::string clientVersion{kClientVersion};
    LegacyHttpGet get;
    ProviderSelectionResolver resolveProviderSelection;
  };

  LegacyConfigFetch(AirportService& service, SecureStorage& store, Options options);

  // Throws AirportBootstrapUnsupportedException (fetchFailed, "legacy_transport_disabled") outside
  // the legacy mode.
  QCoro::Task<LegacyAnswer> legacyGet(std::string path, HttpHeaders headers);
  // Outside the legacy mode: the configuration of a V3 bootstrap, neither applied nor cached.
  QCoro::Task<AirportConfig> fetchV2Config();
  // Never fails: none instead.
  QCoro::Task<std::optional<nlohmann::ordered_json>> fetchLegacyContract(std::string deviceId);

 private:
  HttpHeaders v2Headers(const std::string& deviceId) const;

  AirportService& service_;
  SecureStorage& store_;
  Options options_;
};

}  // namespace kq
