// The process's crash report: the production service unless a test set another. Apart from the
// report's texts, which the fuzz build takes without the production wiring.
#include "client/telemetry/crash_report.h"

namespace kq {
namespace {

CrashReport*& instanceSlot() {
  static CrashReport* slot = nullptr;
  return slot;
}

}  // namespace

CrashReport& CrashReport::instance() {
  if (!instanceSlot()) instanceSlot() = &production();
  return *instanceSlot();
}

void CrashReport::setInstance(CrashReport* report) { instanceSlot() = report; }

}  // namespace kq
