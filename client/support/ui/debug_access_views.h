#pragma once
// What the tools page shows of a debug-log session: the 2FA dialog that the hidden gesture opens,
// the banner with its Disable button, and the client-logs card. Each draws a `DebugAccess` and
// refreshes when told; none keeps state of its own beyond its widgets.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>
#include <qcoro/qcorotask.h>

#include "client/support/debug_access.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace kq {

class AppDialog;

// The dialog's content: the code field (digits only, at most 6), the error under it, Cancel and
// Verify; while a check runs both are disabled and Verify gives way to a progress indicator.
class TwoFactorDialogContent : public QWidget {
 public:
  // Closes the dialog with true once a code earned a grant, kept in `verdict`.
  TwoFactorDialogContent(AppDialog& dialog, DebugAccess& access, std::shared_ptr<DebugAccess::Verdict> verdict);
  ~TwoFactorDialogContent() override;

  void setBusy(bool busy);
  void setError(const std::string& error);
  void submit();

 private:
  AppDialog& dialog_;
  DebugAccess& access_;
  std::shared_ptr<DebugAccess::Verdict> verdict_;
  QLineEdit* field_ = nullptr;
  QLabel* error_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* verify_ = nullptr;
  QProgressBar* busyIndicator_ = nullptr;
  bool busy_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The 2FA dialog over `page`; with a grant the session is turned on and a success snack bar shows,
// a failure shows with its diagnostic line.
QCoro::Task<void> openTwoFactorDialog(QWidget* page, DebugAccess& access);

// "Debug mode enabled" with the Disable button.
QWidget* buildDebugBanner(DebugAccess& access, QWidget* parent);

// The client-logs card: copy, refresh, the file line, clear, and the text in a scrolling box.
class ClientLogsCard : public QWidget {
 public:
  ClientLogsCard(DebugAccess& access, QWidget* parent = nullptr);
  // Draws the access's current text, path and loading state.
  void refresh();

 private:
  DebugAccess& access_;
  QToolButton* copy_ = nullptr;
  QPushButton* reload_ = nullptr;
  QLabel* fileLine_ = nullptr;
  QPushButton* clear_ = nullptr;
  QPlainTextEdit* text_ = nullptr;
};

// The native core's debug crash triggers, each of which ends the process; `available` tells whether
// the loaded core exports all three (only test builds of the core do).
struct DebugCrashTriggers {
  std::function<bool()> available;
  std::function<void()> panic;
  std::function<void()> segfault;
  std::function<void()> divzero;
};

// "Crash capture tests (QA only)": one button per trigger, each asking for confirmation first.
class CrashTestsCard : public QWidget {
 public:
  CrashTestsCard(DebugAccess& access, DebugCrashTriggers triggers, QWidget* parent = nullptr);
  // Shown while a session is on and the core has the triggers.
  void refresh();

 private:
  DebugAccess& access_;
  DebugCrashTriggers triggers_;
};

// The confirmation of a crash trigger over `page`; only a confirmed one logs and runs `action`.
QCoro::Task<void> confirmCrashTrigger(QWidget* page, bool chinese, std::string name, std::function<void()> action);

}  // namespace kq
