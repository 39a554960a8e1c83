#pragma once
// The TUN memory watchdog's check. In TUN mode this process carries the native core and its packet
// path, so a runaway core grows the process until the machine runs out of memory. Each check
// samples the resident memory: above 1 GiB it logs the sample, and two samples in a row at or above
// 3 GiB record a crash report, leave a failure message for the screens and disconnect. The
// connection service owns the timer and the state; this is the body of one tick.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/enums/settings_enums.h"
#include "client/nodes/model/server_node.h"

namespace kq {

// What one check reads and changes of the connection service.
class TunMemoryWatchdogHost {
 public:
  virtual ~TunMemoryWatchdogHost() = default;
  // Running, in TUN mode, with the native TUN started.
  virtual bool nativeTunSessionRunning() const = 0;
  // Consecutive samples at or above the hard limit, and whether the watchdog disconnected.
  virtual int& hardLimitHits() = 0;
  virtual bool& tripped() = 0;
  // None when the system could not tell.
  virtual std::optional<std::int64_t> residentMemoryBytes() = 0;
  virtual std::string platformWord() const = 0;  // "linux", "windows"
  virtual RouteMode routeMode() const = 0;
  virtual TunnelMode tunnelMode() const = 0;
  virtual void setLastFailureMessage(const std::string& message) = 0;
  virtual void log(const std::string& line) = 0;
  virtual void recordCrashReport(const std::string& kind, const std::string& message, const nlohmann::ordered_json& data) = 0;
  virtual QCoro::Task<void> userDisconnect() = 0;
};

namespace TunMemoryWatchdog {

inline constexpr std::int64_t kWarningBytes = 1073741824;    // 1 GiB
inline constexpr std::int64_t kHardLimitBytes = 3221225472;  // 3 GiB
inline constexpr int kHardLimitSamples = 2;
inline constexpr std::chrono::seconds kInterval{15};

// The sample in MiB with one decimal ("3174.4").
std::string mebibytes(std::int64_t bytes);

// One check for the session's node. Raises StateError when the resident memory cannot be read
// (the next tick samples again). The host must outlive the check.
QCoro::Task<void> tick(std::shared_ptr<TunMemoryWatchdogHost> host, ServerNode node);

}  // namespace TunMemoryWatchdog

}  // namespace kq
