/*
 * Drives the theme dialog end to end: real widgets found by object name, and a real settings
 * service over a preferences file in a temporary folder. Each test goes through open(), which
 * starts openPersonalThemeEditor and keeps its task, then types or clicks, and leaves through
 * finish(), which presses a closing button and takes the finished task. Stored colours are then
 * checked through the service, not through the widgets. A window left over from one open() is
 * replaced by the next, so a test may open the editor several times over the same settings.
 */
#include "client/shell/ui/screens/personal_theme_editor_dialog.h"

#include <gtest/gtest.h>

#include <QtGui/QKeyEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSlider>
#include <QtWidgets/QToolButton>

#include "client/foundation/platform/atomic_file.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/foundation/ui/app_toast.h"
#include "client/settings/settings_service.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

class PersonalThemeEditorTest : public ::testing::Test {
 protected:
  // The service gets a callable and not the store itself, so it can be built first; the file is
  // loaded before init() runs.
  PersonalThemeEditorTest() : prefs(dir.file("shared_preferences.json")), settings(store()) {
    prefs.load();
    test::waitFor(settings.init());
  }
  SettingsService::StoreProvider store() {
    return [this]() -> PreferencesStore& { return prefs; };
  }
  // The task starts running inside emplace(), so the window has its language, size and visibility
  // before that. Draining the events afterwards lets the dialog come up before the test looks for
  // its fields.
  void open(const char* language = "en") {
    window = std::make_unique<QWidget>();
    test::setLanguage(window.get(), language);
    window->resize(900, 1000);
    window->show();
    shown.emplace(openPersonalThemeEditor(window.get(), settings));
    test::drainEvents();
  }
  // The window goes while the settings and preferences still exist, and the events its destruction
  // leaves behind are run before the members are destroyed.
  void TearDown() override {
    window.reset();
    test::drainEvents();
  }
  // Searches the first visible dialog under the window, so one that is closed but not yet deleted
  // cannot answer for the open one. Null when no dialog is visible or it has no such child.
  template <typename T = QWidget>
  T* keyed(const QString& key) const {
    for (AppDialog* d : window->findChildren<AppDialog*>())
      if (d->isVisible()) return d->findChild<T*>(key);
    return nullptr;
  }
  // Sends one key press per character, so the editor sees each partial text on the way ("#", "#a",
  // "#ab" and so on), as with a real keyboard. The key code is 0 because QLineEdit inserts the
  // event's text. A failed ASSERT here leaves this helper, not the test that called it.
  void typeInto(const QString& key, const QString& text) {
    auto* input = keyed<QLineEdit>(key);
    ASSERT_NE(input, nullptr) << key.toStdString();
    input->setFocus();
    input->selectAll();  // typing replaces the colour shown
    for (QChar c : text) {
      QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
      QApplication::sendEvent(input, &press);
    }
  }
  void finish(const char* key) {
    auto* button = keyed<QPushButton>(QString::fromLatin1(key));
    ASSERT_NE(button, nullptr) << key;
    button->click();
    test::drainEvents();
    // Checked before the wait, so a dialog that stayed open fails here instead of leaving
    // waitFor() on a task nothing will complete. The task is then moved out: one finish() for each
    // open().
    ASSERT_TRUE(shown->isReady());
    test::waitFor(std::move(*shown));
  }

  // The order matters: prefs takes its path from dir and settings reads through prefs, so each is
  // built after what it uses and destroyed before it.
  test::TempDir dir;
  PreferencesStore prefs;
  SettingsService settings;
  std::unique_ptr<QWidget> window;
  std::optional<QCoro::Task<void>> shown;
};

TEST_F(PersonalThemeEditorTest, ATypedColourIsStoredAndReadBack) {
  open();
  typeInto(QStringLiteral("personal_theme_color_input_lightNavigation"), QStringLiteral("#abcdef"));
  EXPECT_EQ(keyed<QLineEdit>(QStringLiteral("personal_theme_color_input_lightNavigation"))->text(),
            QStringLiteral("#ABCDEF"));
  EXPECT_TRUE(keyed(QStringLiteral("personal_theme_color_reset_lightNavigation"))->isEnabled());
  finish("personal_theme_color_apply");

  // The whole set is compared, so a slot that changed along with lightNavigation would fail the
  // test too.
  PersonalThemeColors expected;
  expected[PersonalThemeColorSlot::lightNavigation] = "#ABCDEF";
  EXPECT_EQ(settings.personalThemeColors(), expected);
  // Another service over the same file reads it back.
  prefs.reload();
  SettingsService again(store());
  test::waitFor(again.init());
  EXPECT_EQ(again.personalThemeColors(), expected);

  // Opened again, the stored override is shown as one, and Reset all clears it.
  open();
  EXPECT_EQ(keyed<QLineEdit>(QStringLiteral("personal_theme_color_input_lightNavigation"))->text(),
            QStringLiteral("#ABCDEF"));
  finish("personal_theme_color_reset_all");
  EXPECT_FALSE(settings.personalThemeColors().anySet());
}

TEST_F(PersonalThemeEditorTest, AnUnreadableBackgroundHoldsApplyAndACancelStoresNothing) {
  open();
  typeInto(QStringLiteral("personal_theme_color_input_darkBackground"), QStringLiteral("#FFFFFF"));
  auto* apply = keyed<QPushButton>(QStringLiteral("personal_theme_color_apply"));
  EXPECT_FALSE(apply->isEnabled());
  // The row holds several labels, so the message is found by its text. isHidden() asks about the
  // label's own flag, whatever the state of its parents.
  bool shownError = false;
  for (QLabel* l : keyed(QStringLiteral("personal_theme_color_darkBackground"))->findChildren<QLabel*>())
    shownError |= l->text() == QStringLiteral("Not enough text contrast") && !l->isHidden();
  EXPECT_TRUE(shownError);
  // The sliders edit the slot just typed into, and show the colour it kept: the airport's #0B0D11.
  auto* red = keyed<QSlider>(QStringLiteral("personal_theme_color_slider_R"));
  // 0x0B is the red part of #0B0D11; 0xFF here would mean that the refused white had reached the
  // slot.
  EXPECT_EQ(red->value(), 0x0B);
  keyed<QToolButton>(QStringLiteral("personal_theme_color_reset_darkBackground"))->click();
  EXPECT_TRUE(apply->isEnabled());
  finish("personal_theme_color_cancel");
  EXPECT_FALSE(settings.personalThemeColors().anySet());
}

TEST_F(PersonalThemeEditorTest, AFailedSaveSaysSoWithItsCodeAndKeepsTheStoredColours) {
  for (const char* language : {"en", "zh"}) {
    SCOPED_TRACE(language);
    open(language);
    typeInto(QStringLiteral("personal_theme_color_input_primary"), QStringLiteral("#123456"));
    int writes = 0;  // the save's own write fails; the rollback's goes through
    // The hook holds a reference to this pass's counter, so it must be cleared before the pass
    // ends. An ASSERT that fails inside finish() returns only from finish(), so the clearing below
    // still runs.
    detail::setAtomicWriteHookForTesting([&writes](const std::filesystem::path&) {
      if (writes++ == 0) throw std::runtime_error("disk full");
    });
    finish("personal_theme_color_apply");
    detail::setAtomicWriteHookForTesting({});
    EXPECT_FALSE(settings.personalThemeColors().anySet());
    QWidget* notice = currentAppToast();
    ASSERT_NE(notice, nullptr);
    const QString text = notice->findChild<QLabel*>(QStringLiteral("app_notice_snackbar_text"))->text();
    // Compared as std::string, since two char pointers would compare addresses.
    const bool zh = language == std::string("zh");
    EXPECT_TRUE(text.startsWith(QString::fromUtf8(zh ? "配色保存失败，请重试" : "Could not save colors. Try again.")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QString::fromUtf8(zh ? "诊断码" : "Diagnostic code"))) << text.toStdString();
    // Removed by hand so that the next language does not find this pass's toast.
    delete notice;
  }
}

TEST_F(PersonalThemeEditorTest, Screenshots) {
  const struct {
    bool light;
    const char* language;
    const char* shot;
  } passes[] = {{true, "en", "personal_theme_editor_light"},
                {false, "zh", "personal_theme_editor_dark_chinese"},
                {true, "ar", "personal_theme_editor_arabic"}};
  for (const auto& p : passes) {
    test::applyBuiltInTheme(p.light);
    open(p.language);
    // Five digits are one short of a full colour, so the picture includes a row with unfinished
    // text. The primary colour is typed last, which leaves the sliders on that slot.
    typeInto(QStringLiteral("personal_theme_color_input_darkBackground"), QStringLiteral("#FFFFF"));
    typeInto(QStringLiteral("personal_theme_color_input_primary"), QStringLiteral("#E0457B"));
    auto* editor = keyed(QStringLiteral("personal_theme_color_editor"));
    ASSERT_NE(editor, nullptr);
    test::saveScreenshot(editor, QString::fromLatin1(p.shot));
    // Cancelled, so no pass hands its colours to the next.
    finish("personal_theme_color_cancel");
  }
}

}  // namespace
}  // namespace kq
