#include "client/device/identity/hardware_id_probe.h"

#include <chrono>

namespace kq {

HardwareIdProbeResult HardwareIdProbe::probe(bool retry) {
  if (best_) {
    if (best_->ok()) return *best_;
    if (!retry) return *best_;
  }
  return probeHardware(best_ && best_->state == HardwareIdStatus::absent);
}

HardwareIdProbeResult HardwareIdProbe::probeHardware(bool absentBefore) {
  ++probes_;
  const auto start = std::chrono::steady_clock::now();
  const HardwareIdOutcome outcome = platform_.readSmbiosOutcome();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  HardwareIdProbeResult result = HardwareIdProbeResult::fromSmbios(outcome, elapsed.count());
  if (result.ok()) {
    if (auto canonical = platform_.canonicalHardwareId()) {
      result.kind = std::move(canonical->kind);
      result.canonicalValue = std::move(canonical->value);
    }
  }
  // A failed reading stays failed with its own reason: there is no channel to fall back on.
  return keepBest(result, absentBefore);
}

HardwareIdProbeResult HardwareIdProbe::keepBest(const HardwareIdProbeResult& result, bool absentBefore) {
  // A failed reading is never kept, so the next probe reads again instead of reusing it.
  if (result.state == HardwareIdStatus::failed) return best_ ? *best_ : result;
  if (!best_ || (best_->state == HardwareIdStatus::absent && absentBefore && result.ok())) best_ = result;
  return *best_;
}

}  // namespace kq
