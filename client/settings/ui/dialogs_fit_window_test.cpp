// The settings dialogs and the colour editor over windows of the sizes people use, offscreen: the
// dialog stands inside the window with every button on it (a long body scrolls, the closing row
// stays in view), and Escape closes it without storing anything.
#include <functional>

#include <gtest/gtest.h>

#include <QtGui/QKeyEvent>
#include <QtGui/QRegion>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>

#include "client/settings/settings_service.h"
#include "client/settings/testing/memory_creds_storage.h"
#include "client/settings/ui/custom_dns_dialog.h"
#include "client/settings/ui/lan_sharing_dialog.h"
#include "client/settings/ui/local_proxy_ports_dialog.h"
#include "client/settings/ui/testing/settings_dialog_driver.h"
#include "client/shell/ui/screens/personal_theme_editor_dialog.h"

namespace kq {
namespace {

// Drops the yes or no answer, so that these dialogs and the colour editor, whose task has no
// result, fit the same function type in the table.
QCoro::Task<void> answered(QCoro::Task<bool> dialog) { (void)co_await std::move(dialog); }

// Global coordinates let widgets with different parents, and the dialog and the window, be
// compared directly.
QRect globalRect(const QWidget* widget) { return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()); }

class DialogsFitWindowTest : public test::SettingsDialogTest<void> {
 protected:
  // Escape where the keyboard focus is, as a user presses it.
  void pressEscape() {
    QWidget* target = QApplication::focusWidget();
    // The focus may be nowhere or in another window; the key then goes to the dialog itself, so
    // that it cannot land in the page behind.
    if (!target || target->window() != d.dialog()) target = d.dialog();
    for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
      QKeyEvent key(type, Qt::Key_Escape, Qt::NoModifier);
      QApplication::sendEvent(target, &key);
    }
    // Lets work queued by the key press finish before the caller looks at the dialog.
    test::drainEvents();
  }

  test::MemoryCredsStorage creds;
};

TEST_F(DialogsFitWindowTest, EveryButtonLiesInsideTheWindowAndEscapeCloses) {
  struct Dialog {
    const char* name;
    const char* surface;
    std::function<QCoro::Task<void>(QWidget*, SettingsService&)> open;
    std::function<void(test::SettingsDialogDriver&)> prepare;  // what the user does before looking
    std::vector<const char*> closingRow;
  };
  const Dialog dialogs[] = {
      {"ports", "local_proxy_ports_dialog",
       [](QWidget* w, SettingsService& s) { return answered(showLocalProxyPortsDialog(w, s)); }, {},
       {"local_proxy_ports_cancel", "local_proxy_ports_save"}},
      {"LAN exposure switched on", "lan_sharing_dialog",
       [this](QWidget* w, SettingsService& s) {
         // The services set here replace the defaults, so the test needs neither the running core,
         // the platform's credential storage nor a real address lookup.
         LanSharingServices services;
         services.credentials = &creds;
         services.isConnected = [] { return false; };
         services.lookUpAddress = []() -> QCoro::Task<std::optional<std::string>> {
           co_return std::optional<std::string>("192.168.31.20");
         };
         return answered(showLanSharingDialog(w, s, std::move(services)));
       },
       [](test::SettingsDialogDriver& driver) {
         driver.tap("lan_sharing_switch");
         // A failing ASSERT leaves just this lambda; the checks in the loop below still run.
         ASSERT_TRUE(driver.shown("lan_sharing_details"));
       },
       {"lan_sharing_cancel", "lan_sharing_save"}},
      {"DNS", "custom_dns_dialog",
       [](QWidget* w, SettingsService& s) { return answered(showCustomDnsDialog(w, s)); }, {},
       {"custom_dns_cancel", "custom_dns_save"}},
      {"colour editor", "personal_theme_color_editor",
       [](QWidget* w, SettingsService& s) { return openPersonalThemeEditor(w, s); }, {},
       {"personal_theme_color_reset_all", "personal_theme_color_cancel", "personal_theme_color_apply"}},
  };
  // Neither window starts at the screen's origin, so a mix-up of local and global coordinates
  // would make the checks fail.
  const QRect windows[] = {{40, 60, 1000, 720}, {20, 30, 800, 600}};
  for (const QRect& placed : windows) {
    for (const Dialog& dialog : dialogs) {
      SCOPED_TRACE(std::string(dialog.name) + " over " + std::to_string(placed.width()) + " x " +
                   std::to_string(placed.height()));
      d.window.setGeometry(placed);
      test::drainEvents();
      const QRect window = globalRect(&d.window);
      start(dialog.open(&d.window, s.settings), dialog.surface);
      if (dialog.prepare) dialog.prepare(d);
      test::drainEvents();
      ASSERT_NE(d.dialog(), nullptr);

      // frameGeometry() includes the window frame, so a title bar sticking out would count too.
      EXPECT_TRUE(window.contains(d.dialog()->frameGeometry()))
          << "dialog " << d.dialog()->width() << " x " << d.dialog()->height();
      for (const QAbstractButton* button : d.dialog()->findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(d.dialog())) continue;
        // What a body that scrolls leaves of the button in view.
        const QRect seen = button->visibleRegion().boundingRect().translated(button->mapToGlobal(QPoint(0, 0)));
        // A button scrolled wholly out of view has an empty region, which is fine in the body. A
        // partly visible one is judged by the part that shows.
        EXPECT_TRUE(seen.isEmpty() || window.contains(seen)) << button->objectName().toStdString();
      }
      for (const char* key : dialog.closingRow) {
        const auto* button = d.keyed<QAbstractButton>(key);
        ASSERT_NE(button, nullptr) << key;
        // Stricter than the check above: the visible region must equal the full rectangle, so a
        // closing button cut by even one pixel fails.
        EXPECT_EQ(button->visibleRegion(), QRegion(button->rect())) << key << " is not wholly in view";
        EXPECT_TRUE(window.contains(globalRect(button))) << key;
      }

      pressEscape();
      EXPECT_EQ(d.dialog(), nullptr) << "Escape leaves the dialog open";
      // If Escape did not work, the dialog is closed here, so that the remaining dialogs are still
      // tested.
      if (d.dialog()) d.dialog()->done(QDialog::Rejected);
      finish();
    }
  }
  // After eight rounds, four dialogs over two windows, these settings still have the values they
  // started with.
  EXPECT_EQ(s.settings.customDnsServers(), std::vector<std::string>{});
  EXPECT_FALSE(s.settings.lanProxyEnabled()) << "a dialog closed with Escape stores nothing";
  EXPECT_EQ(s.settings.personalThemeColors(), PersonalThemeColors{});
}

}  // namespace
}  // namespace kq
