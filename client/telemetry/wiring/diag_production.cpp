/*
 * Starts the running application's diagnostics by joining the diagnostic center to the error
 * trail, the running marker and the tunnel state. The center and the marker are created on first
 * use and shared by the entry points. Failures in start and attachUpload are logged and go no
 * further.
 */
#include "client/telemetry/wiring/diag_production.h"

#include <unistd.h>

#include "client/connection/mird_core.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/classify/error_trail.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/panel/request_scope.h"
#include "client/telemetry/diag_center.h"
#include "client/telemetry/diag_ring_log.h"
#include "client/telemetry/running_marker.h"

namespace kq {

namespace {

RunningMarker& runningMarker() {
  static RunningMarker marker({diagDirectory, &RunningMarker::bootInfo, static_cast<std::int64_t>(::getpid())});
  return marker;
}

// Until the pack builder and the upload service attach, its occurrences are held.
DiagCenter& diagCenter() {
  static DiagCenter center({[] { return RequestScope::create()->requestId(); },
                            [] { return MirdCore::instance().isOffline(); }, &runningMarker()},
                           Clock::system());
  return center;
}

}  // namespace

// The flag is set before the work, so a start that failed halfway is not tried again.
void DiagProduction::start() noexcept {
  static bool started = false;
  if (started) return;
  started = true;
  try {
    // The cast gives null when no trail is installed or it is of another type. The hooks and the
    // marker check are then skipped, but the tunnel state is still followed.
    auto* ring = dynamic_cast<DiagRingLog*>(DiagTrail::installed());
    if (ring) diagCenter().wireErrorHooks(*ring);
    // The check comes before the first setTunnelState, because the center holds this same marker
    // and a former run's trace has to be looked at before this run's state is applied.
    if (ring) runningMarker().check(*ring);
    // Static, so the subscription lasts beyond this function. The current value is then passed on
    // by hand, which covers a tunnel that was already running.
    static auto subscription = MirdCore::instance().runningNotifier.subscribe(
        [](const bool& running) { diagCenter().setTunnelState(running); });
    diagCenter().setTunnelState(MirdCore::instance().runningNotifier.value());
  } catch (const std::exception& e) {
    appLog("[DiagProduction] start failed: " + errorText(e));
  }
}

void DiagProduction::attachUpload(std::function<void(DiagOccurrence)> queuePack, std::function<void()> kick) noexcept {
  try {
    diagCenter().attach({std::move(queuePack), std::move(kick)});
  } catch (const std::exception& e) {
    appLog("[DiagProduction] upload not attached: " + errorText(e));
  }
}

void DiagProduction::deleteRunningMarker() noexcept { runningMarker().remove(); }

}  // namespace kq
