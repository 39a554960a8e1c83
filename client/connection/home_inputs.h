#pragma once
// What the root shell hands the home screen at every build: the connection state, the node side,
// the account figures and the callbacks the screen calls when the user acts. Plain records; the
// screen keeps none of them beyond the next build.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/foundation/enums/settings_enums.h"
#include "client/foundation/enums/shell_enums.h"
#include "client/nodes/model/server_node.h"

namespace kq {

struct HomeConnectionStatus {
  bool connected = false;
  bool busy = false;  // a connect or an in-place switch runs
  bool disconnecting = false;
  bool error = false;
  bool cleanupPending = false;  // a teardown could not be confirmed and can be retried
  std::string statusMessage;

  // From the shell's state: busy while connecting, or while an operation runs and the status is not
  // disconnecting.
  static HomeConnectionStatus of(ShellStatus status, bool operationInProgress, bool cleanupPending,
                                 std::string statusMessage);
  bool operator==(const HomeConnectionStatus&) const = default;
};

struct HomeNodeState {
  // The shell's list, shared rather than copied; the latency test writes its results into these
  // objects in place. Null counts as empty.
  std::shared_ptr<const std::vector<ServerNode>> nodes;
  std::optional<ServerNode> selectedNode;
  bool refreshing = false;
  bool loadFailed = false;
  std::optional<std::string> loadErrorMessage;
  std::optional<std::string> loadErrorCode;
  bool latencyTestRunning = false;
  std::string searchQuery;
  std::vector<std::string> favouriteNames;  // in their stored order
  RouteMode routeMode = RouteMode::rule;
  bool ruleModeAllowed = true;
  // The airport's "latency_multiplier"; none without a configuration.
  std::optional<double> latencyMultiplier;

  const std::vector<ServerNode>& nodeList() const;
  bool isFavourite(const std::string& name) const;
};

struct HomeAccountSummary {
  std::string expiryText;  // may be empty
  double totalTrafficGb = 0;
  double usedTrafficGb = 0;
  std::optional<std::int64_t> planId;
  bool planActive = true;  // no expiry, or one in the future

  bool planExpired() const { return planId.value_or(0) > 0 && !planActive; }
};

struct HomeActions {
  std::function<void()> onToggleConnection;
  std::function<void(const ServerNode&)> onSelectNode;
  std::function<void(RouteMode)> onRouteModeChanged;
  std::function<void()> onRefreshNodes;
  std::function<void()> onTestLatency;
  std::function<void(const std::string&)> onSearchChanged;
  std::function<void()> onSmartConnect;
  std::function<void(const std::string&)> onToggleFavourite;
};

// The one-second status tick's sample while connected.
struct HomeTrafficSample {
  std::int64_t elapsedSeconds = 0;
  double uploadMbps = 0;  // MB per second
  double downloadMbps = 0;
  bool operator==(const HomeTrafficSample&) const = default;
};

}  // namespace kq
