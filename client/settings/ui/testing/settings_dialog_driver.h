#pragma once
// The settings dialogs as a user meets them in the widget tests: opened over a shown window in a
// language, their parts found by their keys, typed into with key events and pressed, and the
// notice left on screen; the fixture that opens one over settings in a temporary preferences file,
// and the looks of the screenshots. Needs Qt Widgets.
#include <QtGui/QKeyEvent>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QTextEdit>
#include <QtWidgets/QWidget>
#include <gtest/gtest.h>

#include "client/foundation/ui/app_toast.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/feedback_toast.h"
#include "client/ui_kit/controls/motion_preference.h"
#include "client/settings/testing/temp_settings.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "tools/test_support/wait.h"
#include "tools/test_support/widget_tap.h"

namespace kq::test {

class SettingsDialogDriver {
 public:
  SettingsDialogDriver() {
    installFeedbackToasts();
    MotionPreference::instance().setReduced(true);
    window.resize(900, 900);
    setLanguage(&window, "en_US");
    window.show();
  }
  ~SettingsDialogDriver() {
    delete currentAppToast();
    for (AppDialog* open : window.findChildren<AppDialog*>()) open->done(QDialog::Rejected);
    MotionPreference::instance().setReduced(false);
    drainEvents();
  }
  SettingsDialogDriver(const SettingsDialogDriver&) = delete;
  SettingsDialogDriver& operator=(const SettingsDialogDriver&) = delete;

  // The dialog on screen, none when closed.
  AppDialog* dialog() const {
    for (AppDialog* d : window.findChildren<AppDialog*>())
      if (d->isVisible()) return d;
    return nullptr;
  }
  template <typename W = QWidget>
  W* keyed(const char* key) const {
    AppDialog* d = dialog();
    return d ? d->findChild<W*>(QString::fromLatin1(key)) : nullptr;
  }
  bool shown(const char* key) const {
    QWidget* w = keyed(key);
    return w && w->isVisibleTo(dialog());
  }
  QString text(const char* key) const {
    if (auto* label = keyed<QLabel>(key)) return label->text();
    if (auto* field = keyed<QLineEdit>(key)) return field->text();
    if (auto* area = keyed<QTextEdit>(key)) return area->toPlainText();
    return {};
  }
  // The error line of a field; empty while hidden.
  QString error(const char* field) const {
    const std::string key = std::string(field) + "_error";
    return shown(key.c_str()) ? text(key.c_str()) : QString();
  }
  bool enabled(const char* key) const {
    QWidget* w = keyed(key);
    return w && w->isEnabled();
  }
  // Empties the field with the keyboard (select all, delete), then types `typed`.
  void retype(const char* key, const QString& typed) {
    auto* input = keyed<QLineEdit>(key);
    ASSERT_NE(input, nullptr) << key;
    input->setFocus(Qt::OtherFocusReason);
    for (auto [k, modifiers] :
         {std::pair{Qt::Key_A, Qt::ControlModifier}, std::pair{Qt::Key_Backspace, Qt::NoModifier}}) {
      QKeyEvent press(QEvent::KeyPress, k, modifiers);
      QApplication::sendEvent(input, &press);
    }
    typeText(input, typed);
    drainEvents();
  }
  void tap(const char* key) {
    QWidget* w = keyed(key);
    ASSERT_NE(w, nullptr) << key;
    ASSERT_TRUE(w->isEnabled()) << key;
    tapWidget(w);
    drainEvents();
  }
  // The notice on screen; empty when none.
  static QString toast() {
    auto* notice = dynamic_cast<FeedbackToast*>(currentAppToast());
    return notice ? notice->message() : QString();
  }
  static void clearToast() {
    delete currentAppToast();
    drainEvents();
  }
  void screenshot(const QString& name) {
    ASSERT_NE(dialog(), nullptr) << name.toStdString();
    saveScreenshot(dialog(), name);
  }

  QWidget window;
};

// The light, dark and Arabic looks of the screenshots.
struct ScreenshotLook {
  const char* name;
  bool light;
  const char* language;
};
inline constexpr ScreenshotLook kScreenshotLooks[] = {
    {"light", true, "en_US"}, {"dark", false, "en_US"}, {"arabic", true, "ar_EG"}};

// A dialog flow giving `Result`, opened over the driver's window in the light theme.
template <typename Result>
class SettingsDialogTest : public testing::Test {
 protected:
  SettingsDialogTest() { applyBuiltInTheme(true); }

  // Runs the flow up to its dialog, whose surface is `surfaceKey`.
  void start(QCoro::Task<Result> task, const char* surfaceKey) {
    flow.emplace(std::move(task));
    drainEvents();
    ASSERT_NE(d.keyed(surfaceKey), nullptr) << surfaceKey;
  }
  Result finish() { return test::waitFor(std::move(*flow)); }
  void lookLike(const ScreenshotLook& look) {
    applyBuiltInTheme(look.light);
    setLanguage(&d.window, look.language);
  }

  TempSettings s;
  SettingsDialogDriver d;
  std::optional<QCoro::Task<Result>> flow;
};

}  // namespace kq::test
