#pragma once
// The hardware id probe: one per process, keeping the best result so far. The firmware reading is
// synchronous and short on both platforms; the device-id channel of other platforms does not exist
// here, so a failed reading ends as failed "no_channel" would on Windows: with the reading's reason.
#include <cstdint>
#include <optional>

#include "client/device/identity/device_identity_platform.h"

namespace kq {

class HardwareIdProbe {
 public:
  explicit HardwareIdProbe(const DeviceIdentityPlatform& platform) : platform_(platform) {}

  // Without retry: the best result, or a probe while there is none. With retry: probes again
  // unless the best result is ok. Only ok and absent results are kept. Never fails.
  HardwareIdProbeResult probe(bool retry = false);
  const std::optional<HardwareIdProbeResult>& best() const { return best_; }
  std::int64_t probeCount() const { return probes_; }

 private:
  HardwareIdProbeResult probeHardware(bool absentBefore);
  HardwareIdProbeResult keepBest(const HardwareIdProbeResult& result, bool absentBefore);

  const DeviceIdentityPlatform& platform_;
  std::optional<HardwareIdProbeResult> best_;
  std::int64_t probes_ = 0;
};

}  // namespace kq
