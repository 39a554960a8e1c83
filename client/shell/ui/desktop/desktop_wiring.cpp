#include "client/shell/ui/desktop/desktop_wiring.h"

#include <QtCore/QLocale>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QPixmapCache>

#include "client/account/change_password.h"
#include "client/account/session/session_data_cache.h"
#include "client/shell/ui/desktop/auth_gate_screens.h"
#include "client/account/ui/change_password_dialog.h"
#include "client/bundles/bundle_runtime.h"
#include "client/bundles/kill_switch_transitions.h"
#include "client/connection/mird_core.h"
#include "client/connection/tunnel.h"
#include "client/connection/ui/connection_banner_hosts.h"
#include "client/device/device_manager.h"
#include "client/device/ui/device_management_page.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/rule_subscriptions/ui/rule_file_picker.h"
#include "client/rule_subscriptions/ui/rule_sub_list.h"
#include "client/panel/airport_service.h"
#include "client/settings/settings_service.h"
#include "client/settings/ui/custom_dns_dialog.h"
#include "client/shop/ui/invite_page_view.h"
#include "client/shop/ui/shop_pages.h"
#include "client/support/ui/profile_page.h"
#include "client/account/session/auth_api.h"
#include "client/settings/ui/lan_sharing_dialog.h"
#include "client/settings/ui/local_proxy_ports_dialog.h"
#include "client/settings/ui/port_conflict_dialog.h"
#include "client/shell/desktop/app_lifecycle_observers.h"
#include "client/shell/desktop/deep_link_source.h"
#include "client/shell/desktop/tray.h"
#include "client/shell/desktop/tray_quit.h"
#include "client/support/cs_chat_service.h"
#include "client/support/ui/announcement_page_wiring.h"
#include "client/support/ui/cs_chat_push.h"
#include "client/support/ui/cs_chat_screen.h"
#include "client/support/ui/tools_page_wiring.h"
#include "client/support/wiring/cs_chat_wiring.h"
#include "client/shell/root_shell/sub_page_back_handlers.h"
#include "client/ui_kit/controls/feedback_toast.h"
#include "client/shell/ui/desktop/desktop_install.h"
#include "client/shell/ui/desktop/qt_tray_plugin.h"
#include "client/shell/ui/desktop/qt_window_manager.h"
#include "client/shell/ui/root/root_app.h"
#include "client/shell/ui/root_shell/root_shell_home.h"
#include "runner/embedding/app_entry.h"

namespace kq {
namespace {

// What the hooks share; the start-up body lives as long as the process, and so does this.
// The shown shell's tray: quit joins a running quit, show brings the window up, and the connect and
// disconnect items both toggle the connection.
void initShellTray(DesktopShell& shell, const std::function<void()>& toggle, const AppLocalizations& texts) {
  shell.tray->init(
      *shell.trayPlugin,
      [&shell] {
        spawnDetached([](SharedTask<TrayQuitOutcome> quit) -> QCoro::Task<void> { (void)co_await quit.get(); }(
                          shell.quit->runTrayQuitOnce()),
                      "tray quit");
      },
      [&shell] { showAndFocusMainWindow(*shell.windowManager); }, toggle, toggle);
  updateTrayLabels(*shell.tray, texts);
}

// The chat's poll pauses while the window is away and comes back with it.
void followAppLifecycle(CsChatScreen* page) {
  CsChatScreenState& state = page->state();
  AppLifecycleBroadcast::instance().registerObserver(state);
  QObject::connect(page, &QObject::destroyed, [&state] { AppLifecycleBroadcast::instance().removeObserver(state); });
}

struct DesktopStartup {
  DesktopShell* shell = nullptr;
  std::optional<SharedTask<void>> prerequisites;
};

// Saved bounds are read from the settings, which the prerequisites load; when those are slow the
// window still shows in time, at its default bounds.
QCoro::Task<void> prepareDesktopWindow(DesktopWindow& window, SharedTask<void> prerequisites) {
  try {
    co_await withTimeout(prerequisites, std::chrono::milliseconds(2000));
  } catch (...) {
  }
  co_await window.initDesktopWindow();
}

}  // namespace

void wireDesktop(AppStartupHooks& hooks, const AppEntryContext& context, StartupIssueReport submitStartupIssue) {
  static auto* startup = new DesktopStartup;
  hooks.installBackgroundReasons = [&context, submit = std::move(submitStartupIssue)] {
    startup->shell = &installDesktopWindow(context, SettingsService::instance(), submit);
  };
  hooks.runApp = [&context](SharedTask<void> ready) {
    // 24 MiB of decoded images; Qt's cache is bounded by size only.
    QPixmapCache::setCacheLimit(24 * 1024);
    installFeedbackToasts();
    addDesktopTitleBar(*startup->shell, context);
    RootApp* app = installRootApp(context.hostWindow, ready);
    installConnectionOverlayHosts(app, MirdCore::instance(), KillSwitchTransitions::instance());
    // The start-up gate holds the home slot: the splash, then the sign-in screen or the root shell.
    RootShellViewOptions options;
    options.history = &SettingsService::instance();
    options.deviceManagementPage = [](QWidget* parent) -> QWidget* {
      return new DeviceManagementPage(DeviceManagementPageParts::production(DeviceManager::instance()), true, parent);
    };
    options.customerServicePage = [](QWidget* parent, std::optional<std::string> nodeName) -> QWidget* {
      auto* page = new CsChatScreen(CsChatService::instance(), productionCsChatContext(), {true, std::move(nodeName), {}},
                                    parent);
      followAppLifecycle(page);
      page->start();
      return page;
    };
    // The rule subscriptions page: changes reach the running tunnel, its detail takes the back action.
    options.ruleSubscriptionsPage = [](RuleSubscriptions& store, QWidget* parent) -> QWidget* {
      RuleSubListParts parts;
      parts.store = &store;
      parts.core = RunningCoreRules::of(Tunnel::instance());
      parts.globalRouteMode = [] { return SettingsService::instance().isGlobalRoute(); };
      parts.addBackHandler = [](std::function<bool()> handler) {
        return SubPageBackHandlers::instance().add(std::move(handler));
      };
      parts.removeBackHandler = [](int id) { SubPageBackHandlers::instance().remove(id); };
      parts.pickRuleFile = &pickRuleFile;
      return new RuleSubList(std::move(parts), parent);
    };
    options.toolsContent = productionToolsPageContent();
    options.invitePage = [](QWidget* parent) -> QWidget* {
      return new InvitePageView(InvitePageParts::production(), parent);
    };
    options.announcementPage = [](QWidget* parent) -> QWidget* {
      static QtUrlLauncher launcher;
      return new AnnouncementPage(productionAnnouncementPageParts(launcher), parent);
    };
    options.checkoutPage = &makeCheckoutPage;
    options.orderHistoryPage = &makeOrderHistoryPage;
    // The Profile tab over the per-login cache; its entries are the shell's.
    options.profilePage = [](ProfilePageParams params, std::function<void(const ProfileSections&, QWidget*)> entries,
                             QWidget* parent) -> QWidget* {
      ProfilePageParts parts;
      parts.cache = &SessionDataCache::instance();
      parts.fetchSubscriptionSummary = &fetchSubscriptionSummaryJson;
      parts.fetchUserInfo = [] { return AuthApi::AccountReads::instance().loadUserInfoShared(); };
      parts.fetchDevices = [] { return DeviceManager::instance().listDevices(); };
      parts.entries = std::move(entries);
      parts.watchAirportConfig = [](std::function<void(bool)> onChange) {
        AirportService& airport = AirportService::instance();
        const auto& config = airport.config();
        onChange(config && config->features.csEnabled);
        const int id =
            airport.addConfigListener([onChange](const AirportConfig& applied) { onChange(applied.features.csEnabled); });
        return Subscription([&airport, id] { airport.removeConfigListener(id); });
      };
      // The standalone chat over the app, as the support row opens it.
      parts.openCustomerService = [](QWidget* context) {
        followAppLifecycle(pushCsChatScreen(context, CsChatService::instance(), productionCsChatContext()));
      };
      const AppLocalizations& texts = AppLocalizations::of(parent->locale());
      parts.texts = &texts;
      parts.chinese = [&texts] { return texts.localeName().substr(0, 2) == "zh"; };
      return new ProfilePage(std::move(params), std::move(parts), parent);
    };
    // The settings tab over the process-wide services, with the dialogs its connection rows open.
    options.settingsParts = &SettingsPageParts::production;
    options.openPortsDialog = [](QWidget* context) {
      return showLocalProxyPortsDialog(context, SettingsService::instance());
    };
    options.openLanSharing = [](QWidget* context) { return showLanSharingDialog(context, SettingsService::instance()); };
    options.openCustomDns = [](QWidget* context) { return showCustomDnsDialog(context, SettingsService::instance()); };
    options.lightTheme = [app] { return app->lightTheme(); };
    options.toggleTheme = [app] {
      spawnDetached(SettingsService::instance().setTheme(app->lightTheme() ? AppThemeMode::dark : AppThemeMode::light),
                    "theme toggle");
    };
    options.themeMode = [] { return SettingsService::instance().themeMode(); };
    options.setThemeMode = [](AppThemeMode mode) { spawnDetached(SettingsService::instance().setTheme(mode), "theme mode"); };
    auto home = std::make_shared<QPointer<RootShellHome>>();
    // From the device-limit dialog the page opens over the root app, standalone: it works before
    // the shell shows.
    auto openDevices = [app] {
      auto page = std::make_shared<QPointer<DeviceManagementPage>>();
      DeviceManagementPageParts parts = DeviceManagementPageParts::production(DeviceManager::instance());
      parts.back = [page] {
        if (*page) (*page)->deleteLater();
      };
      *page = new DeviceManagementPage(std::move(parts), false, app);
      (*page)->setGeometry(app->rect());
      (*page)->setAutoFillBackground(true);
      (*page)->show();
      (*page)->raise();
    };
    // Links of the start and of later starts: the runner forwards a second start's arguments.
    static auto* links = new DeepLinkSource(*context.messenger, context.arguments);
    app->setHome(makeProductionAuthGate(ready, [options, home](QWidget* parent, AuthGate& gate) -> QWidget* {
      RootShellViewOptions shellOptions = options;
      shellOptions.signOut = [&gate] { spawnDetached(gate.logout(), "sign-out"); };
      shellOptions.passwordChangeOffered = [] {
        try {
          return SessionDataCache::instance().hasCapability("change_pwd");
        } catch (...) {
          return false;  // a malformed entry offers nothing
        }
      };
      shellOptions.changePassword = [](QWidget* context) {
        ChangePasswordSubmit submit = [](std::string current, std::string next) {
          return AuthApi::changePassword(std::move(current), std::move(next));
        };
        spawnDetached(runPasswordChange(context, std::move(submit)), "change-password");
      };
      // The gate has awaited the prerequisites already.
      Completer<void> settled;
      settled.complete();
      auto* shell = new RootShellHome(
          settled.future(),
          [&gate](QWidget* self) {
            RootShellParts parts = productionRootShellParts(self);
            parts.connection.supersedeStartupAutoConnect = [&gate] { gate.releaseAutoConnect(); };
            parts.connection.hooks.refreshKillSwitch = []() -> QCoro::Task<BundleKillSwitch> {
              BundleRuntime& bundles = BundleRuntime::instance();
              const BundleStatus status = bundles.refreshStatus();
              BundleKillSwitch killSwitch;
              killSwitch.engaged = status.killSwitchEngaged;
              if (status.killSwitchPolicy) {
                killSwitch.userMessage = status.killSwitchPolicy->userMessage;
                killSwitch.reasonCode = status.killSwitchPolicy->reasonCode;
              }
              killSwitch.needsCoreUpdate = bundles.remoteClearBlocked();
              co_return killSwitch;
            };
            // A node load the panel answers with a session end hands it to the gate.
            parts.nodeChoice.onSessionRejected = [&gate] { gate.onSessionRejected(); };
            parts.nodeChoice.onLogout = [&gate] { spawnDetached(gate.logout(), "sign-out"); };
            parts.windowVisible = [] { return startup->shell->windowManager->isVisible(); };
            parts.trayTunnelState = [](bool active) { startup->shell->tray->setConnected(active); };
            parts.showWindow = [] { showAndFocusMainWindow(*startup->shell->windowManager); };
            parts.initTray = [texts = parts.texts](std::function<void()> toggle) { initShellTray(*startup->shell, toggle, *texts); };
            parts.preventWindowClose = [] { startup->shell->windowManager->setPreventClose(true); };
            parts.handlePortConflict = [self](PortConflictPrompt prompt) {
              PortConflictServices services;
              services.findFreePort = [](FreePortQuery query) -> QCoro::Task<std::optional<int>> {
                co_return MirdCore::instance().findFreePort(query.base, query.reserved, query.probeSharedBind,
                                                            query.bindAllIpv4);
              };
              return handlePortConflict(self, SettingsService::instance(), std::move(prompt), std::move(services));
            };
            return parts;
          },
          shellOptions, parent);
      *home = shell;
      return shell;
    }, openDevices, links, startup->shell->windowManager));
    startup->prerequisites = ready;
    // The root app shows a failure of the prerequisites; the top-level handler records it.
    spawnDetached(ready.get(), "start-up prerequisites");
  };
  // The window is laid out by the next turn of the event loop, hidden or not.
  hooks.afterFirstFrame = [](std::function<void()> callback) { QTimer::singleShot(0, std::move(callback)); };
  hooks.ensureWindowManagerReady = [] {
    return prepareDesktopWindow(*startup->shell->window, *startup->prerequisites);
  };
}

}  // namespace kq
