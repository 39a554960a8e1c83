/*
 * Decides how much periodic work runs from three inputs: busy, attempted and background. The two
 * pure functions hold the rules; the installer wraps them in closures that read the inputs at each
 * call and hands those to the targets, then listens for the return to the foreground.
 */
#include "client/shell/desktop/desktop_idle_policies.h"

#include <memory>

#include "client/foundation/platform/background_reasons.h"

namespace kq {

bool shouldPollBundleStatus(bool busy, bool attempted, bool background) { return busy || (attempted && !background); }

int eventFlushMultiplier(bool busy, bool background) { return background && !busy ? 4 : 1; }

void installDesktopIdlePolicies(BackgroundReasons& reasons, DesktopIdleTargets targets) {
  // The closures outlive this call, so they share ownership of the targets. The reasons object is
  // held by reference instead and must outlive every closure handed out.
  auto shared = std::make_shared<DesktopIdleTargets>(std::move(targets));
  // An absent callback counts as false, so without it the app is treated as not busy.
  auto busy = [shared] { return shared->busy && shared->busy(); };
  auto attempted = [shared] { return shared->attempted && shared->attempted(); };
  if (shared->setBundlePollPredicate) {
    shared->setBundlePollPredicate(
        [busy, attempted, &reasons] { return shouldPollBundleStatus(busy(), attempted(), reasons.isBackground()); });
  }
  if (shared->setEventFlushMultiplier) {
    shared->setEventFlushMultiplier([busy, &reasons] { return eventFlushMultiplier(busy(), reasons.isBackground()); });
  }
  reasons.addChangeListener([shared, busy, attempted](bool background) {
    // Back in front: the status may have moved while nobody polled it.
    if (background || !shared->refreshBundleStatus) return;
    if (busy() || attempted()) shared->refreshBundleStatus();
  });
}

}  // namespace kq
