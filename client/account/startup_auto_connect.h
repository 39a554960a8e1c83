#pragma once
// Start-up auto-connect: after a signed-in start, connect to the last-used node when the user has
// switched auto-connect on, but only while the gate's claim stays active, so a manual connect, a
// sign-out or a later check stops the attempt at its next step. Each attempt is one connect intent
// whose end is recorded as exactly one connection-session event (none after a sign-out drained
// it). Also the start-up check of the transactional egress recovery, and the three-minute window
// in which a late background verification may still start the auto-connect. UI thread only.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/account/auto_connect_claim.h"
#include "client/connection/connection_session_event.h"
#include "client/connection/connect_intent.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/enums/settings_enums.h"
#include "client/nodes/model/server_node.h"

namespace kq {

// The entry-pool bracket around one connect.
struct EntryPreflightSteps {
  std::function<void(bool active)> setConnectionActive;  // the entry pool's connection flag
  std::function<QCoro::Task<bool>()> isBusy;              // a tunnel runs or a connect is under way
  std::function<QCoro::Task<bool>(bool skip)> preflight;  // the entry pool's connect preflight
  std::function<bool()> guard;
  std::function<QCoro::Task<bool>()> connect;             // whether the tunnel connected
};

// Each busy check is bounded to this; an error or the time-out counts as busy.
inline constexpr std::chrono::milliseconds kEntryPreflightBusyBound{500};

// The preflight (its errors ignored), the connection flag raised, the connect, then the flag set to
// the busy state again, also after a connect that threw. Every step runs only while the guard
// holds. The connect's result or error; none when the guard failed before the connect.
QCoro::Task<std::optional<bool>> runWithEntryPreflight(EntryPreflightSteps steps, Clock& clock);

struct StartupAutoConnectParts {
  // Settings.
  std::function<bool()> autoConnectEnabled;
  std::function<std::optional<std::string>()> lastUsedNode;
  std::function<RouteMode()> routeMode;
  std::function<TunnelMode()> tunnelMode;
  // The policy bundle runtime's administrator pause (its status refreshed first).
  std::function<QCoro::Task<bool>()> isAdministratorPaused;
  // The subscription's nodes, not forced.
  std::function<QCoro::Task<std::vector<ServerNode>>()> fetchNodes;
  // True when no transactional egress recovery is pending or it resolved with these nodes.
  std::function<QCoro::Task<bool>(std::vector<ServerNode> nodes)> resolveEgressStartupRecovery;
  std::function<bool()> isTunnelActive;
  std::function<bool()> hasConnectActivity;
  std::function<void(bool active)> setConnectionActive;
  std::function<QCoro::Task<bool>(bool skip)> entryPoolPreflight;
  // An automatic (not user-initiated) connect; whether the tunnel connected the node.
  std::function<QCoro::Task<bool>(ServerNode node, std::string intentId, RouteMode routeMode)> connect;
  ConnectIntentRegistry& intents;
  ConnectionSessionRecorder recordConnectionSession;
  AutoConnectClaims& claims;
  Clock& clock;
};

// Over the process-wide settings, subscriptions, tunnel, entry pool, intents and claims.
StartupAutoConnectParts productionStartupAutoConnectParts();

class StartupAutoConnect {
 public:
  static constexpr std::chrono::seconds kAutoConnectWindow{180};

  explicit StartupAutoConnect(StartupAutoConnectParts parts);
  StartupAutoConnect(const StartupAutoConnect&) = delete;
  StartupAutoConnect& operator=(const StartupAutoConnect&) = delete;

  // One attempt under `claim`. Its failures end as failed events, never as errors; an attempt may
  // outlive this object.
  QCoro::Task<void> autoConnectOnLaunch(int claim);
  // Resolves the egress recovery a previous run left; never fails. While it stays unresolved the
  // connection actions remain fail-closed.
  QCoro::Task<void> checkEgressRecovery();

  // Opens the window for kAutoConnectWindow (restarting it when open); when it elapses the window
  // closes and `onElapsed` runs. Closing it cancels that.
  void openAutoConnectWindow(std::function<void()> onElapsed);
  void closeAutoConnectWindow();
  bool autoConnectWindowOpen() const { return windowOpen_; }

 private:
  using Parts = std::shared_ptr<const StartupAutoConnectParts>;

  static QCoro::Task<void> attempt(Parts parts, int claim);
  static QCoro::Task<void> connectToLastNode(Parts parts, int claim, ConnectIntent intent, std::string nodeName,
                                             RouteMode routeMode);
  static QCoro::Task<bool> administratorPaused(Parts parts);
  static QCoro::Task<void> resolveEgressRecovery(Parts parts);

  Parts parts_;
  bool windowOpen_ = false;
  TimerHandle windowTimer_;
};

}  // namespace kq
