#pragma once
// The relay nodes ("middleware") through which the encrypted panel client reaches the panel in the
// legacy transport: their list, health and the selected node, the session affinity that pins a
// signed-in session to the node that served its sign-in, and the base URLs one query tries. In the
// V3 modes it is never initialised (no cache, no timers) and a query's only candidate is the
// airport's trusted origin; the airport binding and the reports still run there. UI thread only.
//
// What the transport cannot reach itself (the airport service's runtime airport id, the panel's
// actions, the transport document's change counter) comes through seams the layers above
// install; until one is, what needs it says so in the log or fails, and nothing is made up.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/init_guard.h"
#include "client/foundation/enums/panel_enums.h"
#include "client/net/change_counter.h"
#include "client/net/net_settings.h"

namespace kq {

class ApiDomainManager;
class RhttpClient;
class SecureStorage;

struct MiddlewareNode {
  using Time = std::chrono::system_clock::time_point;

  std::string url;  // normalised base URL; the node's identity
  std::int64_t latency = -1;  // ms of the last health reply; -1 unmeasured or failed
  std::optional<Time> lastCheck = {};
  std::optional<Time> lastSuccess = {};  // last validated success; not cached
  bool isHealthy = true;
  int failCount = 0;  // failures since the last success

  bool operator==(const MiddlewareNode&) const = default;
};

// What the relay manager reads of the panel side, which sits above the transport.
class MiddlewarePanelAccess {
 public:
  virtual ~MiddlewarePanelAccess() = default;
  // The airport service's runtime airport id, the build's default id while that is empty.
  virtual std::string runtimeAirportId() const = 0;
  // The data of the answer to a panel action, as the action client gives it.
  virtual QCoro::Task<nlohmann::ordered_json> query(std::string action, nlohmann::ordered_json params) = 0;
};

// Whether the next candidate may be tried after this status: exactly 408 and 500 to 599, unless
// the caller's test, asked for a status other than 200, calls it final.
using MiddlewareStatusTest = std::function<bool(int status, const std::string& body)>;
bool isRetryableMiddlewareStatus(const std::string& body, const MiddlewareStatusTest& callerTest, int status);

// The built-in base URLs (build settings in production).
struct MiddlewareManagerOptions {
  std::string legacyEndpoint = std::string(net_settings::kLegacyApiEndpoint);
  std::string furtherBaseUrls = std::string(net_settings::kDefaultApiBaseUrls);
};

class MiddlewareManager {
 public:
  static constexpr std::size_t kMaxNodes = 16;
  static constexpr const char* kNodesKey = "middleware_nodes";
  static constexpr const char* kRuntimeAirportKey = "runtime_airport_id";
  static constexpr int kCacheVersion = 2;
  static constexpr int kUnhealthyAfterFailures = 3;
  static constexpr std::chrono::seconds kHealthTimeout{2};
  static constexpr std::chrono::minutes kLatencyInterval{5};
  static constexpr std::chrono::hours kRefreshInterval{1};
  static constexpr std::chrono::seconds kValidatedFreshness{300};

  struct Parts {
    SecureStorage& store;
    RhttpClient& http;
    Clock& clock;
    const ApiDomainManager& domains;
  };
  using Options = MiddlewareManagerOptions;

  explicit MiddlewareManager(Parts parts, Options options = {});
  MiddlewareManager(const MiddlewareManager&) = delete;
  MiddlewareManager& operator=(const MiddlewareManager&) = delete;
  static MiddlewareManager& instance();

  // Seams installed from above; the manager does not own them.
  void setPanelAccess(MiddlewarePanelAccess* access) { panel_ = access; }
  void setDocumentChangesSource(std::function<std::int64_t()> documentChanges) {
    documentChanges_ = std::move(documentChanges);
  }

  // Once: the cache, the built-in endpoint, then (not awaited) a latency check and the timers.
  QCoro::Task<void> initialize();
  bool initialized() const { return initialized_; }

  const std::vector<MiddlewareNode>& nodes() const { return nodes_; }
  std::vector<MiddlewareNode> nodesSnapshot() const { return nodes_; }
  std::optional<std::string> currentUrl() const { return selected_; }
  std::optional<std::string> ownerAirport() const { return owner_; }
  std::int64_t airportGeneration() const { return airportGeneration_; }
  std::int64_t affinityEpoch() const { return epoch_; }
  std::optional<std::string> affinityUrl() const { return affinityUrl_; }
  const ChangeCounter& changes() const { return changes_; }

  // The encrypted client's calls around one query.
  std::int64_t bindRequestAirport(const std::string& airportId);
  void reportSuccess(const std::string& url, const std::string& requestAirport);
  std::int64_t reportFailure(const std::string& url, std::int64_t sessionGeneration, const std::string& requestAirport,
                             std::int64_t epoch);
  void recordValidatedSuccess(const std::string& url, std::int64_t sessionGeneration,
                              const std::string& requestAirport, bool carriesSession, bool signIn,
                              std::int64_t epoch);
  // Sign-out: the selected node and the session affinity are forgotten and the affinity epoch
  // moves on, so reports of queries sent before count for nothing.
  void resetSession();

  // The selected node's URL, else the built-in legacy endpoint.
  std::string middlewareBaseUrl() const;
  // The base URLs one query tries, in order.
  std::vector<std::string> middlewareCandidates(ClientBootstrapTransportMode mode,
                                                const std::optional<std::string>& trustedApiOrigin) const;
  // JSON text of [change counter, currentUrl, the domain manager's counter and current domain, the
  // built-in endpoint, the transport document's change counter]. Throws StateError while no
  // document counter is installed.
  std::string controlPlaneFingerprint() const;

  // Trimmed, trailing slashes dropped, then an http(s) URI with a host and without user info,
  // query or fragment; none otherwise.
  static std::optional<std::string> validateUrl(std::string_view url);

  void addNode(std::string_view url);
  // The node marked good (added first when new), or none.
  const MiddlewareNode* markSuccess(std::string_view url);
  QCoro::Task<void> healthCheck(std::string url);
  QCoro::Task<void> checkLatencies(bool periodic = false);
  void selectNode(const std::optional<std::string>& excluded = std::nullopt);
  QCoro::Task<void> refreshAddresses();
  QCoro::Task<void> persist();
  QCoro::Task<void> loadCache();

 private:
  struct LatencyRound;

  MiddlewareNode* find(const std::string& url);
  void recordFailure(MiddlewareNode& node);
  void evictForCap();
  void switchOwnerAirport(const std::string& airportId);
  void clearAffinity();
  bool periodicCheckDue() const;
  QCoro::Task<void> runCheck(std::shared_ptr<LatencyRound> round, std::string url);
  QCoro::Task<std::optional<std::string>> runtimeAirportId();
  QCoro::Task<bool> runInitialize();
  QCoro::Task<void> deferredNetworkStart();
  void startTimers();

  SecureStorage& store_;
  RhttpClient& http_;
  Clock& clock_;
  const ApiDomainManager& domains_;
  Options options_;
  MiddlewarePanelAccess* panel_ = nullptr;
  std::function<std::int64_t()> documentChanges_;

  std::vector<MiddlewareNode> nodes_;
  std::optional<std::string> owner_;
  std::int64_t airportGeneration_ = 0;
  std::optional<std::string> selected_;
  std::optional<std::string> affinityUrl_;
  std::optional<std::string> affinityAirport_;
  std::optional<std::int64_t> affinityGeneration_;
  std::int64_t epoch_ = 0;
  bool initialized_ = false;
  InitGuard<bool> initGuard_;
  TimerHandle latencyTimer_;
  TimerHandle refreshTimer_;
  ChangeCounter changes_;
};

}  // namespace kq
