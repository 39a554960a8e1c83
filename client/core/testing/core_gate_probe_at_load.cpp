// Linked only into the application library of a process test: when KQ_TEST_CORE_GATE_PROBE is set,
// loads the core through the process's own binding (its build pin, its executable folder) once the
// event loop runs, and prints "[CoreGateProbe] loaded=<true|false> reason=<load failure or ok>" to
// standard output. The runner's application object exists before the library is loaded, so the
// probe can be armed as it loads.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QtCore/QTimer>
#include <qcoro/qcorotask.h>

#include "client/core/core_load_failure.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/async/detached.h"

namespace {

QCoro::Task<void> probe() {
  kq::ZuvavOroz& core = kq::ZuvavOroz::instance();
  const bool loaded = co_await core.initialize();
  const std::string reason = core.loadFailure() ? kq::loadFailureReasonText(*core.loadFailure()) : std::string("ok");
  std::printf("[CoreGateProbe] loaded=%s reason=%s\n", loaded ? "true" : "false", reason.c_str());
  std::fflush(stdout);
}

[[maybe_unused]] const bool armed = [] {
  if (std::getenv("KQ_TEST_CORE_GATE_PROBE") == nullptr) return false;
  QTimer::singleShot(0, [] { kq::spawnDetached(probe(), "core gate probe"); });
  return true;
}();

}  // namespace
