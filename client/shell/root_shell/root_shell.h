#pragma once
// The state of the signed-in user's main screen: navigation over six tabs and the sub-pages, the
// connection (a connection model the shell presents), the node list with its selection, the user
// data the tabs show, and the refreshes that keep them current. Every load is fenced by the login generation, the airport in
// force and (where it has one) its own sequence number, and applies its result only while the
// shell is still shown. No widgets: the layout listens to `onChanged`. UI thread only.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/account/auth_gate_teardown.h"
#include "client/account/session/user_api.h"
#include "client/connection/connect_fences.h"
#include "client/connection/connection_mixin.h"
#include "client/connection/connectivity.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/async/observable.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/async/single_flight.h"
#include "client/foundation/enums/node_enums.h"
#include "client/foundation/enums/settings_enums.h"
#include "client/foundation/enums/shell_enums.h"
#include "client/lanes/entry_pool.h"
#include "client/nodes/node_choice.h"
#include "client/nodes/route_mode_controller.h"
#include "client/nodes/model/server_node.h"
#include "client/nodes/subscription_nodes.h"
#include "client/nodes/tun_rule_routing_probe.h"
#include "client/rule_subscriptions/rule_subscriptions.h"
#include "client/routing/rules/routing_rules_store.h"
#include "client/foundation/platform/url_launcher.h"
#include "client/shell/root_shell/plan_list.h"
#include "client/shell/root_shell/shell_command_bus.h"
#include "client/shell/root_shell/sub_page_back_handlers.h"
#include "client/shop/entitlement_watch_host.h"
#include "client/support/update_service.h"

namespace kq {

class AppLocalizations;

inline constexpr int kShellTabCount = 6;
// The navigation breadcrumb of a tab: "Home" ... "Settings", else "Tab" and the index.
std::string shellTabName(int index);

struct NodeLoadResult {
  std::int64_t loadNumber = 0;
  bool hasNodes = false;
  bool failed = false;  // failed or cut short
};

// What the shell's subscription summary is computed from.
struct ShellSubscription {
  std::int64_t planId = 0;
  std::int64_t expiresAt = 0;  // Unix seconds; 0 never expires
  std::int64_t upload = 0, download = 0, total = 0;  // bytes
  std::optional<std::string> planName;
  std::optional<std::int64_t> entitlementVersion;
};

// Takes the tunnel down under a time bound of 12 s for the disconnect and 12 s for the check that
// follows; the teardown counts as in flight on the fences meanwhile, and moves the connection epoch
// on at its start and its end, so connect flows that began before it are stale.
QCoro::Task<TunnelTeardownResult> teardownTunnelBounded(std::function<QCoro::Task<void>()> presentationUpdate,
                                                        std::function<QCoro::Task<bool>()> disconnect,
                                                        std::function<QCoro::Task<bool>()> connectedCheck,
                                                        ConnectFences& fences, Clock& clock);

// Opens an https address that is not on this machine or a private 192.168/10 network: the
// launcher's external mode, then its default mode, then `lastResort` (xdg-open; its exit code).
using LastResortOpen = std::function<QCoro::Task<int>(std::string url)>;
QCoro::Task<bool> openExternalUrl(std::string address, UrlLauncher& launcher, LastResortOpen lastResort,
                                  std::function<void(const std::string&)> debugLog);
// xdg-open with the address as its only argument, bounded by 10 s.
LastResortOpen xdgOpenLastResort(Clock& clock);

// The scope an entitlement watch was started for: the pending TUN reconnect may run while the shell
// is shown and the sign-in and the airport in force are still these.
struct ShellWatchScope {
  std::int64_t loginGeneration = 0;
  std::string airportId;
};

// Everything the shell works with. Each default says "not available" where its owner is not built.
struct RootShellParts {
  Clock* clock = nullptr;
  std::function<std::string()> airportId;             // the airport in force, never empty
  std::function<std::int64_t()> loginGeneration;
  // Calls back with the airport id of every applied configuration while the subscription lives.
  std::function<Subscription(std::function<void(const std::string& airportId)>)> watchAirport;
  std::function<bool()> customerServiceEnabled;       // the airport's "cs_enabled"
  std::function<std::optional<std::string>(const std::string& key)> brandingUrl;  // help_url, ...
  SubscriptionNodes* subscriptions = nullptr;
  UserApi* users = nullptr;
  std::function<QCoro::Task<ShellSubscription>()> fetchSubscription;
  std::function<QCoro::Task<nlohmann::ordered_json>(std::string action)> queryAction;  // panel actions
  RoutingRules* routingRules = nullptr;  // the airport's routing-rules pack
  RuleSubscriptions* ruleSubscriptions = nullptr;
  UpdateService* updates = nullptr;
  UrlLauncher* urls = nullptr;
  LastResortOpen lastResortOpen;
  // The node choice's services. Unset members take the shell's clock, texts and debug log, the
  // connection's start-up auto-connect supersession and the connection epoch as the session
  // teardown epoch; without settings there are no favourites, without a latency batch no test.
  NodeChoiceParts nodeChoice;
  // Settings.
  std::function<QCoro::Task<void>()> reloadSettings;
  std::function<TunnelMode()> tunnelMode;
  std::function<std::string()> storedRouteMode;
  std::function<std::optional<std::string>()> lastUsedNode;
  // Connection.
  ConnectFences* fences = nullptr;
  // The connection model's set-up; the shell is its presenter. Unset members take the shell's
  // clock, texts, entry pool, node source, tunnel and route mode settings and account usage; the
  // tunnel defaults to the app's.
  ConnectionMixinSetup connection;
  // What the connection asks of the desktop; unset: the window counts as visible, and there is no
  // notification, port-conflict dialog, administrator prompt or tray to update.
  std::function<bool()> windowVisible;
  std::function<void(const std::string& id, const std::string& title, const std::string& body)> showDesktopNotification;
  std::function<QCoro::Task<void>(PortConflictPrompt prompt)> handlePortConflict;
  std::function<QCoro::Task<bool>(TunAdministratorPrompt prompt)> confirmTunAdministrator;
  std::function<void(bool active)> trayTunnelState;
  EntryPool* entryPool = nullptr;
  // Connectivity changes, each with the results then; errors of the platform's stream.
  std::function<Subscription(std::function<void(std::vector<ConnectivityResult>)>,
                             std::function<void(const std::string&)>)>
      watchConnectivity;
  // The shop's entitlement watch started for the shell's scope; none when the start did not finish
  // for it. Unset: the shell's own watch host over `entitlement`.
  std::function<QCoro::Task<std::optional<ShellWatchScope>>()> startEntitlementWatch;
  // The watch's panel and core side (cache, query, route, validator, subscription generation);
  // the shell fills the rest. Without a query there is no watch.
  EntitlementWatchHostParts entitlement;
  // Takes the stored TUN reconnect request while `stillWanted` holds; none when there is none.
  std::function<QCoro::Task<std::optional<nlohmann::ordered_json>>(std::function<bool()> stillWanted)>
      takePendingTunReconnect;
  std::function<QCoro::Task<void>(TunnelMode)> storeTunnelMode;
  // The settings page's switches and language chips; unset: they cannot be stored.
  std::function<QCoro::Task<void>(bool)> storeKillSwitch, storeAutoConnect, storeNotifications;
  std::function<QCoro::Task<void>(std::string code)> storeLanguage;  // "auto" follows the system
  // The tray's connect and disconnect items run `toggle`; quit and show are the desktop's own.
  std::function<void(std::function<void()> toggle)> initTray;
  std::function<void()> preventWindowClose;  // closing the window hides it from now on
  std::function<void()> showWindow;                     // focus, then show without staying inactive
  ShellCommandBus* commands = nullptr;
  // Hands the current node list to the durable node restore; true when startup recovery resolved.
  std::function<QCoro::Task<bool>(std::vector<ServerNode>)> restoreDurableNode;
  // Preloads into the session cache; their failures are only logged.
  std::function<QCoro::Task<void>()> preloadInvite, preloadNotices, preloadDevices;
  // Presentation and records.
  std::function<void(const std::string&)> debugLog;  // "[RootShellNew] ..." lines
  std::function<void(const std::string&)> appLog;    // durable lines
  std::function<void(const std::string&)> addNavigation;
  std::function<void(const std::string&)> showWarning, showInfo, showError, showSuccess;
  std::function<void(const UpdateCheckResult&, bool manual)> showUpdateDialog;
  const AppLocalizations* texts = nullptr;

  // Every part filled: the given clock and "not available" seams. Tests replace what they drive.
  static RootShellParts unavailable(Clock& clock);
};

class RootShell : private ConnectionPresenter, private NodeChoiceHost {
 public:
  static constexpr std::chrono::milliseconds kTabSwitchPause{90};
  static constexpr std::chrono::milliseconds kEmptyNodesRetry{750};
  static constexpr std::chrono::seconds kFirstUpdateCheck{2};
  static constexpr std::chrono::hours kUpdateCheckInterval{6};

  explicit RootShell(RootShellParts parts);
  ~RootShell() override;
  RootShell(const RootShell&) = delete;
  RootShell& operator=(const RootShell&) = delete;

  // Starts the shell: the epoch moves on, the probe, the version listener, the first loads and the
  // update check. Runs once.
  void initState();
  // The shell leaves the screen: every wait drops its result, and the tunnel is disconnected
  // without waiting. Also done by the destructor.
  void release();
  bool mounted() const override { return *life_; }

  // Called after every change the layout shows.
  std::function<void()> onChanged;

  // --- navigation ---
  int tabIndex() const { return tabIndex_; }
  int shownTab() const { return tabIndex_ >= 0 && tabIndex_ < kShellTabCount ? tabIndex_ : 0; }
  SubPage subPage() const { return subPage_; }
  bool switching() const { return switching_; }
  const std::optional<Plan>& chosenPlan() const { return chosenPlan_; }
  QCoro::Task<void> switchTab(int index);
  void openSubPage(SubPage page, std::optional<std::string> breadcrumb = std::nullopt);
  void choosePlan(Plan plan);
  void closeSubPage();
  void openNetworkSettings();
  QCoro::Task<void> onShellCommand(ShellCommand command);
  // The checkout reported a paid order: home, three refreshes over 12 s, and back.
  void onCheckoutSuccess();
  QCoro::Task<void> refreshAfterPurchase();

  // --- connection ---
  ConnectionMixin& connection() { return *connection_; }
  const ConnectionMixin& connection() const { return *connection_; }
  ShellStatus status() const override { return connection_->status(); }
  bool busy() const { return connection_->busy(); }
  const std::string& statusText() const { return connection_->statusText(); }

  // --- settings page ---
  static constexpr std::chrono::milliseconds kPortRestartPause{200};
  // Stores a different tunnel mode, lets the route mode give way where rule mode cannot run, and
  // reconnects a running connection under the new mode.
  QCoro::Task<void> changeTunnelMode(TunnelMode mode);
  // Restarts a running connection so the local listeners take the stored ports.
  QCoro::Task<void> applyLocalProxyPorts();
  // The switches and language chips: each waits for its store; a stored language is confirmed with
  // a success notice while the shell is shown.
  QCoro::Task<void> onKillSwitchChanged(bool value);
  QCoro::Task<void> onAutoConnectChanged(bool value);
  QCoro::Task<void> onNotificationsChanged(bool value);
  QCoro::Task<void> onLanguageChanged(std::string code);

  // --- the tunnel at start, foreground and connectivity ---
  // The connection's start-up (desktop network recovery, then the check that adopts a running
  // session), then the check is reported done.
  QCoro::Task<void> initialTunnelCheck();
  bool initialTunnelCheckDone() const { return initialCheckDone_; }
  // Called once the initial check is done, while the shell is shown (the foreground monitoring).
  std::function<void()> onInitialTunnelCheckDone;
  void onConnectivityChanged(const std::vector<ConnectivityResult>& results);
  // Runs the TUN reconnect that an elevated restart left pending, at most once per shell; true when
  // a reconnect was started.
  QCoro::Task<bool> restorePendingTunReconnect(ShellWatchScope scope);

  // --- nodes ---
  // The node list, its load and refresh state and the node picker's actions (see node_choice.h).
  NodeChoice& nodeChoice() { return *nodeChoice_; }
  const NodeChoice& nodeChoice() const { return *nodeChoice_; }
  std::shared_ptr<const std::vector<ServerNode>> nodes() const { return nodeChoice_->nodes(); }
  const std::optional<ServerNode>& selectedNode() const override { return connection_->selectedNode(); }
  // `reuseRefresh`: the forced load of a running refresh, which ends that refresh.
  QCoro::Task<NodeLoadResult> loadNodes(std::optional<std::string> airportId = std::nullopt, bool force = false,
                                        bool quiet = false, bool reuseRefresh = false);
  QCoro::Task<void> refreshNodesInBackground();
  QCoro::Task<void> handleRevokedAccess(SubscriptionAccessReason reason);

  // --- the entitlement watch (none without its panel side) ---
  EntitlementWatchHost* entitlementWatchHost() { return entitlementHost_.get(); }
  QCoro::Task<std::optional<ShellWatchScope>> startEntitlementWatch();

  // --- user data ---
  const std::vector<Plan>& plans() const { return plans_; }
  bool plansReady() const { return plansReady_; }
  bool plansFailed() const { return plansFailed_; }
  const std::optional<UserInfo>& userInfo() const { return userInfo_; }
  double balance() const { return balance_; }
  const std::optional<ShellSubscription>& subscription() const { return subscription_; }
  bool subscriptionLoaded() const { return subscriptionLoaded_; }
  QCoro::Task<std::pair<bool, std::optional<std::int64_t>>> loadUserData();
  QCoro::Task<void> reloadUserData();
  QCoro::Task<void> preloadOtherPages();

  // --- refresh ---
  QCoro::Task<void> loadInitialData();
  QCoro::Task<void> prepareShell();
  QCoro::Task<void> requestRefresh();
  // Marks the reload (account data, then nodes) pending without starting it: a running reload
  // loop runs once more.
  void requestShellReload();
  QCoro::Task<void> refreshForVersionChange();
  void onAirportConfigChanged(const std::string& airportId);
  const std::string& airportInForce() const { return airportId_; }
  Clock& clock() const { return clock_; }

  // --- updates, links, route mode ---
  // The first check 2 s from now, then one every 6 h while the shell is shown.
  void scheduleUpdateCheck();
  QCoro::Task<void> checkForUpdate();
  QCoro::Task<void> checkForUpdateManually();
  bool updateDialogShowing() const { return updateDialogShowing_; }
  void setUpdateDialogShowing(bool showing) { updateDialogShowing_ = showing; }
  QCoro::Task<void> openPrivacyPolicy() { return openBrandingLink("privacy_url"); }
  QCoro::Task<void> openTerms() { return openBrandingLink("terms_url"); }
  QCoro::Task<void> openHelp() { return openBrandingLink("help_url"); }
  bool isRuleModeBlocked() { return connection_->isTunRuleModeUnsupported(); }
  RouteModeController& routeModeController() { return connection_->routeModes(); }
  TunRuleRoutingProbe* probe() { return connection_->tunRuleModeProbe(); }
  // The home screen's "Manage routing rules" entry: unless the airport in force has none.
  bool ruleSubscriptionsOffered() const {
    return !parts_.ruleSubscriptions || !parts_.ruleSubscriptions->unsupportedFor(airportId_);
  }
  // The rule store the rule subscriptions page reads; none when the application wired none.
  RuleSubscriptions* ruleSubscriptions() const { return parts_.ruleSubscriptions; }
  bool customerServiceEnabled() const { return parts_.customerServiceEnabled && parts_.customerServiceEnabled(); }
  // How the shell opens outside pages (the shop's payment pages too); none: nothing opens.
  UrlLauncher* urlLauncher() const { return parts_.urls; }
  const LastResortOpen& lastResortOpen() const { return parts_.lastResortOpen; }
  bool hasBrandingLink(const std::string& key) const;

 private:
  using Life = std::shared_ptr<bool>;
  bool current(const Life& life, std::int64_t generation, const std::string& airport) const;
  void changed();
  void ensureRefreshTask();
  void debug(const std::string& line) const;
  std::string text(const char* english, const char* chinese) const;
  QCoro::Task<void> openBrandingLink(std::string key);
  bool scopeCurrent(const Life& life, const ShellWatchScope& scope) const;
  void makeEntitlementHost();
  // The tray's connect or disconnect item; a failure the toggle does not present itself is shown.
  QCoro::Task<void> toggleFromTray();
  QCoro::Task<void> firstUpdateCheck();
  void observeConnectivity();
  void reselect(const std::vector<ServerNode>& list);
  void setNodes(std::optional<std::vector<ServerNode>> list);
  void select(std::optional<ServerNode> node);

  // ConnectionPresenter
  bool live() const override { return *life_; }
  void redraw() override { changed(); }
  void showToast(ConnectionToast kind, const std::string& text) override;
  bool windowVisible() const override;
  void showDesktopNotification(const std::string& id, const std::string& title, const std::string& body) override;
  QCoro::Task<void> presentPortConflict(PortConflictPrompt prompt) override;
  QCoro::Task<bool> confirmTunAdministrator(TunAdministratorPrompt prompt) override;
  void tunnelStateChanged(bool active) override;
  void refreshAccountData() override;

  // NodeChoiceHost
  void rebuild() override { changed(); }
  void notify(NodeNotice kind, const std::string& text) override;
  std::optional<ServerNode> sessionNode() const override;
  void selectNode(std::optional<ServerNode> node) override { select(std::move(node)); }
  QCoro::Task<void> connectNode(ServerNode node, bool explicitConnect) override;
  bool isSubscriptionExpired() const override { return connection_->isSubscriptionExpired(); }
  void showStatusError(const std::string& text) override { connection_->showError(text); }
  QCoro::Task<void> reloadAccountData() override { return reloadUserData(); }
  QCoro::Task<void> loadNodesForRefresh() override;

  RootShellParts parts_;
  Clock& clock_;
  Life life_ = std::make_shared<bool>(true);
  bool started_ = false;
  std::string airportId_;

  int tabIndex_ = 0;
  SubPage subPage_ = SubPage::none;
  bool switching_ = false;
  std::optional<Plan> chosenPlan_;
  std::optional<SharedTask<void>> purchaseRefresh_;

  std::int64_t nodeSequence_ = 0;
  std::shared_ptr<int> forcedToken_ = std::make_shared<int>(0);
  bool backgroundRefreshRunning_ = false;

  std::int64_t userSequence_ = 0;
  std::vector<Plan> plans_;
  bool plansReady_ = false, plansFailed_ = false;
  std::optional<UserInfo> userInfo_;
  double balance_ = 0;
  std::optional<ShellSubscription> subscription_;
  bool subscriptionLoaded_ = false;

  std::unique_ptr<CoalescingSingleFlightTask> refreshTask_;

  bool updateDialogShowing_ = false;
  TimerHandle updateTimer_;
  bool initialCheckDone_ = false;
  bool pendingTunReconnectHandled_ = false;
  std::optional<std::vector<ConnectivityResult>> lastConnectivity_;
  Subscription connectivitySubscription_;
  Subscription versionSubscription_;
  Subscription airportSubscription_;
  Subscription commandSubscription_;
  std::unique_ptr<NodeChoice> nodeChoice_;
  std::unique_ptr<EntitlementWatchHost> entitlementHost_;
  // Last: it is gone before the shell's state it presents through.
  std::unique_ptr<ConnectionMixin> connection_;
};

}  // namespace kq
