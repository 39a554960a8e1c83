#pragma once
// The last measured skew of the device clock against the panel's clock (from the Date header of a
// server response), and the bucket it is reported in.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace kq {

struct ClockSkew {
  long long seconds = 0;  // local minus server: positive means the device clock is ahead
  std::chrono::system_clock::time_point measuredAt;

  // The process-wide last skew when it was measured at most 30 minutes ago.
  static std::optional<ClockSkew> recent();
};

class ServerClock {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  explicit ServerClock(Now now = [] { return std::chrono::system_clock::now(); });
  static ServerClock& instance();  // created on first use

  // (local ms since the epoch - server ms since the epoch) / 1000, truncating; replaces the last.
  void recordDateHeader(long long localMs, long long serverMs);
  void record(ClockSkew skew);
  std::optional<ClockSkew> recent() const;

 private:
  Now now_;
  mutable std::mutex mutex_;
  std::optional<ClockSkew> last_;
};

// "lt_30s", or "ahead_"/"behind_" followed by "30s_2m", "2m_10m", "10m_1h" or "gt_1h".
std::string clockSkewBucket(long long skewSeconds);

}  // namespace kq
