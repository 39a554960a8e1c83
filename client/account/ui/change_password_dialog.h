#pragma once
// The signed-in user's password change in a modal dialog: the current password and the new one
// twice, each hidden until its eye is pressed. The fields are checked together only when the user
// submits; then the change is sent through the submit callback, and the dialog closes with the
// change's outcome, or stays open with the failure and its diagnostic code and the fields as they
// were. Closing the dialog in any other way gives no outcome, and does not stop a change already
// sent: it completes, unseen. UI thread only.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QtWidgets/QFrame>
#include <qcoro/qcorotask.h>

#include "client/account/change_password.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/async/observable.h"
#include "client/foundation/l10n/app_text_keys.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace kq {

class AppDialog;
using AuthTextController = ObservableValue<QString>;

// Sends the change with the current and the new password exactly as typed.
using ChangePasswordSubmit = std::function<QCoro::Task<AuthApi::PasswordChangeOutcome>(std::string currentPassword,
                                                                                       std::string newPassword)>;

class ChangePasswordDialog : public QFrame {
 public:
  static constexpr int kMinimumLength = 6;   // UTF-16 code units of the new password
  static constexpr int kNarrowScreen = 600;  // narrower windows give the dialog their full width
  static constexpr int kMaxWidth = 400;

  ChangePasswordDialog(AppDialog& dialog, ChangePasswordSubmit onSubmit);
  ~ChangePasswordDialog() override;

  // Checks the fields; when they pass, sends the change.
  void submit();
  bool submitting() const { return submitting_; }

 private:
  enum Field { currentField, newField, confirmField };

  QWidget* buildHeader();
  QWidget* buildErrorBox();
  QWidget* buildButtons();
  // Builds the field's text input anew, for its hidden flag.
  void buildField(Field field);
  bool validate();
  QCoro::Task<void> send(std::string currentPassword, std::string newPassword);
  void render();
  void fitFields();
  std::string text(TextKey key) const;

  AppDialog& dialog_;
  ChangePasswordSubmit onSubmit_;
  bool narrow_ = false;
  std::array<std::shared_ptr<AuthTextController>, 3> values_;
  std::array<bool, 3> hidden_{true, true, true};
  std::array<std::optional<std::string>, 3> messages_;
  bool submitting_ = false;
  std::optional<std::string> error_;
  std::array<QVBoxLayout*, 3> slots_{};
  std::array<QWidget*, 3> inputs_{};
  std::array<QLabel*, 3> messageLabels_{};
  QWidget* errorBox_ = nullptr;
  QLabel* errorText_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QPushButton* submitButton_ = nullptr;
  QWidget* spinner_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Opens the dialog over `context`: the outcome once the change went through, none when the dialog
// was closed otherwise.
QCoro::Task<std::optional<AuthApi::PasswordChangeOutcome>> showChangePasswordDialog(QWidget* context,
                                                                                    ChangePasswordSubmit onSubmit);

// The profile's password change: the dialog, then over `context` the success notice, with the
// warning when the old remembered password is still to be removed.
QCoro::Task<void> runPasswordChange(QWidget* context, ChangePasswordSubmit onSubmit, Clock& clock = Clock::system());

}  // namespace kq
