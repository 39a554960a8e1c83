#pragma once
// The root shell's layout: on windows at least 960 pixels wide a top bar with the tab entries and
// the service buttons above the content; narrower, the content over a bottom bar of five tabs.
// Sub-pages replace the tab content under their header. Pages of subsystems that are not built yet
// say so. It redraws from the shell's state whenever the state changes or the width crosses 960.
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>
#include <functional>
#include <string>

#include "client/connection/ui/home_screen.h"
#include "client/foundation/enums/settings_enums.h"
#include "client/shell/root_shell/home_binding.h"
#include "client/settings/ui/settings_page_parts.h"
#include "client/shell/root_shell/root_shell.h"
#include "client/shop/ui/shop_pages.h"
#include "client/shop/ui/subscription_tab.h"
#include "client/support/ui/profile_page.h"

class QVBoxLayout;

namespace kq {

class AppLocalizations;
class SettingsService;

struct RootShellViewOptions {
  std::function<bool()> lightTheme;   // the effective mode is light
  std::function<void()> toggleTheme;  // stores the opposite mode
  // The profile's theme row: the stored mode and its setter; no row when unset.
  std::function<AppThemeMode()> themeMode;
  std::function<void(AppThemeMode)> setThemeMode;
  std::function<QWidget*(QWidget* parent)> windowControls;  // the top bar's left slot; empty when unset
  std::function<void()> signOut;
  // The profile's password change: offered while `passwordChangeOffered` holds (the panel allows
  // it); opened over the given widget, which the notices after it go over too.
  std::function<bool()> passwordChangeOffered;
  std::function<void(QWidget* context)> changePassword;
  // The home screen's clock, branding and live rates; unset: the process-wide ones.
  std::function<HomeScreenParts()> homeParts;
  // The records the connection history page shows; none: the page says it is not available.
  SettingsService* history = nullptr;
  // The device management sub-page; none: the page says it is not available.
  std::function<QWidget*(QWidget* parent)> deviceManagementPage;
  // The embedded chat page with the selected node's name; none: the sub-page stays empty.
  std::function<QWidget*(QWidget* parent, std::optional<std::string> nodeName)> customerServicePage;
  // The rule subscriptions sub-page over the shell's rule store; unset, or without a store: the
  // page says it is not available.
  std::function<QWidget*(RuleSubscriptions& store, QWidget* parent)> ruleSubscriptionsPage;
  // The Invite tab's page; none: the tab's placeholder.
  std::function<QWidget*(QWidget* parent)> invitePage;
  // The Announcements tab's page; none: the tab's placeholder.
  std::function<QWidget*(QWidget* parent)> announcementPage;
  // The checkout of the chosen plan and the order history; unset: they say they are not available.
  std::function<QWidget*(const Plan& plan, CheckoutPageLinks links, QWidget* parent)> checkoutPage;
  std::function<QWidget*(OrderHistoryLinks links, QWidget* parent)> orderHistoryPage;
  // The Profile tab's page around the shell's entries; unset: the entries on a plain page.
  std::function<QWidget*(ProfilePageParams params, std::function<void(const ProfileSections& sections, QWidget* page)> entries,
                         QWidget* parent)>
      profilePage;
  // The tools sub-page's content for the frame's width; unset: the page says it is not available.
  std::function<QWidget*(bool compact, const AppLocalizations& texts, QWidget* parent)> toolsContent;
  // The settings tab's services; unset: the tab says it is not available.
  std::function<SettingsPageParts()> settingsParts;
  // The dialogs of the settings tab's rows; a row whose dialog is unset cannot be tapped.
  SettingsDialogOpener openPortsDialog, openLanSharing, openCustomDns;
};

class RootShellView : public QWidget {
 public:
  static constexpr int kWideMinimum = 960;

  RootShellView(RootShell& shell, RootShellViewOptions options, QWidget* parent = nullptr);
  ~RootShellView() override;

  bool wide() const { return wide_; }
  // The home tab's screen while it is shown.
  HomeScreen* homeScreen() const { return homeScreen_; }
  // Redraws from the shell's state.
  void sync();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void rebuildBars();
  void rebuildContent();
  void updateSelection();
  QWidget* buildTopBar();
  QWidget* buildBottomBar();
  QWidget* buildTabPage(int tab, QWidget* parent);
  QWidget* buildHome(QWidget* parent);
  QWidget* buildSettings(QWidget* parent);
  HomeScreenInputs homeInputs();
  QWidget* buildSubPage(bool forceHeader, QWidget* parent);
  CheckoutPageLinks checkoutLinks() const;
  QWidget* buildSubscriptionTab(QWidget* parent);
  void addProfileEntries(const ProfileSections& sections, QWidget* page);
  QWidget* themeRow(QWidget* page);
  QString tabLabel(int tab) const;
  QString subPageTitle(SubPage page) const;
  std::string contentKey() const;
  void retire(QWidget* widget);

  RootShell& shell_;
  RootShellViewOptions options_;
  bool wide_ = true;
  bool barsBuiltWide_ = false;
  bool barsBuilt_ = false;
  bool barsCs_ = false;
  bool restylePending_ = false;
  std::string contentKey_;
  QVBoxLayout* layout_ = nullptr;
  QPointer<QWidget> topBar_, bottomBar_, content_;
  QPointer<QWidget> fade_;  // the veil of a running tab switch
  HomeBinding home_;
  QPointer<HomeScreen> homeScreen_;
};

}  // namespace kq
