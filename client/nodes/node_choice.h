#pragma once
// The shell's node choice: the node list with its load and refresh state, and the node picker's
// actions (pick a node, test latency, smart connect, refresh, favourites). The home screen reads
// the state and calls the actions; the root shell owns one instance, runs the node loads that fill
// it and answers for the connection through NodeChoiceHost. No widgets. UI thread only.
//
// How the home screen uses it:
// - Build `HomeNodeState` from nodes(), the host's selected node, refreshing(), loadFailed(),
//   loadErrorMessage(), loadErrorCode(), latencyTestRunning(), searchQuery() and favouriteNames().
// - The picker's list reads nodes() again whenever pickerRevision() moves: it moves for every list
//   the shell stores and, at most every 200 ms, while a latency test writes results into the nodes.
//   A reload that the shell does not rebuild for still moves it, so the list is never stale.
// - Wire the picker's actions to onSelectNode, onTestLatency, onSmartConnect, onRefreshNodes,
//   onSearchChanged and onToggleFavourite; each completes when its work is done and reports its
//   own outcome through the host's notices. None of them throws for an expected failure.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/observable.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/enums/shell_enums.h"
#include "client/nodes/latency_test.h"
#include "client/nodes/model/server_node.h"

namespace kq {

class AppLocalizations;
class SettingsService;

enum class NodeNotice { info, warning, success, error };

// What node choice asks of the shell that owns it.
class NodeChoiceHost {
 public:
  virtual ~NodeChoiceHost() = default;
  // The shell is shown; results that arrive later change nothing on screen.
  virtual bool mounted() const = 0;
  virtual void rebuild() = 0;
  // success: the success snack bar; error: the notice with its diagnostic-code line.
  virtual void notify(NodeNotice kind, const std::string& text) = 0;

  virtual ShellStatus status() const = 0;
  // The node of the tunnel's current session, if any.
  virtual std::optional<ServerNode> sessionNode() const = 0;
  virtual const std::optional<ServerNode>& selectedNode() const = 0;
  virtual void selectNode(std::optional<ServerNode> node) = 0;
  // ConnectionMixin::connectNode: reports its own failures.
  virtual QCoro::Task<void> connectNode(ServerNode node, bool explicitConnect) = 0;
  virtual bool isSubscriptionExpired() const = 0;
  // The error state with this text as the status message.
  virtual void showStatusError(const std::string& text) = 0;

  // The refresh's account data reload, then its forced node load, which ends the refresh
  // (NodeChoice::endRefresh) when it is over.
  virtual QCoro::Task<void> reloadAccountData() = 0;
  virtual QCoro::Task<void> loadNodesForRefresh() = 0;
};

struct NodeChoiceParts {
  Clock* clock = nullptr;                   // required
  SettingsService* settings = nullptr;      // none: no favourites, no last-used node write
  const AppLocalizations* texts = nullptr;  // none: English
  // LatencyTest::runBatch: probes the nodes and writes the results into them.
  std::function<QCoro::Task<void>(std::vector<ServerNode*> nodes, LatencyTest::OnResult onResult)> runLatencyBatch;
  // The airport's latency multiplier behind displayedLatency; none without a configuration.
  std::function<std::optional<double>()> latencyMultiplier;
  // The start-up auto-connect to the last-used node no longer starts.
  std::function<void()> supersedeAutoConnect;
  std::function<QCoro::Task<void>()> refreshAirportConfig;  // AirportService::refresh
  std::function<void()> scrubSubscriptionInfo;             // SessionDataCache::scrubSubscriptionInfo
  // A panel answer that ended the session during a node load: the session teardown epoch moves
  // on, then the sign-in gate re-verifies (onSessionRejected) or signs out at once (onLogout).
  std::function<void()> raiseSessionTeardownEpoch;
  std::function<void()> onSessionRejected;
  std::function<void()> onLogout;
  std::function<void(const std::string&)> debugLog;  // "[RootShellNew] ..." lines
};

class NodeChoice {
 public:
  static constexpr std::chrono::milliseconds kPickerRefreshInterval{200};
  static constexpr std::chrono::seconds kLatencyReuse{90};

  NodeChoice(NodeChoiceHost& host, NodeChoiceParts parts);
  ~NodeChoice();
  NodeChoice(const NodeChoice&) = delete;
  NodeChoice& operator=(const NodeChoice&) = delete;

  // --- state ---
  // The current list, none before the first load. A latency test writes its results into it.
  std::shared_ptr<const std::vector<ServerNode>> nodes() const { return nodes_; }
  bool latencyTestRunning() const { return latencyTestRunning_; }
  const std::optional<std::chrono::steady_clock::time_point>& lastLatencyTestAt() const { return lastLatencyTestAt_; }
  ObservableValue<std::int64_t>& pickerRevision() { return pickerRevision_; }
  bool refreshing() const { return refreshing_; }
  bool loadFailed() const { return loadFailed_; }
  const std::optional<std::string>& loadErrorCode() const { return loadErrorCode_; }
  const std::optional<std::string>& loadErrorMessage() const { return loadErrorMessage_; }
  const std::string& searchQuery() const { return searchQuery_; }
  // Favourite node names in their stored order.
  std::vector<std::string> favouriteNames() const;
  // The latency a node's card shows, with the airport's multiplier.
  std::optional<int> shownLatency(const ServerNode& node) const;
  // The airport's latency multiplier; none without a configuration.
  std::optional<double> latencyMultiplier() const;

  // --- the node load ---
  // Stores the list the load brought (none: no list yet) and moves the picker revision.
  void setNodes(std::optional<std::vector<ServerNode>> list);
  // A load or a refresh starts: the refresh flag (with a rebuild when shown) and a completion
  // that later refresh requests wait on. Returns that completion.
  Completer<void> beginRefresh();
  // The running refresh's completion, none when nothing runs.
  std::optional<SharedTask<void>> refreshDone() const;
  // The completion of the running refresh or load, created when none runs: a refresh's own load
  // and a quiet load (one that leaves the flag alone) end it.
  Completer<void> refreshCompletion();
  // The load or refresh holding `completion` ends: the flag is cleared (`clearFlag`, with a
  // rebuild when shown), the completion completes and is forgotten.
  void endRefresh(Completer<void> completion, bool clearFlag = true);
  void clearLoadError();
  // The load failed without a message of its own (revoked access shows its reason elsewhere).
  void markLoadFailed() { loadFailed_ = true; }
  // A node load failed for the current airport and sign-in: records the failure for the node
  // list's failure view and hands a session-ending answer to the sign-in gate. False when the
  // failure is a superseded load, which leaves nothing behind.
  bool handleLoadError(const std::exception_ptr& error);
  // Revoked access: the list empties and nothing is selected; while shown the shell shows the
  // error state with the message and a warning notice.
  void clearNodesForRevokedAccess(const std::string& message);

  // --- the picker's actions ---
  // Records the choice and connects to it, or switches a running session to it.
  QCoro::Task<void> onSelectNode(ServerNode node);
  QCoro::Task<void> onTestLatency();
  QCoro::Task<void> onSmartConnect();
  // Refreshes the airport configuration, the account data and the node list; a request while a
  // refresh or node load runs waits for that one instead.
  QCoro::Task<void> onRefreshNodes();
  void onSearchChanged(std::string text);
  QCoro::Task<void> onToggleFavourite(std::string name);

 private:
  using Alive = std::shared_ptr<bool>;
  const AppLocalizations& texts() const;
  // The host is shown and this object still exists (waits may outlive both).
  bool mounted() const;
  bool chinese() const;
  void debug(const std::string& line) const;
  void setLatencyTestRunning(bool running);
  // The latency test over the current list with the picker refresh throttle.
  QCoro::Task<void> runThrottledBatch(std::shared_ptr<std::vector<ServerNode>> list);
  void warnNoNodes();
  QCoro::Task<bool> connectTo(ServerNode pick);

  NodeChoiceHost& host_;
  NodeChoiceParts parts_;
  Clock& clock_;

  std::shared_ptr<std::vector<ServerNode>> nodes_;
  bool latencyTestRunning_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastLatencyTestAt_;
  ObservableValue<std::int64_t> pickerRevision_{0};
  bool refreshing_ = false;
  std::optional<Completer<void>> refreshCompletion_;
  bool loadFailed_ = false;
  std::optional<std::string> loadErrorCode_, loadErrorMessage_;
  // The presented failure's trace id, which the refresh's notice looks the diagnostic line up by.
  std::optional<std::string> loadErrorTraceId_;
  std::string searchQuery_;
  Alive alive_ = std::make_shared<bool>(true);
};

}  // namespace kq
