#pragma once
// The API domains that the airport configuration advertises, tested in the background, with one
// current domain that stays in place while it is healthy (the sticky domain). Nothing sends panel
// queries through it; the control-plane fingerprint and the connection manager read its list, its
// current domain and its change counter. Only the legacy transport feeds it; in the V3 modes its
// list stays empty. UI thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/serial_queue.h"
#include "client/net/app_lifecycle_source.h"
#include "client/net/change_counter.h"

namespace kq {

class RhttpClient;
class SecureStorage;

struct ApiDomainNode {
  using Time = std::chrono::system_clock::time_point;

  std::string domain;  // normalised base URL; the node's identity
  std::int64_t latency = -1;  // ms of the last successful probe; -1 unmeasured or failed
  bool isHealthy = true;
  int failCount = 0;
  std::optional<Time> lastCheck = {};
  std::optional<Time> lastSuccess = {};  // kept through the cache unchanged
  int consecutiveProbeFailures = 0;
  std::optional<Time> nextEligibleProbeAt = {};

  bool operator==(const ApiDomainNode&) const = default;
};

class ApiDomainManager : public AppLifecycleObserver {
 public:
  static constexpr const char* kNodesKey = "api_domain_nodes";
  static constexpr const char* kStickyKey = "api_domain_sticky";
  static constexpr std::chrono::seconds kProbeTimeout{8};
  static constexpr std::chrono::seconds kMinProbeInterval{300};
  static constexpr std::chrono::minutes kProbeInterval{10};
  static constexpr std::chrono::seconds kMaxBackoff{7200};

  // Draws r uniform in [0, 1) for the jitter; none: a generator seeded from the system.
  using UnitRandom = std::function<double()>;

  ApiDomainManager(SecureStorage& store, RhttpClient& http, Clock& clock, AppLifecycleSource& lifecycle,
                   UnitRandom random = {});
  ApiDomainManager(const ApiDomainManager&) = delete;
  ApiDomainManager& operator=(const ApiDomainManager&) = delete;
  static ApiDomainManager& instance();

  // Loads the cache, merges the domains, probes every node, selects, saves, (re)starts the
  // periodic probe and registers for the lifecycle. Not queued behind the merges.
  QCoro::Task<void> initialize(std::vector<std::string> domains);
  // Merges without probing, queued on the operation chain; an empty list changes nothing.
  QCoro::Task<void> updateDomains(std::vector<std::string> domains);

  const std::vector<ApiDomainNode>& nodes() const { return nodes_; }
  std::optional<std::string> currentDomain() const;
  const ChangeCounter& changes() const { return changes_; }

  void onAppLifecycleChanged(AppLifecycleState state) override;

  static std::string normalizeApiBaseUrl(std::string_view text);
  // 60 s doubled per further consecutive failure, at most 2 h; 0 below one failure.
  static std::chrono::seconds backoffCeiling(int consecutiveFailures);
  // Uniform over 0 … ceiling (full jitter).
  std::chrono::microseconds fullJitter(std::chrono::microseconds ceiling);

  // The built-in legacy API endpoint, then the entries of the built-in comma-separated list; each
  // trimmed, empty ones dropped, order kept. Built afresh on each call.
  static std::vector<std::string> defaultBaseUrls();
  // The same rule over given values (the build settings in production).
  static std::vector<std::string> defaultBaseUrls(std::string_view legacyEndpoint, std::string_view furtherUrls);

 private:
  ApiDomainNode* find(const std::string& domain);
  // Appends the normalised domains that have no node yet (a bump each) and drops the nodes that
  // are not among them.
  void mergeDomains(const std::vector<std::string>& domains);
  QCoro::Task<void> loadCachedNodes();
  QCoro::Task<void> restoreSticky();
  QCoro::Task<void> probePass(bool periodic);
  QCoro::Task<void> probe(std::string domain);
  void recordFailure(const std::string& domain, const std::string& reason);
  void selectCurrent();
  QCoro::Task<void> save();
  void startPeriodicTimer();
  void tick();
  QCoro::Task<void> periodicPass();

  SecureStorage& store_;
  RhttpClient& http_;
  Clock& clock_;
  AppLifecycleSource& lifecycle_;
  UnitRandom random_;
  bool probingActive_ = true;
  bool observerRegistered_ = false;
  std::vector<ApiDomainNode> nodes_;
  std::optional<std::string> current_;  // always the domain of a listed node
  TimerHandle firstTick_;
  TimerHandle periodic_;
  SerialQueue chain_;
  ChangeCounter changes_;
};

}  // namespace kq
