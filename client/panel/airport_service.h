#pragma once
// The process-wide holder of the client's airport: its id, the build's transport mode, the
// configuration in force with the V3 trusted origin (the one origin of V3 panel requests), the last
// good bootstrap cached in the secure store for a cold start without network, and the stream of
// every configuration applied. UI thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/async_lock.h"
#include "client/foundation/async/init_guard.h"
#include "client/foundation/enums/panel_enums.h"
#include "client/panel/airport_config.h"
#include "client/panel/bootstrap_client.h"

namespace kq {

class Clock;
class SecureStorage;

struct AirportLoadResult {
  bool ok = false;
  std::optional<AirportConfigError> error;  // set when ok is false
  bool operator==(const AirportLoadResult&) const = default;
};

AirportConfigError airportConfigErrorFromBootstrapFailure(ClientBootstrapFailure failure);
// The mode whose wire name is the setting; none when no mode has it.
std::optional<ClientBootstrapTransportMode> clientBootstrapTransportModeFrom(std::string_view setting);
// The mode of this build (its build setting).
std::optional<ClientBootstrapTransportMode> clientBootstrapTransportModeFromBuild();

// Chooses the provider API from the airport's client contract for the airport and installation.
using ProviderSelectionResolver = std::function<QCoro::Task<nlohmann::ordered_json>(
    std::optional<nlohmann::ordered_json> contract, std::string airportId, std::string installationId)>;

// The start-up mark of a provider reselection: its stage name and detail.
struct ProviderReselection {
  std::string stage;
  std::string detail;
  bool operator==(const ProviderReselection&) const = default;
};

class AirportService {
 public:
  static constexpr const char* kBootstrapCacheKey = "v3_bootstrap_cache";

  struct Options {
    std::optional<ClientBootstrapTransportMode> transportMode = clientBootstrapTransportModeFromBuild();
    std::string defaultAirportId;
    BootstrapTransport bootstrap;
    ProviderSelectionResolver resolveProviderSelection;
    std::vector<std::chrono::milliseconds> retryDelays = {std::chrono::seconds(2), std::chrono::seconds(5)};
    // What the legacy configuration step hands on; each is left out until its owner is built.
    std::function<std::optional<std::string>()> currentDeviceId;  // the device manager's id
    std::function<void(const nlohmann::ordered_json& map, std::chrono::system_clock::time_point at)> cacheAccountMap;
    std::function<QCoro::Task<void>(std::vector<std::string> domains)> initializeApiDomains;
  };
  using ConfigListener = std::function<void(const AirportConfig&)>;

  AirportService(SecureStorage& store, Clock& clock, Options options);
  AirportService(const AirportService&) = delete;
  AirportService& operator=(const AirportService&) = delete;
  static AirportService& instance();

  // The runtime airport id when set and not empty, else the built-in default; never empty.
  std::string airportId() const;
  std::optional<ClientBootstrapTransportMode> transportMode() const { return transportMode_; }
  const std::optional<AirportConfig>& config() const { return config_; }
  bool configLoaded() const { return configLoaded_; }
  std::int64_t configGeneration() const { return configGeneration_; }
  std::optional<ClientBootstrapFailure> lastBootstrapFailure() const { return lastBootstrapFailure_; }
  bool usesFallbackBootstrap() const { return usesFallbackBootstrap_; }
  bool bootstrapInFlight() const { return bootstrapsInFlight_ > 0; }
  const BootstrapTransport& bootstrapTransport() const { return bootstrap_; }
  Clock& clock() const { return clock_; }

  // Listeners receive every applied configuration, never an empty one.
  int addConfigListener(ConfigListener listener);
  // The production wiring's listener: the process-wide service takes it as it is made, so it hears
  // every configuration from the first. Set before the first instance().
  static void setProcessWideConfigListener(ConfigListener listener);
  void removeConfigListener(int id);

  void setConfig(AirportConfig config);
  // Legacy transport only: installs a fetched configuration object as the current one when it is
  // this airport's, carrying the previous provider contract over when the object lacks one and the
  // previous selection was made for this airport and device. Throws FormatException for a
  // configuration that does not parse; nothing is cached or installed then.
  QCoro::Task<void> applyConfigMap(nlohmann::ordered_json map);
  // Writes "airport_config" and "airport_config_timestamp"; a failure is only noted.
  QCoro::Task<void> saveConfigCache(AirportConfig config);
  QCoro::Task<void> initApiDomainsFromConfig(AirportConfig config);
  // The trusted origin while the mode is not legacy and a configuration of this airport is loaded.
  std::optional<std::string> trustedApiOrigin() const;

  // Joins a running initialisation, else starts one.
  QCoro::Task<AirportLoadResult> initGuarded();
  // Never throws for a bootstrap failure.
  QCoro::Task<AirportLoadResult> bootstrapV3(bool force);
  QCoro::Task<void> refresh();
  QCoro::Task<AirportLoadResult> reload();
  // Once the device id is known: asks again for a selection that fell back to V2 only because the
  // installation was unknown, and applies a "use_v3" answer. Never fails; the mark to record, none
  // when nothing was asked or the configuration changed meanwhile.
  QCoro::Task<std::optional<ProviderReselection>> reselectProviderWithDeviceId(std::optional<std::string> deviceId);

  // The JSON text of [airport id, owner scope or "", value].
  std::string airportScopedKey(const std::optional<std::string>& ownerScope, const std::string& value) const;

 private:
  struct Attempt {
    std::uint64_t number;
    std::string airportId;
  };
  struct CachedBootstrap {
    AirportConfig config;
    std::string origin;
  };

  QCoro::Task<AirportLoadResult> initialize();
  QCoro::Task<AirportLoadResult> bootstrapV3Once(bool force);
  bool isCurrent(const Attempt& attempt) const;
  AirportLoadResult discardStale() const;
  AirportLoadResult recordBootstrapFailure(AirportConfigError error, const std::string& detail,
                                           std::int64_t generation, bool force, bool current,
                                           std::optional<ClientBootstrapFailure> kind);
  bool isStillTrusted(const std::string& origin) const;
  void dropConfig();

  QCoro::Task<void> runCacheOperation(Attempt attempt, std::function<QCoro::Task<void>()> operation);
  QCoro::Task<void> saveBootstrapCache(Attempt attempt, AirportConfig config, std::string origin);
  QCoro::Task<void> deleteBootstrapCache(Attempt attempt);
  QCoro::Task<std::optional<CachedBootstrap>> loadBootstrapCache(Attempt attempt, const BootstrapClient& client);
  QCoro::Task<AirportConfig> enrichWithContract(AirportConfig config, BootstrapClient& client, std::string origin,
                                                std::string airportId);

  SecureStorage& store_;
  Clock& clock_;
  std::optional<ClientBootstrapTransportMode> transportMode_;
  std::string defaultAirportId_;
  BootstrapTransport bootstrap_;
  ProviderSelectionResolver resolveProviderSelection_;
  std::vector<std::chrono::milliseconds> retryDelays_;
  std::function<std::optional<std::string>()> currentDeviceId_;
  std::function<void(const nlohmann::ordered_json&, std::chrono::system_clock::time_point)> cacheAccountMap_;
  std::function<QCoro::Task<void>(std::vector<std::string>)> initializeApiDomains_;

  std::uint64_t bootstrapRequestCounter_ = 0;
  std::int64_t configGeneration_ = 0;
  std::optional<ClientBootstrapFailure> lastBootstrapFailure_;
  bool usesFallbackBootstrap_ = false;
  AsyncLock cacheChain_;
  std::uint64_t cacheOperationCounter_ = 0;
  std::map<int, ConfigListener> listeners_;
  int nextListener_ = 0;
  std::optional<AirportConfig> config_;
  bool configLoaded_ = false;
  InitGuard<AirportLoadResult> initGuard_;
  std::optional<std::string> runtimeAirportId_;
  int bootstrapsInFlight_ = 0;
  std::optional<std::string> trustedOrigin_;
};

}  // namespace kq
