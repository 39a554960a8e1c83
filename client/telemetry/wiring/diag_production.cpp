#include "client/telemetry/wiring/diag_production.h"

#include <unistd.h>

#include "client/connection/mird_core.h"
#include "client/foundation/classify/error_trail.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/telemetry/diag_ring_log.h"
#include "client/telemetry/running_marker.h"

namespace kq {

namespace {

RunningMarker& runningMarker() {
  static RunningMarker marker({diagDirectory, &RunningMarker::bootInfo, static_cast<std::int64_t>(::getpid())});
  return marker;
}

}  // namespace

void DiagProduction::start() noexcept {
  static bool started = false;
  if (started) return;
  started = true;
  try {
    if (DiagTrail* trail = DiagTrail::installed()) runningMarker().check(*trail);
    static auto subscription = MirdCore::instance().runningNotifier.subscribe(
        [](const bool& running) { runningMarker().setTunnelState(running); });
    runningMarker().setTunnelState(MirdCore::instance().runningNotifier.value());
  } catch (const std::exception& e) {
    appLog("[DiagProduction] start failed: " + errorText(e));
  }
}

void DiagProduction::deleteRunningMarker() noexcept { runningMarker().remove(); }

}  // namespace kq
