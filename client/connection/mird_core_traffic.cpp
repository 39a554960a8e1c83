// The traffic rates of the status tick: deltas of the core's cumulative byte counters over the time
// since the previous sample. A core that restarts its counters (a reconnect) would give negative
// deltas; the baseline is then re-anchored and that sample reads zero.
#include <algorithm>

#include "client/connection/mird_core.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/errors/error_text.h"

namespace kq {

namespace {

constexpr double kBytesPerMiB = 1048576.0;

}  // namespace

MirdCore::TrafficRates MirdCore::sampleTrafficRates() {
  if (!session.isRunning || !core_->loaded()) return {};
  try {
    const std::int64_t uploaded = core_->totalUploadedBytes();
    const std::int64_t downloaded = core_->totalDownloadedBytes();
    return sampleTrafficCounters(uploaded, downloaded);
  } catch (...) {
    log("[MirdCore] Stats query error: " + errorText(std::current_exception()));
    return {};
  }
}

MirdCore::TrafficRates MirdCore::sampleTrafficCounters(std::int64_t uploadedBytes, std::int64_t downloadedBytes) {
  const auto wallNow = clock_->now();
  const auto now = clock_->monotonicNow();
  auto anchor = [&] {
    session.lastUploadTotal = uploadedBytes;
    session.lastDownloadTotal = downloadedBytes;
    session.lastTrafficSampleAt = wallNow;
    trafficBaselineAt_ = now;
  };
  // The finalisation drops the baseline by clearing its wall time.
  if (!session.lastTrafficSampleAt) {
    anchor();
    return {};
  }
  const auto elapsedUs = std::chrono::duration_cast<std::chrono::microseconds>(now - trafficBaselineAt_).count();
  if (elapsedUs <= 0) return {};
  const std::int64_t deltaUp = uploadedBytes - session.lastUploadTotal;
  const std::int64_t deltaDown = downloadedBytes - session.lastDownloadTotal;
  if (deltaUp < 0 || deltaDown < 0) {
    log("[MirdCore] traffic counter rollback detected (deltaUp=" + std::to_string(deltaUp) +
        ", deltaDown=" + std::to_string(deltaDown) + ") — re-anchoring baseline");
    anchor();
    return {};
  }
  anchor();
  const double seconds = static_cast<double>(elapsedUs) / 1e6;
  TrafficRates rates;
  rates.downloadMiBps = std::max(0.0, static_cast<double>(deltaDown) / seconds / kBytesPerMiB);
  rates.uploadMiBps = std::max(0.0, static_cast<double>(deltaUp) / seconds / kBytesPerMiB);
  return rates;
}

}  // namespace kq
