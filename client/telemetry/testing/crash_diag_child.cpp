// The crash rows' child: one capture, report upload, dump upload or marker check under <root>,
// ending itself with SIGKILL after the named durable step (or inside the atomic write's rename,
// "tmp_written") the way a crash or a power cut would. Uploads go to <root>/uploads.jsonl, one
// line per accepted report. Without a step ("none") it finishes and prints "done".
//
//   crash_diag_child <root> <capture|reports|dumps|marker> <step|none>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>

#include <fstream>
#include <iostream>

#include "client/foundation/async/clock.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/telemetry/crash_dump_enc.h"
#include "client/telemetry/crash_report.h"
#include "client/telemetry/diag_ring_log.h"
#include "client/telemetry/native_dumps.h"
#include "client/telemetry/running_marker.h"
#include "client/telemetry/testing/crash_diag_rig.h"
#include "tools/test_support/wait.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 4) {
    std::cerr << "usage: crash_diag_child <root> <capture|reports|dumps|marker> <step|none>\n";
    return 64;
  }
  const std::filesystem::path root = argv[1];
  const std::string action = argv[2];
  const std::string stop = argv[3];
  const auto die = [] { ::kill(::getpid(), SIGKILL); };
  kq::setCrashStepHookForTesting([stop, die](std::string_view step) {
    if (step == stop) die();
  });
  if (stop == "tmp_written") kq::detail::setAtomicWriteHookForTesting([die](const std::filesystem::path&) { die(); });
  kq::test::CrashDiagRig rig(root, kq::Clock::system());
  if (action == "capture") {
    kq::test::waitFor(rig.reports.capture({"zone_error", "boom", "at main", {}, std::nullopt}));
  } else if (action == "reports") {
    kq::test::waitFor(rig.reports.uploadPending());
  } else if (action == "dumps") {
    kq::test::waitFor(rig.dumps.uploadNativeDumps());
  } else {
    kq::DiagRingLog trail([] { return std::map<std::string, std::string>{}; });
    rig.marker.check(trail);
    rig.marker.setTunnelState(true);
  }
  std::cout << "done\n";
  return 0;
}
