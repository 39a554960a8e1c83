#pragma once
// The building blocks of the sign-in screen: a labelled text field, the login/register tab
// buttons, the submit button with its busy state, the error notice with a copy action for the
// diagnostic code, and the three field groups (login password, password reset, registration).
// The blocks hold no state of their own: the sign-in screen owns every value (the text
// controllers included) and every action, and builds them anew whenever something changes.
#include <functional>
#include <memory>
#include <optional>

#include <QtCore/QStringList>
#include <QtWidgets/QFrame>

#include "client/foundation/async/observable.h"
#include "client/ui_kit/theme/colors.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace kq {

class AppTextInput;

// A field's text, owned by the sign-in screen so that it outlives the blocks built on it.
using AuthTextController = ObservableValue<QString>;

// The icons the blocks draw, as vectors in any colour.
enum class AuthIcon { none, person, email, lock, code, invite, info, danger, copy, forward, shown, hidden };
QPixmap authIconPixmap(AuthIcon icon, const QColor& color, int size, qreal devicePixelRatio, bool mirrored = false);
// The icon as a transparent label of `size` pixels, turned round in a right-to-left parent.
QLabel* authIconLabel(QWidget* parent, AuthIcon icon, Color color, int size);

class AuthTextField : public QFrame {
 public:
  enum class KeyboardAction { next, done };
  struct Options {
    std::shared_ptr<AuthTextController> controller;
    QString label;
    AuthIcon leadingIcon = AuthIcon::none;
    bool obscured = false;
    Qt::InputMethodHints keyboardType = Qt::ImhNone;
    QStringList autofillHints;
    KeyboardAction keyboardAction = KeyboardAction::next;
    QWidget* trailing = nullptr;  // taken over by the field
    QString key;                  // the field's objectName
    std::function<void()> onDone;  // Return with the done action
  };

  explicit AuthTextField(Options options, QWidget* parent = nullptr);

  QLineEdit* input() const;
  // The label floats above the text while the field has focus or text.
  bool labelFloating() const;
  QStringList autofillHints() const { return autofillHints_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void updateLabel();

  std::shared_ptr<AuthTextController> controller_;
  Subscription follow_;
  QString labelText_;
  QStringList autofillHints_;
  AppTextInput* input_;
  QLabel* label_;
};

class AuthTabButton : public QWidget {
 public:
  AuthTabButton(const QString& label, bool selected, std::function<void()> onTap, QWidget* parent = nullptr);
  bool selected() const { return selected_; }

 private:
  bool selected_;
};

class AuthSubmitButton : public QWidget {
 public:
  AuthSubmitButton(const QString& label, bool busy, std::function<void()> onPressed, QWidget* parent = nullptr);
  bool isActive() const { return enabled_; }
  // The surface's colour: the brand's while an action is given, grey without one.
  QColor surfaceColor() const { return surface_; }

 private:
  bool enabled_;
  QColor surface_;
};

class AuthErrorNotice : public QWidget {
 public:
  AuthErrorNotice(const QString& message, std::optional<QString> diagnosticCode, const QString& copyLabel,
                  std::function<void()> onCopy, QWidget* parent = nullptr);
};

class LoginPasswordFields : public QWidget {
 public:
  struct Options {
    std::shared_ptr<AuthTextController> password;
    bool passwordVisible = false;
    std::function<void(bool)> onToggleVisible;
    bool remember = false;
    std::function<void(bool)> onRememberChanged;
    bool showForgotPassword = false;
    std::function<void()> onForgot;
    std::function<void()> onDone;
  };
  explicit LoginPasswordFields(Options options, QWidget* parent = nullptr);
};

class ResetPasswordFields : public QWidget {
 public:
  struct Options {
    std::shared_ptr<AuthTextController> code, newPassword;
    bool shown = false;
    bool sending = false;
    int countdown = 0;  // whole seconds
    std::function<void()> onSendCode;
    bool newPasswordVisible = false;
    std::function<void(bool)> onToggleVisible;
  };
  explicit ResetPasswordFields(Options options, QWidget* parent = nullptr);
};

class RegisterFields : public QWidget {
 public:
  struct Options {
    std::shared_ptr<AuthTextController> invite, code, password;
    bool showInviteField = false;
    bool showCodeField = false;
    bool showNote = false;
    bool registrationClosed = false;
    QString closedMessage;
    bool sending = false;
    int countdown = 0;
    std::function<void()> onSendCode;
    bool passwordVisible = false;
    std::function<void(bool)> onToggleVisible;
  };
  explicit RegisterFields(Options options, QWidget* parent = nullptr);
};

// The eye at the end of a password field, showing whether the text is visible; a press asks for
// the opposite.
QToolButton* passwordVisibilityToggle(QWidget* parent, bool visible, const std::function<void(bool)>& onToggle);

// The send-code button's text and state: the sending text while sending, "59s" during a
// countdown, else the send-code text; enabled only when neither.
struct SendCodeState {
  QString text;
  bool enabled;
};
SendCodeState sendCodeState(bool sending, int countdown, const QString& sendingText, const QString& sendCodeText);

}  // namespace kq
