#pragma once
// The sign-in screen's form as a user meets it, for the walks and probes linked into a test copy of
// the application library: the e-mail and password inputs and the surface that takes the submit
// press, once the form has settled (the airport's branding and a remembered account rebuild it as
// they arrive) and takes input. Needs Qt Widgets.
#include <optional>
#include <string>

#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QWidget>

namespace kq::test {

struct SignInForm {
  QLineEdit* email = nullptr;
  QLineEdit* password = nullptr;
  QWidget* submit = nullptr;
};

inline QWidget* visibleChild(QWidget* parent, const QString& name) {
  for (QWidget* w : parent->findChildren<QWidget*>(name))
    if (w->isVisible()) return w;
  return nullptr;
}

// The first visible widget named `name` in any shown window.
inline QWidget* visibleAnywhere(const QString& name) {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (!top->isVisible()) continue;
    if (QWidget* w = visibleChild(top, name)) return w;
  }
  return nullptr;
}

// The form of `screen` (the "auth_screen") while it takes input: on an exposed window, in its
// sign-in mode, and the submit button not busy (it then shows progress and takes no press).
inline std::optional<SignInForm> signInFormOf(QWidget* screen) {
  QWidget* email = visibleChild(screen, QStringLiteral("auth_email_field"));
  QWidget* password = visibleChild(screen, QStringLiteral("auth_login_password_fields"));
  SignInForm form;
  form.email = email ? qobject_cast<QLineEdit*>(visibleChild(email, QStringLiteral("auth_field_input"))) : nullptr;
  form.password =
      password ? qobject_cast<QLineEdit*>(visibleChild(password, QStringLiteral("auth_field_input"))) : nullptr;
  form.submit = visibleChild(screen, QStringLiteral("auth_submit_pressable"));
  const QWindow* window = screen->window()->windowHandle();
  if (!form.email || !form.password || !form.submit || !visibleChild(screen, QStringLiteral("auth_submit_label")) ||
      !window || !window->isExposed())
    return std::nullopt;
  return form;
}

inline std::string globalCentreOf(const QWidget* w) {
  const QPoint at = w->mapToGlobal(w->rect().center());
  return std::to_string(at.x()) + ',' + std::to_string(at.y());
}

// Where the form's parts are on screen, in global pixels: "email=x,y password=x,y submit=x,y".
inline std::string placementOf(const SignInForm& form) {
  return "email=" + globalCentreOf(form.email) + " password=" + globalCentreOf(form.password) +
         " submit=" + globalCentreOf(form.submit);
}

// Polled once a tick: a placement text once it has not changed for `steadyPolls` polls in a row
// (a screen still laying out or animating moves its parts between polls).
class SteadyPlacement {
 public:
  explicit SteadyPlacement(int steadyPolls) : steadyPolls_(steadyPolls) {}

  std::optional<std::string> poll(const std::string& placement) {
    steady_ = placement == last_ ? steady_ + 1 : 0;
    last_ = placement;
    if (steady_ < steadyPolls_) return std::nullopt;
    return placement;
  }

 private:
  int steadyPolls_;
  int steady_ = 0;
  std::string last_;
};

// Polled once a tick: the form, once where its parts are has not changed for `steadyPolls` polls.
class SettledSignInForm {
 public:
  explicit SettledSignInForm(int steadyPolls) : placement_(steadyPolls) {}

  std::optional<SignInForm> poll(QWidget* screen) {
    const std::optional<SignInForm> form = signInFormOf(screen);
    if (!placement_.poll(form ? placementOf(*form) : std::string()) || !form) return std::nullopt;
    return form;
  }

 private:
  SteadyPlacement placement_;
};

}  // namespace kq::test
