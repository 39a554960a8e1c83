/*
 * Shows a splash until the start-up prerequisites have finished, well or badly, then builds the
 * shell, its view and its lifecycle observer in that order. The shell knows its surroundings only
 * through RootShellParts, a bundle of pointers and callbacks; productionRootShellParts fills it
 * with the process-wide services. Teardown runs in the opposite direction, because the view and
 * the lifecycle observer both refer to the shell. Coroutines may outlast the widget, so they hold
 * a shared alive flag and test it before touching any member.
 */
#include "client/shell/ui/root_shell/root_shell_home.h"

#include <QtCore/QLocale>
#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>
#include <QtWidgets/QStackedLayout>

#include "client/account/session/auth_api.h"
#include "client/account/session/session_data_cache.h"
#include "client/account/session/user_api.h"
#include "client/connection/connectivity.h"
#include "client/connection/tunnel.h"
#include "client/connection/ui/tun_administrator_dialog.h"
#include "client/device/device_manager.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/log/diag_breadcrumbs.h"
#include "client/foundation/platform/app_paths.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/foundation/ui/app_toast.h"
#include "client/nodes/latency_test.h"
#include "client/foundation/text/strings.h"
#include "client/net/deployment_settings.h"
#include "client/nodes/subscription_service.h"
#include "client/panel/action_client.h"
#include "client/panel/airport_service.h"
#include "client/panel/query_route.h"
#include "client/panel/vantel_v2_core_api.h"
#include "client/core/zuvavoroz.h"
#include "client/routing/downloads/rule_blob_api.h"
#include "client/routing/rules/routing_rules_store.h"
#include "client/rule_subscriptions/rule_blob_materializer.h"
#include "client/rule_subscriptions/rule_subscriptions.h"
#include "client/rule_subscriptions/wiring/rule_subscriptions_wiring.h"
#include "client/rule_subscriptions/rule_work_runner.h"
#include "client/rule_subscriptions/v3_blob_fetch.h"
#include "client/settings/settings_service.h"
#include "client/shop/invite_info.h"
#include "client/shell/desktop/app_lifecycle_observers.h"
#include "client/shell/desktop/desktop_notifications.h"
#include "client/ui_kit/controls/feedback_toast.h"
#include "client/ui_kit/screens/boot_splash.h"
#include "client/support/notice_item.h"
#include "client/support/notice_list_api.h"
#include "client/support/ui/update_dialog.h"
#include "client/support/ui/update_check_wiring.h"
#include "client/telemetry/wiring/connection_telemetry_wiring.h"

namespace kq {

// StrictMode refuses a malformed address instead of repairing it. The string is taken by value, so
// it lives in the coroutine for as long as it is needed.
QCoro::Task<bool> QtUrlLauncher::openExternal(std::string url) {
  co_return QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

QCoro::Task<bool> QtUrlLauncher::openDefault(std::string url) {
  co_return QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

namespace {

// One reader of the account's figures and the subscription document's generation for the shell.
VantelV2CoreApi& coreSubscriptions() {
  // Built on first use and shared by the shell's subscription, the entitlement generation and the
  // JSON summary, so all of them read through the same object.
  static VantelV2CoreApi core({[] { return AuthApi::AccountReads::instance().loadUserInfoShared(); },
                               [] { return ActionClient::instance().query("user.sub"); }});
  return core;
}

QCoro::Task<ShellSubscription> fetchShellSubscription() {
  const CoreSubscriptionInfo info = co_await coreSubscriptions().fetchSubscription();
  ShellSubscription s;
  s.planId = info.planId;
  s.expiresAt = info.expires;
  s.upload = info.upload;
  s.download = info.download;
  s.total = info.total;
  s.planName = info.plan;
  s.entitlementVersion = info.entitlementGeneration;
  co_return s;
}

}  // namespace

QCoro::Task<nlohmann::ordered_json> fetchSubscriptionSummaryJson() {
  const CoreSubscriptionInfo info = co_await coreSubscriptions().fetchSubscription();
  nlohmann::ordered_json summary{{"plan_id", info.planId}, {"expires", info.expires}, {"upload", info.upload},
                                 {"download", info.download}, {"total", info.total}, {"email", info.email}};
  // The key is left out when there is no plan name, rather than written as null, so readers must
  // test for its presence.
  if (info.plan) summary["plan"] = *info.plan;
  co_return summary;
}

// Starts from a complete set of unavailable parts and replaces them one by one, so a part not
// assigned here keeps its unavailable form. Most callbacks look up their service when called
// rather than now, and so see the configuration of that moment.
RootShellParts productionRootShellParts(QWidget* toastContext) {
  static QtUrlLauncher launcher;
  RootShellParts p = RootShellParts::unavailable(Clock::system());
  // Static, like the launcher, because the parts carry plain pointers to them and the shell uses
  // those long after this function has returned.
  static PanelUserApi users(AuthApi::AccountReads::instance());
  p.users = &users;
  p.subscriptions = &SubscriptionService::instance();
  p.routingRules = &RoutingRules::instance();
  p.ruleSubscriptions = &productionRuleSubscriptions();
  p.loginGeneration = [] { return SessionDataCache::instance().generation(); };
  p.airportId = [] { return AirportService::instance().airportId(); };
  // The returned Subscription removes the listener by its id, so the caller has to keep it for as
  // long as it wants to hear of changes. Only the airport's id is passed on, not the
  // configuration.
  p.watchAirport = [](std::function<void(const std::string&)> onChange) {
    AirportService& airport = AirportService::instance();
    const int id = airport.addConfigListener([onChange](const AirportConfig& config) { onChange(config.airportId); });
    return Subscription([&airport, id] { airport.removeConfigListener(id); });
  };
  // Off while no configuration is loaded.
  p.customerServiceEnabled = [] {
    const auto& config = AirportService::instance().config();
    return config && config->features.csEnabled;
  };
  // An unknown key and a missing configuration both give no address, just like a branding without
  // that link.
  p.brandingUrl = [](const std::string& key) -> std::optional<std::string> {
    const auto& config = AirportService::instance().config();
    if (!config) return std::nullopt;
    const AirportBranding& b = config->branding;
    if (key == "help_url") return b.helpUrl;
    if (key == "terms_url") return b.termsUrl;
    if (key == "privacy_url") return b.privacyUrl;
    return std::nullopt;
  };
  p.queryAction = [](std::string action) { return ActionClient::instance().query(std::move(action)); };
  p.connection.hooks.recordSessionEvent = recordConnectionSessionRecord;
  p.connection.hooks.requestFlowUpload = requestFlowUpload;
  p.entitlement.cache = &SessionDataCache::instance();
  p.entitlement.query = [](std::string action, nlohmann::ordered_json params) {
    return ActionClient::instance().query(std::move(action), std::move(params));
  };
  p.entitlement.route = [](const std::string& action) {
    AirportService& airport = AirportService::instance();
    const auto& config = airport.config();
    // Null both without a configuration and with one that makes no provider selection; the routing
    // decision gets the same input in either case. The pointer reaches into the live configuration
    // and is used at once, not kept.
    const nlohmann::ordered_json* selection =
        config && config->providerApiSelection ? &*config->providerApiSelection : nullptr;
    return decideQueryRoute(selection, action, airport.airportId(), DeviceManager::instance().deviceId(),
                            airport.transportMode());
  };
  p.entitlement.validate = [](const std::string& action, bool fallback, int status, const std::string& body) {
    return ZuvavOroz::instance().validateProviderV3Response(action, fallback, status, body);
  };
  p.fetchSubscription = &fetchShellSubscription;
  p.entitlement.subscriptionGeneration = []() -> QCoro::Task<std::optional<std::int64_t>> {
    const CoreSubscriptionInfo info = co_await coreSubscriptions().fetchSubscription();
    co_return info.entitlementGeneration;
  };
  p.preloadInvite = [] {
    InviteQuery query = [](std::string action) { return ActionClient::instance().query(std::move(action)); };
    return preloadInviteInfo(std::move(query), SessionDataCache::instance());
  };
  p.preloadNotices = []() -> QCoro::Task<void> {
    // The cache is written after the fetch has succeeded, so a failure leaves the notices already
    // there.
    std::vector<NoticeItem> notices = co_await noticeService().fetchNotices();
    SessionDataCache::instance().setNotices(std::move(notices));
  };
  p.preloadDevices = []() -> QCoro::Task<void> {
    const DeviceListResult list = co_await DeviceManager::instance().listDevices();
    // Turns an unsuccessful answer into an exception, so that the cached devices are not replaced
    // by an empty list. The text falls back to "device list" when the answer has no message.
    if (!list.success) throw StateError(list.message.value_or("device list"));
    nlohmann::ordered_json devices = nlohmann::ordered_json::array();
    for (const DeviceRecord& device : list.devices) devices.push_back(device.toMap());
    SessionDataCache::instance().setDevices(devices, list.maxDevices);
  };
  p.updates = &productionUpdateService();
  p.urls = &launcher;
  p.lastResortOpen = xdgOpenLastResort(Clock::system());
  p.reloadSettings = [] { return SettingsService::instance().load(); };
  p.tunnelMode = [] { return SettingsService::instance().tunnelMode(); };
  p.storedRouteMode = [] { return SettingsService::instance().routeMode(); };
  p.lastUsedNode = [] { return SettingsService::instance().lastUsedNode(); };
  p.storeTunnelMode = [](TunnelMode mode) { return SettingsService::instance().setTunnelMode(mode); };
  p.storeKillSwitch = [](bool on) { return SettingsService::instance().setKillSwitch(on); };
  p.storeAutoConnect = [](bool on) { return SettingsService::instance().setAutoConnect(on); };
  p.storeNotifications = [](bool on) { return SettingsService::instance().setNotifications(on); };
  p.storeLanguage = [](std::string code) { return SettingsService::instance().setLanguage(std::move(code)); };
  p.nodeChoice.settings = &SettingsService::instance();
  p.nodeChoice.runLatencyBatch = [](std::vector<ServerNode*> nodes, LatencyTest::OnResult onResult) {
    return LatencyTest::instance().runBatch(std::move(nodes), std::move(onResult));
  };
  // No value means that no configuration is loaded, which the caller can tell apart from a
  // configured multiplier.
  p.nodeChoice.latencyMultiplier = []() -> std::optional<double> {
    const auto& config = AirportService::instance().config();
    if (!config) return std::nullopt;
    return config->features.latencyMultiplier;
  };
  p.nodeChoice.refreshAirportConfig = [] { return AirportService::instance().refresh(); };
  p.nodeChoice.scrubSubscriptionInfo = [] { SessionDataCache::instance().scrubSubscriptionInfo(); };
  p.connection.tunnel = &Tunnel::instance();
  p.restoreDurableNode = [](std::vector<ServerNode> nodes) { return Tunnel::instance().recoverEgress(std::move(nodes)); };
  // A coroutine without captures: stillWanted is a parameter and so lives in the coroutine itself,
  // staying valid while the pending reconnect is awaited.
  p.takePendingTunReconnect = [](std::function<bool()> stillWanted) -> QCoro::Task<std::optional<nlohmann::ordered_json>> {
    co_return takePendingTunReconnect(PreferencesStore::instance(), Clock::system(), AirportService::instance().airportId(),
                                      stillWanted, [](const std::string& line) { appLog(line); });
  };
  p.showDesktopNotification = [](const std::string&, const std::string& title, const std::string& body) {
    DesktopNotifications& notifications = DesktopNotifications::instance();
    // Thrown to the caller directly, before anything is detached, so the caller can notice it and
    // choose another way to tell the user.
    if (!notifications.available()) throw UnimplementedError("Desktop notifications are not available");
    // The notification is sent without waiting for it. Title and body arrive as references that
    // may end with this call, so they are copied into the coroutine's own parameters, as is the
    // pointer to the service; a capture would be lost with the temporary lambda.
    spawnDetached([](DesktopNotifications* n, std::string t, std::string b) -> QCoro::Task<void> {
      (void)co_await n->show(std::move(t), std::move(b));
    }(&notifications, title, body), "connection notification");
  };
  p.watchConnectivity = [](std::function<void(std::vector<ConnectivityResult>)> onChange,
                           std::function<void(const std::string&)> onError) {
    return watchConnectivity(Connectivity::system(), std::move(onChange), std::move(onError));
  };
  p.appLog = [](const std::string& line) { appLog(line); };
  // Debug lines go to the debug console, which the start-up silences.
  p.debugLog = [](const std::string&) {};
  p.addNavigation = [](const std::string& page) { DiagBreadcrumbs::instance().addNavigation(page); };
  // Becomes null when the widget is destroyed. The toast callbacks below test it, so a message
  // that arrives late is dropped instead of being shown on a deleted widget.
  QPointer<QWidget> context = toastContext;
  p.showWarning = [context](const std::string& text) {
    if (context) showWarningToast(context, text);
  };
  p.showInfo = [context](const std::string& text) {
    if (context) showInfoToast(context, text);
  };
  p.showError = [context](const std::string& text) {
    if (context) showErrorWithDiagnosticCode(context, text);
  };
  p.showSuccess = [context](const std::string& text) {
    if (context) showSuccessSnackBar(context, text);
  };
  p.confirmTunAdministrator = [context](TunAdministratorPrompt prompt) {
    return showTunAdministratorDialog(context, std::move(prompt));
  };
  // Chosen once, from the default locale at the moment the parts are made.
  p.texts = &AppLocalizations::of(QLocale());
  return p;
}

RootShellHome::RootShellHome(SharedTask<void> prerequisites, std::function<RootShellParts(QWidget*)> makeParts,
                             RootShellViewOptions options, QWidget* parent)
    : QWidget(parent), makeParts_(std::move(makeParts)), options_(std::move(options)) {
  setObjectName(QStringLiteral("root_shell_home"));
  stack_ = new QStackedLayout(this);
  stack_->setContentsMargins(0, 0, 0, 0);
  splash_ = new BootSplash(this);
  // The first widget added to a stacked layout becomes its current one, so the splash is visible
  // without a further call.
  stack_->addWidget(splash_);
  // The coroutine shares ownership of the flag, which therefore can still be read after the widget
  // is gone.
  auto alive = alive_;
  // Everything is handed over as a parameter instead of a capture: the lambda is a temporary,
  // while its parameters live on in the coroutine until the wait is over.
  spawnDetached([](SharedTask<void> ready, std::shared_ptr<bool> alive, RootShellHome* self) -> QCoro::Task<void> {
    try {
      co_await ready.get();
    } catch (...) {
      // The root app shows the failure; the shell comes up all the same.
    }
    // The widget may have been destroyed during the wait; self must not be touched before this
    // test.
    if (*alive) self->showShell();
  }(std::move(prerequisites), alive, this), "root shell home");
}

RootShellHome::~RootShellHome() {
  *alive_ = false;
  // First to go, because its callbacks hold a plain pointer to the shell.
  lifecycle_.reset();
  // Left to QWidget, the view would be deleted with the other children, after the members and so
  // after the shell it refers to.
  delete view_;  // before the shell it shows
  view_ = nullptr;
  shell_.reset();
}

// Shows the prompt and marks the shell as busy with it until the dialog has closed. Needs an
// existing shell, which its caller checks.
QCoro::Task<void> RootShellHome::showUpdate(UpdateCheckResult result, UpdateService* updates) {
  // One prompt at a time: the periodic check stays quiet while it is open.
  shell_->setUpdateDialogShowing(true);
  RootShell* shell = shell_.get();
  auto alive = alive_;
  // Records the time of the skip by the shell's clock. The dialog could call this after the home
  // is gone, so the flag is tested before the shell pointer is used.
  std::function<void()> skip = [updates, shell, alive] {
    if (*alive && updates) updates->recordSkip(shell->clock().now());
  };
  co_await UpdateDialog::show(this, std::move(result), std::move(skip));
  // The flag has to be tested first: once the widget is destroyed, even reading shell_ would be
  // invalid.
  if (*alive && shell_) shell_->setUpdateDialogShowing(false);
}

void RootShellHome::showShell() {
  // A second call changes nothing, so there is one shell for the life of this widget.
  if (shell_) return;
  RootShellParts parts = makeParts_(this);
  // Taken out now because the parts are moved into the shell below, while the lifecycle observer
  // needs the pool as well.
  EntryPool* pool = parts.entryPool;
  // Parts that bring their own prompt keep it; the dialog here is merely the default.
  if (!parts.showUpdateDialog) {
    UpdateService* updates = parts.updates;
    parts.showUpdateDialog = [this, updates](const UpdateCheckResult& result, bool) {
      // An update reported while a prompt is open is dropped, not queued. The shell is tested too,
      // since this callback exists before shell_ is assigned.
      if (shell_ && !shell_->updateDialogShowing()) spawnDetached(showUpdate(result, updates), "update prompt");
    };
  }
  shell_ = std::make_unique<RootShell>(std::move(parts));
  view_ = new RootShellView(*shell_, options_, this);
  stack_->addWidget(view_);
  // Adding a further widget does not change the current one, so the switch away from the splash
  // must be made explicitly.
  stack_->setCurrentWidget(view_);
  splash_->hide();
  RootShell* shell = shell_.get();
  // The callbacks capture the plain shell pointer, which holds because the destructor resets the
  // lifecycle before the shell.
  RootShellLifecycleHost host;
  host.requestRefresh = [shell] { return shell->requestRefresh(); };
  host.shown = [shell] { return shell->mounted(); };
  host.initialTunnelCheckDone = [shell] { return shell->initialTunnelCheckDone(); };
  host.entryPool = pool;
  lifecycle_ = std::make_unique<RootShellLifecycle>(AppLifecycleBroadcast::instance(), shell->clock(), std::move(host));
  // The lifecycle observer exists before the check can finish, so the foreground start is not missed.
  RootShellLifecycle* lifecycle = lifecycle_.get();
  shell->onInitialTunnelCheckDone = [lifecycle] { lifecycle->startForegroundOnce(); };
  // Comes last, so that the view, the lifecycle observer and the tunnel check callback are in
  // place for whatever the shell sets off.
  shell_->initState();
}

}  // namespace kq
