#pragma once
// The password change dialog as a user meets it in the widget tests: opened over a shown window
// through the profile's flow, its parts found by their element keys, typed into and pressed, and
// the notice the flow leaves. Needs Qt Widgets.
#include <string>
#include <vector>

#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QWidget>
#include <gtest/gtest.h>

#include "client/account/ui/change_password_dialog.h"
#include "client/foundation/ui/app_toast.h"
#include "client/ui_kit/controls/feedback_toast.h"
#include "client/ui_kit/controls/motion_preference.h"
#include "client/ui_kit/screens/auth_form_blocks.h"
#include "tools/test_support/wait.h"
#include "tools/test_support/widget_tap.h"

namespace kq::test {

class ChangePasswordDialogDriver {
 public:
  static constexpr const char* kFields[] = {"change_password_current", "change_password_new",
                                            "change_password_confirm"};

  explicit ChangePasswordDialogDriver(QWidget& window) : window_(window) {
    installFeedbackToasts();
    MotionPreference::instance().setReduced(true);
    window_.resize(900, 700);
    window_.show();
  }
  ~ChangePasswordDialogDriver() {
    delete currentAppToast();
    if (QWidget* left = surface()) left->window()->deleteLater();
    MotionPreference::instance().setReduced(false);
    drainEvents();
  }
  ChangePasswordDialogDriver(const ChangePasswordDialogDriver&) = delete;
  ChangePasswordDialogDriver& operator=(const ChangePasswordDialogDriver&) = delete;

  // The profile's flow over the window, in the window's language.
  QCoro::Task<void> open(ChangePasswordSubmit submit) {
    QCoro::Task<void> running = runPasswordChange(&window_, std::move(submit));
    drainEvents();
    return running;
  }
  QWidget* surface() const { return window_.findChild<QWidget*>(QStringLiteral("change_password_dialog_surface")); }
  template <typename W = QWidget>
  W* keyed(const QString& key) const {
    QWidget* s = surface();
    return s ? s->findChild<W*>(key) : nullptr;
  }
  QLineEdit* input(int field) const {
    auto* f = keyed<AuthTextField>(QString::fromLatin1(kFields[field]) + QStringLiteral("_field"));
    return f ? f->input() : nullptr;
  }
  // Types the three texts into the empty fields.
  void fill(const QString& current, const QString& next, const QString& confirmation) {
    const QString texts[] = {current, next, confirmation};
    for (int field = 0; field < 3; ++field) {
      ASSERT_NE(input(field), nullptr) << kFields[field];
      typeText(input(field), texts[field]);
    }
  }
  // The messages under the three fields; empty where none shows.
  std::vector<QString> messages() const {
    std::vector<QString> shown;
    for (const char* field : kFields) {
      auto* label = keyed<QLabel>(QString::fromLatin1(field) + QStringLiteral("_message"));
      shown.push_back(label && label->isVisible() ? label->text() : QString());
    }
    return shown;
  }
  // The error box's text; empty while it is hidden.
  QString errorText() const {
    QWidget* box = keyed(QStringLiteral("change_password_error"));
    return box && box->isVisible() ? keyed<QLabel>(QStringLiteral("change_password_error_text"))->text() : QString();
  }
  void tap(const char* key) {
    QWidget* w = keyed(QString::fromLatin1(key));
    ASSERT_NE(w, nullptr) << key;
    tapWidget(w);
    drainEvents();
  }
  // The notice on screen; empty when none.
  static QString toast() {
    auto* shown = dynamic_cast<FeedbackToast*>(currentAppToast());
    return shown ? shown->message() : QString();
  }

 private:
  QWidget& window_;
};

}  // namespace kq::test
