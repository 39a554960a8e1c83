/*
 * Asks the running core to reload its routing after a rule change and reports the outcome as a
 * toast on the page. The inner coroutine maps tunnel state and reload answer to an outcome; the
 * outer one adds messages, logging and the checks that the page still exists.
 */
#include "client/rule_subscriptions/ui/running_core_rules.h"

#include "client/connection/mird_core.h"
#include "client/connection/tunnel.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/rule_subscriptions/wiring/rule_subscriptions_wiring.h"
#include "client/ui_kit/controls/feedback_toast.h"

namespace kq {

RunningCoreRules RunningCoreRules::of(Tunnel& tunnel) {
  // Both closures hold the tunnel by reference, so it must outlive this object and a reload still
  // in flight.
  return {[&tunnel] { return tunnel.isTunnelActive(); },
          [&tunnel]() -> QCoro::Task<bool> { co_return co_await requestRuleSubscriptionsReload(tunnel.manager()); }};
}

QCoro::Task<RoutingRulesApplyOutcome> applyRuleChangeToRunningCore(RunningCoreRules core) {
  if (!core.tunnelActive()) co_return RoutingRulesApplyOutcome::notConnected;
  const bool applied = co_await core.reload();
  co_return applied ? RoutingRulesApplyOutcome::applied : RoutingRulesApplyOutcome::deferredUntilReconnect;
}

QCoro::Task<void> reloadRulesIntoRunningCore(QPointer<QWidget> page, RunningCoreRules core, RuleReloadTexts texts,
                                             Clock& clock) {
  if (!page) co_return;
  // Asked here as well, so that no "reloading" toast appears without a tunnel. A tunnel that stops
  // before the second check ends as notConnected below.
  if (!core.tunnelActive()) {
    if (texts.notActive) showInfoToast(page, *texts.notActive, clock);
    co_return;
  }
  showInfoToast(page, "正在重新载入本地分流规则", clock);
  // This value survives when the reload throws, which makes a failure look like a deferred change.
  RoutingRulesApplyOutcome outcome = RoutingRulesApplyOutcome::deferredUntilReconnect;
  try {
    outcome = co_await applyRuleChangeToRunningCore(std::move(core));
  } catch (const std::exception& e) {
    appLog(texts.logTag + " running-core reload failed: " + errorText(e));
  }
  // The page may have been deleted during the await; the QPointer is then null.
  if (!page) co_return;
  switch (outcome) {
    case RoutingRulesApplyOutcome::applied: showSuccessSnackBar(page, "本地分流规则已应用", clock); break;
    case RoutingRulesApplyOutcome::deferredUntilReconnect: showWarningToast(page, texts.deferred, clock); break;
    case RoutingRulesApplyOutcome::notConnected: showInfoToast(page, texts.notConnected, clock); break;
  }
}

}  // namespace kq
