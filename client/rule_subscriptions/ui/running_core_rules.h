#pragma once
// How a change of the user's rules reaches a running connection: the tunnel says whether one runs,
// the core reloads its routing in place where it can. The screens tell the user what came of it.
#include <functional>
#include <optional>
#include <string>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <qcoro/qcorotask.h>

#include "client/foundation/enums/rule_subscription_enums.h"

namespace kq {

class Clock;
class Tunnel;

struct RunningCoreRules {
  std::function<bool()> tunnelActive;
  // True when the running core took the new routing, false when it needs a reconnect.
  std::function<QCoro::Task<bool>()> reload;

  static RunningCoreRules of(Tunnel& tunnel);
};

// notConnected without a running tunnel; a reload failure reaches the caller.
QCoro::Task<RoutingRulesApplyOutcome> applyRuleChangeToRunningCore(RunningCoreRules core);

// The messages of one screen around the reload.
struct RuleReloadTexts {
  std::string logTag;                    // "[RuleSubList]"
  std::optional<std::string> notActive;  // shown when no tunnel runs; none: nothing is shown
  std::string notConnected;
  std::string deferred;
};

// Tells the page's user how the change went; nothing once the page is gone. A refused reload is an
// ordinary outcome, not a crash: logged, then shown as a change that waits for the reconnect.
QCoro::Task<void> reloadRulesIntoRunningCore(QPointer<QWidget> page, RunningCoreRules core, RuleReloadTexts texts,
                                             Clock& clock);

}  // namespace kq
