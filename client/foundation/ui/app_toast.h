#pragma once
// The on-screen notices every screen uses: a transient toast over the current window carrying the
// message (with its diagnostic line for errors) and, when the text names a support reference, a
// copy action. At most one toast is shown; an identical one (same type and text) is dropped while
// the first is visible, any other replaces it.
#include <QtWidgets/QFrame>

#include <chrono>
#include <string>

#include "client/foundation/async/clock.h"

class QLabel;
class QPushButton;

namespace kq {

enum class NoticeType { success, error, warning, info };

class AppToast : public QFrame {
 public:
  AppToast(QWidget* host, const QString& text, NoticeType type, Clock& clock);
  NoticeType type() const { return type_; }
  QString text() const;
  // Errors and warnings stay 6 s, success and info 4 s.
  static std::chrono::milliseconds duration(NoticeType type);
  void dismiss();

 private:
  NoticeType type_;
  QLabel* label_;
  QPushButton* copy_ = nullptr;
  TimerHandle timer_;
};

// Shows a notice over the window of `context`; nothing when the context is gone.
void showAppToast(QWidget* context, const std::string& text, NoticeType type, Clock& clock = Clock::system());
// An error notice whose message gets its diagnostic line unless it already carries one.
void showErrorWithDiagnosticCode(QWidget* context, const std::string& message, Clock& clock = Clock::system());
// The toast on screen, if any.
AppToast* currentAppToast();

// Whether the widget's locale is Chinese, and the text chooser on top of it.
bool isChineseUi(const QWidget* context);
std::string_view pickZhOrEn(const QWidget* context, std::string_view zh, std::string_view en);
// "ui-snackbar", followed by the window's route name (its "kqRoute" property) when that is a
// plain page path other than "/".
std::string snackbarDiagSource(const QWidget* context);

}  // namespace kq
