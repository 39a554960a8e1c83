// The node picker's actions: choosing a node, the latency test with its picker refresh throttle,
// smart connect with its 90 s reuse of the last test, the coalesced refresh and favourites.
#include "client/connection/records/connect_failure_kinds.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/classify/present_error.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/text/strings.h"
#include "client/nodes/node_choice.h"
#include "client/nodes/node_list_rules.h"
#include "client/settings/settings_service.h"

namespace kq {
namespace {

// Turns the picker's taps into latency batches, connects and reloads. Testing and smart connect
// share runThrottledBatch, the running flag that admits one test at a time, and the time of the
// last finished test; smart connect and a choice by hand share connectTo. A refresh runs the
// configuration, account and node loads in turn and reports one outcome. Since the object may be
// destroyed during a wait, code that goes on to use members copies alive_ first and checks it
// afterwards. The pointers built here stay valid only while the vector lives and is not resized.
std::vector<ServerNode*> targetsOf(std::vector<ServerNode>& list) {
  std::vector<ServerNode*> targets;
  targets.reserve(list.size());
  for (ServerNode& node : list) targets.push_back(&node);
  return targets;
}

}  // namespace

void NodeChoice::setLatencyTestRunning(bool running) {
  latencyTestRunning_ = running;
  if (mounted()) host_.rebuild();
}

void NodeChoice::warnNoNodes() {
  host_.notify(NodeNotice::warning, std::string(host_.isSubscriptionExpired() ? texts().yourSubscriptionHasExpiredRenewIt()
                                                                              : texts().noServersAvailable()));
}

QCoro::Task<void> NodeChoice::runThrottledBatch(std::shared_ptr<std::vector<ServerNode>> list) {
  // This lands in the callers' handlers: onTestLatency reports a failed test, while onSmartConnect
  // goes on with the latencies already stored.
  if (!parts_.runLatencyBatch) throw UnimplementedError("The latency test is not available in this build");
  // The batch start counts as the first refresh of the picker.
  auto lastRefresh = std::make_shared<std::chrono::steady_clock::time_point>(clock_.monotonicNow());
  Alive alive = alive_;
  // The flag is captured by value and tested first, because mounted() itself reads members and a
  // late result may arrive after destruction.
  LatencyTest::OnResult onResult = [this, alive, lastRefresh](const ServerNode&, std::optional<int>) {
    if (!*alive || !mounted()) return;
    const auto now = clock_.monotonicNow();
    // With results at 100, 200, 300, 400 and 500 ms, those at 200 and 400 pass; the others come
    // only 100 ms after the start or the previous refresh.
    if (now - *lastRefresh < kPickerRefreshInterval) return;  // the next result or the end shows it
    *lastRefresh = now;
    pickerRevision_.set(pickerRevision_.value() + 1);
  };
  // The list stays alive for the batch even when a reload replaces it meanwhile.
  QCoro::Task<void> batch = parts_.runLatencyBatch(targetsOf(*list), std::move(onResult));
  co_await std::move(batch);
}

QCoro::Task<void> NodeChoice::onTestLatency() {
  if (latencyTestRunning_) co_return;
  if (!nodes_ || nodes_->empty()) {
    if (mounted()) warnNoNodes();
    co_return;
  }
  Alive alive = alive_;
  // This reference pins the tested list, so the counts below describe the nodes that were probed
  // even if a reload swaps nodes_.
  std::shared_ptr<std::vector<ServerNode>> list = nodes_;
  setLatencyTestRunning(true);
  debug("[RootShellNew] Starting latency test for " + std::to_string(list->size()) + " nodes");
  std::exception_ptr failure;
  try {
    QCoro::Task<void> batch = runThrottledBatch(list);
    co_await std::move(batch);
  } catch (...) {
    // Kept for use after the handler, so that one alive check covers both success and failure.
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  if (!failure) {
    // Stamped only for a batch that finished, so a failed one is not reused by onSmartConnect.
    lastLatencyTestAt_ = clock_.monotonicNow();
    std::size_t ok = 0;
    // A failed node holds a negative value and zero is an answer: 40, 0, 900, -1 and -1 give 3/5.
    for (const ServerNode& node : *list)
      if (node.latencyMs && *node.latencyMs >= 0) ++ok;
    const std::string counts = std::to_string(ok) + "/" + std::to_string(list->size());
    debug("[RootShellNew] Latency test completed — " + counts + " ok");
    if (mounted()) {
      pickerRevision_.set(pickerRevision_.value() + 1);
      host_.rebuild();
      const std::string summary = std::string(texts().latencyTestCompleted()) + " (" + counts + ")";
      // 0/5 warns, 3/5 informs and 5/5 is a success; the list is not empty here, so 0/0 cannot
      // pass as either.
      host_.notify(ok == 0 ? NodeNotice::warning : ok < list->size() ? NodeNotice::info : NodeNotice::success, summary);
    }
  } else {
    debug("[RootShellNew] Latency test failed: " + errorText(failure));
    PresentOptions options;
    options.context = "latency-test";
    const UserVisibleError presented = presentError(failure, std::nullopt, options);
    if (mounted())
      host_.notify(NodeNotice::error, std::string(texts().error()) + ": " + presented.message + "\n" +
                                          presented.diagnosticLine(chinese()));
  }
  if (mounted()) setLatencyTestRunning(false);
}

QCoro::Task<void> NodeChoice::onSmartConnect() {
  if (latencyTestRunning_ || !nodes_ || nodes_->empty()) co_return;
  Alive alive = alive_;
  // Taken before the test so that a choice made during the wait can be told from the one that
  // stood at the start.
  const std::optional<ServerNode> selectedAtStart = host_.selectedNode();
  // Returns a copy, since the best node is a pointer into the list and a reload may replace that
  // list during the connect.
  const auto bestOf = [this](std::vector<ServerNode>& list) -> std::optional<ServerNode> {
    const ServerNode* best =
        LatencyTest::pickBestNode(targetsOf(list), parts_.latencyMultiplier ? parts_.latencyMultiplier() : std::nullopt);
    return best ? std::optional<ServerNode>(*best) : std::nullopt;
  };
  std::optional<ServerNode> pick;
  // The bound is inclusive: at exactly 90 s the old results serve, at 91 s they do not. If they
  // hold no usable node, pick stays empty and a new test runs.
  if (lastLatencyTestAt_ && clock_.monotonicNow() - *lastLatencyTestAt_ <= kLatencyReuse) pick = bestOf(*nodes_);
  if (!pick) {
    if (mounted()) host_.notify(NodeNotice::info, std::string(texts().testLatency()));
    setLatencyTestRunning(true);
    std::shared_ptr<std::vector<ServerNode>> list = nodes_;
    try {
      QCoro::Task<void> batch = runThrottledBatch(list);
      co_await std::move(batch);
      if (*alive) {
        lastLatencyTestAt_ = clock_.monotonicNow();
        if (mounted()) pickerRevision_.set(pickerRevision_.value() + 1);
      }
    } catch (...) {
      // Smart connect goes on with whatever results the nodes hold.
      if (*alive) debug("[RootShellNew] Smart connect latency test failed: " + errorText(std::current_exception()));
    }
    if (!*alive) co_return;
    if (mounted()) setLatencyTestRunning(false);
    // Picks from the list stored now, not the tested one, so a node that a reload removed is not
    // chosen.
    if (nodes_) pick = bestOf(*nodes_);
    // The user chose another node meanwhile: theirs stands.
    const std::optional<ServerNode>& selected = host_.selectedNode();
    // B at the start and E or nothing now stops here, as does nothing at the start and E now. The
    // reuse path needs no such check because it has not waited.
    if (selectedAtStart ? !selected || !nodesMatch(*selected, *selectedAtStart) : selected.has_value()) co_return;
  }
  if (!pick || !mounted()) {
    if (mounted()) warnNoNodes();
    co_return;
  }
  QCoro::Task<bool> connecting = connectTo(*pick);
  const bool connected = co_await std::move(connecting);
  // No notice on failure, because the connect has already presented it.
  if (!*alive || !connected || !mounted()) co_return;
  std::string text = std::string(texts().smartConnect()) + ": " + pick->name();
  // A degraded pick has a failed measurement (negative): no number to show.
  if (const auto latency = shownLatency(*pick); latency && *latency >= 0) text += " (" + std::to_string(*latency) + "ms)";
  host_.notify(NodeNotice::success, text);
}

// Connects to the pick and tells whether the shell ended up on it. A connect that returns normally
// is not enough: the status must be connected and the node reached must be the pick, so a change
// of node during the wait gives false.
QCoro::Task<bool> NodeChoice::connectTo(ServerNode pick) {
  Alive alive = alive_;
  // The session's node comes first because the selection can differ from it while a switch is
  // running; without a session the selection stands in.
  const std::optional<ServerNode> session = host_.sessionNode();
  const std::optional<ServerNode>& current = session ? session : host_.selectedNode();
  const ShellStatus status = host_.status();
  // Connecting, or connected to another node: the running session switches, and the selection
  // follows once the switch lands.
  const bool switches = status == ShellStatus::connecting ||
                        (status == ShellStatus::connected && !(current && sameNodeIdentity(*current, pick)));
  // Taken when idle or already on this node. A switch from A to B skips it, so the stored
  // last-used name stays A.
  if (!switches) {
    host_.selectNode(pick);
    if (mounted()) host_.rebuild();
    // Queued behind earlier settings writes; the connect does not wait for it.
    if (parts_.settings) {
      // The pointer and the name are passed as parameters, not captured: parameters live in the
      // coroutine frame, while captures would die with the temporary lambda.
      spawnDetached([](SettingsService* settings, std::string name) -> QCoro::Task<void> {
        (void)co_await settings->setLastUsedNode(std::move(name));
      }(parts_.settings, pick.name()), "last used node");
    }
  }
  try {
    QCoro::Task<void> connecting = host_.connectNode(pick, true);
    co_await std::move(connecting);
  } catch (...) {
    // The connect presents its own failures.
    if (*alive) debug("[RootShellNew] Connect to " + pick.name() + " failed: " + errorText(std::current_exception()));
  }
  if (!*alive || !mounted() || host_.status() != ShellStatus::connected) co_return false;
  // Read again after the wait, since the values taken before the connect describe the old session.
  const std::optional<ServerNode> after = host_.sessionNode();
  const std::optional<ServerNode>& reached = after ? after : host_.selectedNode();
  co_return reached && sameNodeIdentity(*reached, pick);
}

// Drops the result, so a choice by hand gives no success notice, unlike smart connect.
QCoro::Task<void> NodeChoice::onSelectNode(ServerNode node) {
  QCoro::Task<bool> connecting = connectTo(std::move(node));
  (void)co_await std::move(connecting);
}

QCoro::Task<void> NodeChoice::onRefreshNodes() {
  // Stands before the check below, so a request that merely waits for a running refresh also calls
  // off the auto-connect.
  if (parts_.supersedeAutoConnect) parts_.supersedeAutoConnect();
  if (refreshing_) {
    // The running refresh or node load does the work for both requests.
    if (const auto running = refreshDone()) co_await running->get();
    co_return;
  }
  Alive alive = alive_;
  // Raises the flag before the first wait, so a second tap already finds it set. The local copy
  // shows later whether the node load ended the refresh.
  Completer<void> completion = beginRefresh();
  std::optional<UserVisibleError> configFailure;
  try {
    // Thrown inside the try, so a missing configuration refresh counts as a failed one and the
    // loads below still run.
    if (!parts_.refreshAirportConfig) throw UnimplementedError("The airport configuration refresh is not available");
    QCoro::Task<void> refreshing = parts_.refreshAirportConfig();
    co_await std::move(refreshing);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    PresentOptions options;
    options.context = "airport-config-refresh";
    configFailure = presentError(error, std::nullopt, options);
    if (*alive) debug("[RootShellNew] refreshConfig failed: " + errorText(error));
  }
  if (!*alive) co_return;
  if (parts_.scrubSubscriptionInfo) parts_.scrubSubscriptionInfo();
  try {
    QCoro::Task<void> account = host_.reloadAccountData();
    co_await std::move(account);
    if (*alive) {
      QCoro::Task<void> load = host_.loadNodesForRefresh();
      co_await std::move(load);
    }
  } catch (...) {
    if (*alive) debug("[RootShellNew] Node refresh failed: " + errorText(std::current_exception()));
  }
  if (!*alive) co_return;
  // The node load ends the refresh; a load that never ran must not leave it hanging.
  if (!completion.isCompleted()) endRefresh(completion);
  if (!mounted()) co_return;
  if (!configFailure && !loadFailed_) {
    host_.notify(NodeNotice::success, std::string(texts().nodeListRefreshed()));
    co_return;
  }
  // The node load's message wins over the configuration's, as the list is what the user asked for.
  std::string message = trimmed(loadErrorMessage_ ? *loadErrorMessage_ : configFailure ? configFailure->message : "");
  // Reached when markLoadFailed set the flag without a text and the configuration did not fail, or
  // when the text is only blanks.
  if (message.empty()) message = std::string(texts().networkErrorPleaseTryAgainLater());
  // The diagnostic line is looked up by the presented failure's trace id, which carries its code.
  const std::optional<std::string> traceId =
      loadErrorCode_ ? loadErrorTraceId_ : configFailure ? std::optional<std::string>(configFailure->traceId) : std::nullopt;
  if (traceId) message = formatWithDiagnosticCode(message, *traceId, chinese());
  host_.notify(NodeNotice::error, message);
}

void NodeChoice::onSearchChanged(std::string text) {
  searchQuery_ = std::move(text);
  if (mounted()) host_.rebuild();
}

QCoro::Task<void> NodeChoice::onToggleFavourite(std::string name) {
  if (!parts_.settings) throw UnimplementedError("Favourites are not available in this build");
  Alive alive = alive_;
  QCoro::Task<void> toggling = parts_.settings->toggleFavorite(std::move(name));
  co_await std::move(toggling);
  if (*alive && mounted()) host_.rebuild();
}

}  // namespace kq
