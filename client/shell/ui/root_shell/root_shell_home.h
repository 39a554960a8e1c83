#pragma once
// The root shell on screen over the process-wide services, shown once the start-up prerequisites
// have settled (the boot splash until then).
#include <QtWidgets/QWidget>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/shared_task.h"
#include "client/shell/root_shell/root_shell.h"
#include "client/shell/ui/root_shell/root_shell_view.h"

class QStackedLayout;

namespace kq {

class RootShellLifecycle;

// The desktop's link opener: the toolkit's launcher (xdg-open or the portal) for both modes.
class QtUrlLauncher : public UrlLauncher {
 public:
  QCoro::Task<bool> openExternal(std::string url) override;
  QCoro::Task<bool> openDefault(std::string url) override;
};

// The shell's parts over what the application has wired so far; the rest says "not available".
// Toasts are shown over `toastContext`.
RootShellParts productionRootShellParts(QWidget* toastContext);

// The account's subscription summary as the profile page keeps it ("plan_id", "expires", "upload",
// "download", "total", "email", "plan"), read through the shell's one reader of those figures.
QCoro::Task<nlohmann::ordered_json> fetchSubscriptionSummaryJson();

class RootShellHome : public QWidget {
 public:
  // The shell is made by `makeParts` once the prerequisites have settled (either way).
  RootShellHome(SharedTask<void> prerequisites, std::function<RootShellParts(QWidget* self)> makeParts,
                RootShellViewOptions options, QWidget* parent = nullptr);
  ~RootShellHome() override;

  RootShell* shell() const { return shell_.get(); }
  RootShellView* view() const { return view_; }

 private:
  void showShell();
  QCoro::Task<void> showUpdate(UpdateCheckResult result, UpdateService* updates);

  std::function<RootShellParts(QWidget*)> makeParts_;
  RootShellViewOptions options_;
  QStackedLayout* stack_ = nullptr;
  QWidget* splash_ = nullptr;
  std::unique_ptr<RootShell> shell_;
  std::unique_ptr<RootShellLifecycle> lifecycle_;  // the return-to-front refresh of the shown shell
  RootShellView* view_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kq
