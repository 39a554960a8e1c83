#pragma once
// Instants read from stored or received documents. The system clock counts nanoseconds and ends
// in 2262; documents may carry any instant within 100,000,000 days of the epoch, which whole
// microseconds still hold. Such times are kept in this type and compared with the clock's readings
// in it, so no unit conversion can overflow.
#include <chrono>
#include <cstdint>
#include <optional>

namespace kq {

using WideTime = std::chrono::sys_time<std::chrono::microseconds>;

// The widest instant a document's time may name, either side of the epoch.
inline constexpr std::int64_t kMaxWideTimeMilliseconds = 8'640'000'000'000'000;

inline WideTime wideTime(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::microseconds>(t);
}

// `seconds` after the epoch, or none past the documents' range.
inline std::optional<WideTime> wideTimeFromSeconds(std::int64_t seconds) {
  constexpr std::int64_t kMaxSeconds = kMaxWideTimeMilliseconds / 1000;
  if (seconds > kMaxSeconds || seconds < -kMaxSeconds) return std::nullopt;
  return WideTime(std::chrono::seconds(seconds));
}

// The clock's reading for `t`, or none where the clock cannot hold it.
inline std::optional<std::chrono::system_clock::time_point> clockTime(WideTime t) {
  using Clock = std::chrono::system_clock;
  constexpr auto kMin = std::chrono::floor<std::chrono::microseconds>(Clock::time_point::min().time_since_epoch());
  constexpr auto kMax = std::chrono::floor<std::chrono::microseconds>(Clock::time_point::max().time_since_epoch());
  const auto since = t.time_since_epoch();
  if (since < kMin || since > kMax) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(since));
}

}  // namespace kq
