// How a session ends at the gate: the user's sign-out, the device kicked by the panel, and the
// teardown of a session the panel rejected. The tunnel goes down first, within its bounds; only
// once it is confirmed down is the account cleared. When it cannot be confirmed, the account stays
// signed in (a rejected session is retained only so that the user can retry the teardown).
#include "client/account/auth_gate.h"
#include "client/account/session/session_data_cache.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/text/strings.h"

namespace kq {

namespace {

std::string teardownDetail(const TunnelTeardownResult& result) {
  return "error=" + (result.error ? errorText(result.error) : std::string("null")) +
         ", stillConnected=" + (result.stillConnected ? "true" : "false");
}

}  // namespace

QCoro::Task<void> AuthGate::logout() {
  if (logoutInProgress_) co_return;
  auto life = life_;
  logoutInProgress_ = true;
  ++logoutsStarted_;
  // Before the sign-out's first write: a crash from here on leaves it for the next start to finish.
  if (parts_.markSignOut) parts_.markSignOut(true);
  if (parts_.breadcrumb) parts_.breadcrumb("user_action", "logout");
  sessionEndedNotice_.set(std::nullopt);
  if (parts_.forgetRelogin) {
    spawnDetached([](std::function<QCoro::Task<bool>()> forget) -> QCoro::Task<void> { (void)co_await forget(); }(
                      parts_.forgetRelogin),
                  "re-login forget");
  }
  releaseAutoConnect();
  cancelRetryTimers();
  closeAutoConnectWindow();
  loading_ = true;
  changed();
  parts_.cache.nextGeneration();
  if (parts_.resetRuleSubscriptionState) parts_.resetRuleSubscriptionState();

  bool incomplete = false;
  try {
    std::function<QCoro::Task<void>()> cleanup = [this] { return clearSessionState("auth_logout"); };
    const TunnelTeardownResult result = co_await runBoundedTunnelTeardown(parts_.disconnectTunnel, std::move(cleanup),
                                                                          parts_.tunnelActive, parts_.fences,
                                                                          parts_.clock);
    if (!*life) co_return;
    if (!result.error && !result.stillConnected) {
      backgroundVerificationPending_ = false;
      authenticated_ = false;
      loading_ = false;
      changed();
    } else {
      debug("[AuthGate] Logout tunnel teardown incomplete: " + teardownDetail(result));
      incomplete = true;
    }
  } catch (...) {
    if (!*life) co_return;
    debug("[AuthGate] Logout transaction failed: " + errorText(std::current_exception()));
    incomplete = true;
  }
  // Ended either way: signed out, or still signed in because the tunnel would not go down.
  if (parts_.markSignOut) parts_.markSignOut(false);
  const bool resumeRetries = incomplete && backgroundVerificationPending_;
  if (incomplete) {
    authenticated_ = true;
    loading_ = false;
    changed();
    if (parts_.showError) parts_.showError(parts_.requestFailureText ? parts_.requestFailureText() : std::string());
  }
  logoutInProgress_ = false;
  if (resumeRetries && authenticated_) {
    mark("auth.session.background_retry.resumed", "logout");
    startBackgroundRetries();
  }
}

void AuthGate::onDeviceKicked(std::string reason) {
  if (parts_.breadcrumb) parts_.breadcrumb("state", "device_kicked");
  debug("[AuthGate] Device kicked, logging out... reason=" + reason);
  if (!*life_) return;
  const std::string cause = trimmed(reason);
  auto life = life_;
  if (parts_.afterFrame && parts_.showWarning) {
    parts_.afterFrame([this, life, cause] {
      if (!*life) return;
      std::string text = parts_.deviceKickedText
                             ? parts_.deviceKickedText()
                             : std::string("Your account has been logged in on another device. You have been logged out.");
      if (!cause.empty()) text += " (" + cause + ")";
      parts_.showWarning(text);
    });
  }
  spawnDetached(logout(), "device kicked sign-out");
}

QCoro::Task<std::optional<bool>> AuthGate::teardownRejectedSession() {
  if (logoutInProgress_) {
    mark("auth.session.teardown.skipped", "server rejection");
    co_return std::nullopt;
  }
  auto life = life_;
  logoutInProgress_ = true;
  mark("auth.session.teardown.start", "server rejection");
  parts_.cache.nextGeneration();
  if (parts_.resetRuleSubscriptionState) parts_.resetRuleSubscriptionState();
  TunnelTeardownResult result;
  try {
    std::function<QCoro::Task<void>()> cleanup = [this]() -> QCoro::Task<void> {
      mark("auth.session.teardown.tunnel_stopped");
      co_await clearSessionState("auth_rejected");
      mark("auth.session.teardown.credentials_cleared");
    };
    result = co_await runBoundedTunnelTeardown(parts_.disconnectTunnel, std::move(cleanup), parts_.tunnelActive,
                                               parts_.fences, parts_.clock);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (!*life) co_return false;
    logoutInProgress_ = false;
    mark("auth.session.teardown.failed");
    rejectedSessionRetained_ = true;
    debug("[AuthGate] Rejected-session revocation failed (server rejection): " + errorText(error));
    co_return false;
  }
  if (!*life) co_return !result.error && !result.stillConnected;
  logoutInProgress_ = false;
  if (!result.error && !result.stillConnected) {
    rejectedSessionRetained_ = false;
    mark("auth.session.teardown.ready");
    co_return true;
  }
  mark("auth.session.teardown.pending");
  rejectedSessionRetained_ = true;
  debug("[AuthGate] Rejected-session teardown incomplete (server rejection): " + teardownDetail(result));
  co_return false;
}

// The program ended in the middle of a sign-out (a crash, a kill): its steps once more, each of
// them a no-op where the earlier run got past it, the revocation sent under the operation id it
// was journaled with. No tunnel runs yet at start-up, so there is none to take down first. A step
// that fails again leaves the mark for the start after this one.
QCoro::Task<void> AuthGate::finishSignOutLeftUnderWay() {
  auto life = life_;
  mark("auth.session.sign_out.resumed");
  debug("[AuthGate] Finishing a sign-out an earlier run left under way");
  logoutInProgress_ = true;
  parts_.cache.nextGeneration();
  if (parts_.resetRuleSubscriptionState) parts_.resetRuleSubscriptionState();
  try {
    if (parts_.forgetRelogin) (void)co_await parts_.forgetRelogin();
    if (!*life) co_return;
    co_await clearSessionState("auth_logout");
    if (!*life) co_return;
    if (parts_.markSignOut) parts_.markSignOut(false);
  } catch (...) {
    if (!*life) co_return;
    debug("[AuthGate] Finishing the earlier sign-out failed: " + errorText(std::current_exception()));
  }
  logoutInProgress_ = false;
}

// The steps whose owners are not part of this build (flow observations) have nothing pending to
// drain or reset, and are absent.
QCoro::Task<void> AuthGate::clearSessionState(std::string reason) {
  // The intents and the chat reset must succeed: their failure aborts the sign-out.
  if (parts_.drainConnectIntents) co_await parts_.drainConnectIntents(reason);
  // While the session still stands, so the leaving account's events can still be delivered.
  if (parts_.flushTelemetry) co_await parts_.flushTelemetry();
  if (parts_.resetChat) co_await parts_.resetChat();
  if (parts_.endBundleRuntimeScope) parts_.endBundleRuntimeScope();
  struct Step {
    const std::function<QCoro::Task<void>()>* run;
    const char* failure;
  };
  const std::function<QCoro::Task<void>()> caches = [this] { return clearCaches(); };
  const Step steps[] = {{&parts_.resetDevice, "[AuthGate] Device unregister failed during logout: "},
                        {&parts_.serverLogout, "[AuthGate] Server logout failed; local session was cleared: "},
                        {&parts_.clearCredentials, "[AuthGate] Local auth fallback clear failed: "},
                        {&caches, "[AuthGate] Account cache clear failed on logout: "}};
  for (const Step& step : steps) {
    if (!*step.run) continue;
    try {
      co_await (*step.run)();
    } catch (...) {
      debug(step.failure + errorText(std::current_exception()));
    }
  }
}

QCoro::Task<void> AuthGate::clearCaches() {
  if (parts_.clearAccountCaches) co_await parts_.clearAccountCaches();
  if (parts_.clearRoutingRulesCache) co_await parts_.clearRoutingRulesCache();
}

}  // namespace kq
