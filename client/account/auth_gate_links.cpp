// The gate's quick-login links: single-flight handling, the dialogs' answers, the guards after
// every wait. Link texts carry tokens and session ids: none of them reaches a debug line, a
// breadcrumb or an error text.
#include <exception>

#include "client/account/auth_gate.h"
#include "client/account/quick_login_link.h"
#include "client/account/quick_login_link_handler.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"

namespace kq {
namespace {

constexpr char kBusy[] = "已有登录确认正在处理中，请先处理当前弹窗";

}  // namespace

// Builds the handler on first use and keeps it for later links. The StateError raised without a
// factory surfaces through the catch in handleQuickLoginLink.
QuickLoginLinkHandler& AuthGate::linkHandler() {
  if (!linkHandler_) {
    if (!linkParts_.makeHandler) throw StateError("quick login unavailable");
    linkHandler_ = linkParts_.makeHandler();
  }
  return *linkHandler_;
}

void AuthGate::onQuickLoginLink(std::string text) {
  if (!loading_ && !issue_) {
    spawnDetached(handleQuickLoginLink(std::move(text)), "quick login link");
    return;
  }
  // While a check runs or an issue is shown, the link is parked. There is one slot, so a newer
  // link replaces the one waiting.
  pendingConfirmLink_ = std::move(text);
}

void AuthGate::handlePendingConfirmLink() {
  if (!pendingConfirmLink_) return;
  std::string text = std::move(*pendingConfirmLink_);
  // The slot is emptied before the handler starts, so the same parked link cannot be picked up
  // twice.
  pendingConfirmLink_.reset();
  spawnDetached(handleQuickLoginLink(std::move(text)), "quick login link");
}

void AuthGate::subscribeQuickLoginLinks() {
  spawnDetached(checkInitialQuickLoginLink(), "initial quick login link");
  if (!linkParts_.linkStream) return;
  try {
    linkSubscription_ = linkParts_.linkStream([this](const std::string& link) { onQuickLoginLink(link); });
  } catch (...) {
    debug("[AuthGate] Quick login link stream error: " + errorText(std::current_exception()));
  }
}

QCoro::Task<void> AuthGate::checkInitialQuickLoginLink() {
  if (!linkParts_.initialLink) co_return;
  // The copied flag outlives the gate, so it can be read after a wait, when touching a member
  // might no longer be allowed.
  auto life = life_;
  std::optional<std::string> text;
  try {
    QCoro::Task<std::optional<std::string>> reading = linkParts_.initialLink();
    text = co_await std::move(reading);
  } catch (...) {
    if (*life) debug("[AuthGate] Initial quick login link failed: " + errorText(std::current_exception()));
    co_return;
  }
  if (*life && text) onQuickLoginLink(std::move(*text));
}

QCoro::Task<void> AuthGate::handleQuickLoginLink(std::string text, bool external) {
  if (logoutInProgress_) co_return;
  // One link at a time: this test and the setting of the flag have no co_await between them, so
  // two links cannot both get through.
  if (handlingLink_) {
    if (linkParts_.showInfo) linkParts_.showInfo(kBusy);
    co_return;
  }
  // lastHandledLink_ is set only after the request succeeded, so a declined or failed link may be
  // opened again, while a finished one is dropped without a notice.
  if (lastHandledLink_ == text || !isQuickLoginLink(text)) co_return;
  auto life = life_;
  handlingLink_ = true;
  std::exception_ptr failure;
  try {
    const QuickLoginLink link = parseQuickLoginLink(text);
    if (link.kind == QuickLoginKind::tokenLogin) {
      co_await handleTokenLink(std::move(text), life);
    } else {
      co_await handleDesktopLink(std::move(text), external, life);
    }
  } catch (...) {
    // The exception is kept and shown after the block, so success and failure share the same life
    // check and the same release of handlingLink_.
    failure = std::current_exception();
  }
  if (!*life) co_return;
  handlingLink_ = false;
  if (!failure || !linkParts_.showError) co_return;
  try {
    std::rethrow_exception(failure);
  } catch (const QuickLoginError& e) {
    linkParts_.showError(e.message());
  } catch (...) {
    linkParts_.showError("登录失败：" + errorText(failure));
  }
}

QCoro::Task<void> AuthGate::handleTokenLink(std::string text, std::shared_ptr<bool> life) {
  if (authenticated_) {
    if (linkParts_.showInfo) linkParts_.showInfo("当前已登录，请先退出当前账号后再使用扫码登录");
    co_return;
  }
  if (!linkParts_.confirmTokenLogin) co_return;
  QCoro::Task<bool> asking = linkParts_.confirmTokenLogin();
  const bool agreed = co_await std::move(asking);
  // Any of these can change while the dialog is open, so they are tested again before the request
  // goes out.
  if (!*life || !agreed || logoutInProgress_) co_return;
  QuickLoginLinkHandler& handler = linkHandler();
  QCoro::Task<std::string> signingIn = handler.loginWithLink(text);
  const std::string email = co_await std::move(signingIn);
  if (!*life || logoutInProgress_) co_return;
  // Recorded before onLoginSuccess, so the link counts as handled even if that step throws.
  lastHandledLink_ = text;
  co_await onLoginSuccess();
  if (*life && linkParts_.showSuccess) linkParts_.showSuccess(email.empty() ? "登录成功" : "登录成功：" + email);
}

QCoro::Task<void> AuthGate::handleDesktopLink(std::string text, bool external, std::shared_ptr<bool> life) {
  if (!authenticated_) {
    if (linkParts_.showInfo) linkParts_.showInfo("请先登录手机端账号后再确认桌面登录");
    co_return;
  }
  QuickLoginLinkHandler& handler = linkHandler();
  // Read once before the dialog and reused for the request, so the confirmation goes to the
  // airport that was current when the user was asked.
  const std::string airport = handler.currentAirportId();
  if (airport.empty()) throw QuickLoginError("当前机场未配置，无法确认桌面端登录");
  if (!linkParts_.confirmDesktop) co_return;
  QCoro::Task<bool> asking = linkParts_.confirmDesktop(external, linkDeviceInfo(parseQuickLoginLink(text)));
  const bool agreed = co_await std::move(asking);
  if (!*life || !agreed || logoutInProgress_) co_return;
  QCoro::Task<void> confirming = handler.confirmDesktop(text, airport);
  co_await std::move(confirming);
  if (!*life || logoutInProgress_) co_return;
  lastHandledLink_ = text;
  if (linkParts_.showSuccess) linkParts_.showSuccess("桌面端登录已确认");
}

}  // namespace kq
