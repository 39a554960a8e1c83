#pragma once
// The root shell's side of the entitlement watch: whether the panel and the core serve the watch,
// the baseline generation, the hooks through which the watch reaches the client (the snapshot
// refresh, the revocation teardown, a rejected session) and the stop and restart when the login,
// the airport or the shell changes. Every hook is fenced by the scope token of its start, so a
// result of an older login, airport or start is dropped. UI thread only.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/connection/records/tunnel_teardown_result.h"
#include "client/foundation/async/random_jitter.h"
#include "client/foundation/async/single_flight.h"
#include "client/foundation/enums/panel_enums.h"
#include "client/nodes/scope_token.h"
#include "client/panel/query_route.h"
#include "client/shop/entitlement_watch.h"

namespace kq {

class Clock;
class SessionDataCache;
struct ConnectFences;

inline constexpr const char* kEntitlementWatchAction = "user.entitlement.watch";

// Whether a start finished for the scope it began in (not whether a watch runs).
struct EntitlementWatchStart {
  bool ok = false;
  std::int64_t loginGeneration = 0;
  std::string airportId;
  std::uint64_t connectionEpoch = 0;
};

struct EntitlementStateRecord {
  std::int64_t generation = 0;
  EntitlementAccessState accessState = EntitlementAccessState::unknown;
  ScopeToken token;
};

struct EntitlementWatchHostParts {
  Clock* clock = nullptr;
  SessionDataCache* cache = nullptr;
  ConnectFences* fences = nullptr;
  std::function<bool()> mounted;
  std::function<std::string()> airportId;  // the airport in force, the built-in default when none
  // The account API's panel query: the answer's data.
  std::function<QCoro::Task<nlohmann::ordered_json>(std::string action, nlohmann::ordered_json params)> query;
  // The route of a query; throws when it cannot be sent.
  std::function<QueryRoute(const std::string& action)> route;
  // The core's judgement of an answer text (action, fallback allowed, HTTP status, text); throws
  // when it refuses.
  std::function<ProviderV3ResponseDecision(const std::string&, bool, int, const std::string&)> validate;
  // The entitlement generation of a freshly fetched subscription snapshot.
  std::function<QCoro::Task<std::optional<std::int64_t>>()> subscriptionGeneration;
  // The shell's account-data load: whether it succeeded, and the generation it loaded.
  std::function<QCoro::Task<std::pair<bool, std::optional<std::int64_t>>>()> refreshUserData;
  // The shell's node refresh: true when it succeeded and was not superseded.
  std::function<QCoro::Task<bool>()> refreshNodes;
  // The shell's bounded teardown running `afterStep` once the tunnel is down or given up on.
  std::function<QCoro::Task<TunnelTeardownResult>(std::function<QCoro::Task<void>()> afterStep)> teardown;
  std::function<QCoro::Task<void>()> clearSubscriptionCache;
  // Empties the node list and the selection; while shown, the error status with the message.
  std::function<void(const std::string& message)> presentRevocation;
  // A rejected session goes to the shell's node-refresh error handling.
  std::function<void(std::exception_ptr)> dispatchError;
  std::function<void(const std::string&)> log;  // durable lines, already tagged
  RandomSource random;                          // default: seeded from the system
};

// "Access revoked: " and the state's value name, with the reason code in brackets when there is one.
std::string revocationMessage(const EntitlementWatchRecord& record);
// Whether the core's validator accepts a neutral watch answer on the V3 path.
bool watchValidatorAccepts(
    const std::function<ProviderV3ResponseDecision(const std::string&, bool, int, const std::string&)>& validate);

class EntitlementWatchHost {
 public:
  explicit EntitlementWatchHost(EntitlementWatchHostParts parts);
  ~EntitlementWatchHost();
  EntitlementWatchHost(const EntitlementWatchHost&) = delete;
  EntitlementWatchHost& operator=(const EntitlementWatchHost&) = delete;

  QCoro::Task<EntitlementWatchStart> start();
  // Stop, then start again while the shell is shown: the airport changed.
  QCoro::Task<EntitlementWatchStart> restart();
  // Invalidates every pending piece of work: the connection epoch, the scope, the watch.
  void stop();
  // "system.caps": the map is stored for the login it was asked for.
  QCoro::Task<nlohmann::ordered_json> fetchSystemCaps();
  // The single-flight snapshot refresh: a call while one runs joins it and makes it run once more.
  QCoro::Task<void> refreshEntitlementSnapshot();

  const EntitlementWatch* watch() const { return watch_.get(); }
  const EntitlementApplyResult& lastApply() const { return lastApply_; }

 private:
  using Life = std::shared_ptr<bool>;
  bool matches(const ScopeToken& token) const;
  bool liveFor(const Life& life, const ScopeToken& token) const;
  EntitlementWatchStart outcome(const ScopeToken& token, bool ok) const;
  EntitlementWatchHooks hooks(ScopeToken token);
  QCoro::Task<std::optional<std::int64_t>> baseline(ScopeToken token);
  QCoro::Task<EntitlementApplyResult> applySnapshot(ScopeToken token, std::int64_t generation,
                                                    EntitlementAccessState state);
  QCoro::Task<void> refreshPass();
  QCoro::Task<void> revoke(ScopeToken token, EntitlementWatchRecord record);
  void log(const std::string& line) const;

  EntitlementWatchHostParts parts_;
  Life life_ = std::make_shared<bool>(true);
  std::unique_ptr<EntitlementWatch> watch_;
  std::int64_t scopeSerial_ = 0;
  std::optional<std::int64_t> cachedBaselineGeneration_, cachedBaselineLogin_;
  std::optional<EntitlementStateRecord> pendingState_;
  EntitlementApplyResult lastApply_;
  CoalescingSingleFlight refresh_;
};

}  // namespace kq
