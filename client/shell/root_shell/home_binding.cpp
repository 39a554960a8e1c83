/*
 * Turns the root shell's state into plain records for the home screen and the screen's actions
 * into calls on the shell. Status, nodes and account are built afresh from the shell at each call.
 * Traffic samples and the picker's revision are pushed instead: two subscriptions copy them into
 * notifiers the screen can watch. The binding, its actions and its page openers all refer to the
 * shell without owning it, so the shell must outlive them.
 */
#include "client/shell/root_shell/home_binding.h"

#include <ctime>

#include "client/connection/mird_core.h"
#include "client/foundation/async/detached.h"

namespace kq {

// With no subscription the summary keeps its defaults, so an account that is not loaded yet does
// not show as expired.
HomeAccountSummary homeAccountSummary(const std::optional<ShellSubscription>& subscription, std::int64_t now) {
  HomeAccountSummary summary;
  if (!subscription) return summary;
  constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
  summary.planId = subscription->planId;
  summary.totalTrafficGb = static_cast<double>(subscription->total) / kGiB;
  // Upload and download both count as used: 1 GiB up and 0.5 GiB down give 1.5.
  summary.usedTrafficGb = static_cast<double>(subscription->upload + subscription->download) / kGiB;
  // An expiry below 1 means the plan has no end. The expiry second itself counts as over: with
  // expiresAt equal to now the plan is no longer active.
  summary.planActive = subscription->expiresAt < 1 || subscription->expiresAt > now;
  if (subscription->expiresAt >= 1) {
    const std::time_t at = static_cast<std::time_t>(subscription->expiresAt);
    std::tm local{};
    char text[16] = {};
    // The text stays empty when the time cannot be converted or formatted.
    if (localtime_r(&at, &local) && std::strftime(text, sizeof text, "%Y-%m-%d", &local) > 0) summary.expiryText = text;
  }
  return summary;
}

HomeBinding::HomeBinding(RootShell& shell) : shell_(shell) {
  // Both callbacks write to members of this object, which is why it cannot be copied and holds the
  // subscriptions itself.
  ticks_ = shell_.connection().trafficTicks.subscribe([this](const TrafficTick& tick) {
    samples_.set(HomeTrafficSample{tick.uptimeSeconds, tick.uploadRate, tick.downloadRate});
  });
  revisions_ = shell_.nodeChoice().pickerRevision().subscribe(
      [this](const std::int64_t& revision) { revision_.set(static_cast<int>(revision)); });
}

HomeBinding::~HomeBinding() = default;

HomeConnectionStatus HomeBinding::status() const {
  const ConnectionMixin& connection = shell_.connection();
  return HomeConnectionStatus::of(connection.status(), connection.busy(),
                                  connection.manager().cleanupPendingNotifier.value(), connection.statusText());
}

HomeNodeState HomeBinding::nodes() const {
  const NodeChoice& choice = shell_.nodeChoice();
  HomeNodeState state;
  state.nodes = choice.nodes();
  state.selectedNode = shell_.selectedNode();
  state.refreshing = choice.refreshing();
  state.loadFailed = choice.loadFailed();
  state.loadErrorMessage = choice.loadErrorMessage();
  state.loadErrorCode = choice.loadErrorCode();
  state.latencyTestRunning = choice.latencyTestRunning();
  state.searchQuery = choice.searchQuery();
  state.favouriteNames = choice.favouriteNames();
  state.routeMode = shell_.routeModeController().routeMode();
  state.ruleModeAllowed = !shell_.isRuleModeBlocked();
  state.latencyMultiplier = choice.latencyMultiplier();
  return state;
}

HomeAccountSummary HomeBinding::account() const {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(shell_.clock().now().time_since_epoch()).count();
  return homeAccountSummary(shell_.subscription(), now);
}

HomeActions HomeBinding::actions() {
  // The actions capture the shell and not this binding, so they stay usable after the binding is
  // gone. Coroutine operations are spawned detached, because the screen's callbacks return nothing
  // to wait on.
  RootShell* shell = &shell_;
  HomeActions a;
  a.onToggleConnection = [shell] { spawnDetached(shell->connection().toggleConnection(), "home connection toggle"); };
  a.onSelectNode = [shell](const ServerNode& node) {
    spawnDetached(shell->nodeChoice().onSelectNode(node), "home node choice");
  };
  a.onRouteModeChanged = [shell](RouteMode mode) { shell->connection().switchRouteMode(mode); };
  a.onRefreshNodes = [shell] { spawnDetached(shell->nodeChoice().onRefreshNodes(), "home node refresh"); };
  a.onTestLatency = [shell] { spawnDetached(shell->nodeChoice().onTestLatency(), "home latency test"); };
  a.onSearchChanged = [shell](const std::string& text) { shell->nodeChoice().onSearchChanged(text); };
  a.onSmartConnect = [shell] { spawnDetached(shell->nodeChoice().onSmartConnect(), "home smart connect"); };
  a.onToggleFavourite = [shell](const std::string& name) {
    spawnDetached(shell->nodeChoice().onToggleFavourite(name), "home favourite");
  };
  return a;
}

std::function<void()> HomeBinding::openHistory() {
  RootShell* shell = &shell_;
  return [shell] { shell->openSubPage(SubPage::connectionHistory, "ConnectionHistory"); };
}

std::function<void()> HomeBinding::manageRoutingRules() {
  // The answer holds for this call only; the screen has to ask again to notice a change.
  if (!shell_.ruleSubscriptionsOffered()) return {};
  RootShell* shell = &shell_;
  return [shell] { shell->openSubPage(SubPage::ruleSubscription, "RuleSubscription"); };
}

}  // namespace kq
