/*
 * Checks the process's resident memory once per tick and ends the session when it stays too high.
 * A sample passes the warning level, then the hard limit, then the count of consecutive hits, and
 * leaves at the first step it does not reach. The count and the tripped flag live in the host, so
 * they carry over from one tick to the next.
 */
#include "client/lanes/tun_memory_watchdog.h"

#include <cstdio>

#include "client/foundation/enums/enum_names.h"
#include "client/foundation/errors/platform_exceptions.h"

namespace kq::TunMemoryWatchdog {

std::string mebibytes(std::int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return text;
}

// The coroutine holds its own host pointer and node copy, so both stay valid while the disconnect
// is awaited.
QCoro::Task<void> tick(std::shared_ptr<TunMemoryWatchdogHost> host, ServerNode node) {
  if (!host->nativeTunSessionRunning() || host->tripped()) co_return;
  const std::optional<std::int64_t> rss = host->residentMemoryBytes();
  // The hit count is left as it was, so a failed read does not break a run.
  if (!rss) throw StateError("TUN memory watchdog: the resident memory of the process cannot be read");
  if (*rss < kWarningBytes) {
    host->hardLimitHits() = 0;
    co_return;
  }
  const std::string mb = mebibytes(*rss);
  const std::string platform = host->platformWord();
  host->log("[MirdCore] TUN memory watchdog: rss=" + mb + "MB platform=" + platform + " protocol=" + node.protocol());
  if (*rss < kHardLimitBytes) {
    host->hardLimitHits() = 0;
    co_return;
  }
  // The first hit makes the count 1 and returns; the second makes it 2 and goes on.
  if (++host->hardLimitHits() < kHardLimitSamples) co_return;
  // Set before the disconnect is awaited, so a tick that runs meanwhile returns at the top.
  host->tripped() = true;
  const std::string message =
      "TUN memory usage exceeded " + mb + "MB; disconnected to protect the system from an out-of-memory condition.";
  host->setLastFailureMessage(message);
  const nlohmann::ordered_json data = {{"rss_bytes", *rss},
                                       {"rss_mb", mb},
                                       {"hard_limit_bytes", kHardLimitBytes},
                                       {"platform", platform},
                                       {"route_mode", std::string(enumName(host->routeMode()))},
                                       {"tunnel_mode", std::string(enumWire(host->tunnelMode()))},
                                       {"protocol", node.protocol()}};
  host->recordCrashReport("tun_memory_hard_limit", message, data);
  host->log("[MirdCore] " + message);
  co_await host->userDisconnect();
}

}  // namespace kq::TunMemoryWatchdog
