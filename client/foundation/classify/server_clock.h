#pragma once
// The last measured skew of the device clock against the panel's clock (from the Date header of a
// server response), and the bucket it is reported in.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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
  // A sample (skew, local time) from the text of the answer's "date" header when it parses;
  // nothing otherwise. The caller picks the line (the transport's header readers).
  void recordDateHeader(const std::optional<std::string>& dateHeader, std::chrono::system_clock::time_point local);
  void record(ClockSkew skew);
  std::optional<ClockSkew> recent() const;

 private:
  Now now_;
  mutable std::mutex mutex_;
  std::optional<ClockSkew> last_;
};

// The RFC 1123 form only ("Sun, 06 Nov 1994 08:49:37 GMT", case-sensitive, trimmed); the weekday
// is not checked against the date. None for a field out of range or a day the month does not have;
// a second of 60 rolls into the next minute unless that changes the day.
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text);
// (local ms - server ms) / 1000, truncated toward zero: positive when the local clock is ahead.
// None when the header is absent or does not parse.
std::optional<long long> serverClockSkewSeconds(const std::optional<std::string>& dateHeader,
                                                std::chrono::system_clock::time_point local);

// "lt_30s", or "ahead_"/"behind_" followed by "30s_2m", "2m_10m", "10m_1h" or "gt_1h".
std::string clockSkewBucket(long long skewSeconds);

}  // namespace kq
