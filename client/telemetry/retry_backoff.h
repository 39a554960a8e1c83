#pragma once
// The cool-down gate of the telemetry pipelines: full-jitter exponential delay (2 s doubling to a
// 600 s cap) after a failure, or the server's Retry-After (at most 1 h, plus up to 2 s). The block
// only grows until a success resets it.
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>

#include "client/foundation/async/random_jitter.h"

namespace kq {

class Clock;

class RetryBackoff {
 public:
  static constexpr std::chrono::seconds kBaseDelay{2};
  static constexpr std::chrono::seconds kExponentialCap{600};
  static constexpr std::chrono::seconds kRetryAfterCap{3600};
  static constexpr std::chrono::seconds kRetryAfterJitter{2};
  static constexpr std::uint32_t kMaxFailures = 1048576;

  RetryBackoff(Clock& clock, RandomSource random);

  // Zero when open or already past.
  std::chrono::microseconds remaining() const;
  bool isOpen() const { return remaining() < std::chrono::microseconds(1); }
  // The new remaining time.
  std::chrono::microseconds recordFailure(std::optional<std::chrono::seconds> retryAfter);
  void reset();
  std::uint32_t failureCount() const { return failures_; }

  // One Retry-After header value: whole seconds or an HTTP-date (three forms), against `now`.
  static std::optional<std::chrono::seconds> parseRetryAfterHeader(std::string_view text,
                                                                   std::chrono::system_clock::time_point now);

 private:
  Clock& clock_;
  RandomSource random_;
  std::uint32_t failures_ = 0;
  std::optional<std::chrono::system_clock::time_point> blockedUntil_;
};

// The wait a failed panel request asks for: the retry-after it carries, else the header of a 429
// or 503 answer; none for anything else.
std::optional<std::chrono::seconds> retryAfterOf(const std::exception_ptr& error,
                                                 std::chrono::system_clock::time_point now);

}  // namespace kq
