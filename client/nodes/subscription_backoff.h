#pragma once
// The subscription service's back-off after failed downloads: a window, drawn at random up to the
// bound of the failure's table, during which no network request is made. Transient failures and
// rate limits (status 429) each climb their own table; a failure of the other kind starts its table
// again from the first step. UI thread only.
#include <array>
#include <chrono>
#include <optional>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/random_jitter.h"

namespace kq {

class SubscriptionBackoff {
 public:
  enum class Kind { none, transient, rateLimited };

  static constexpr std::array<std::chrono::seconds, 5> kTransientBounds{
      std::chrono::seconds(30), std::chrono::seconds(60), std::chrono::seconds(120), std::chrono::seconds(300),
      std::chrono::seconds(600)};
  static constexpr std::array<std::chrono::seconds, 4> kRateLimitBounds{
      std::chrono::seconds(300), std::chrono::seconds(900), std::chrono::seconds(1800), std::chrono::seconds(3600)};

  SubscriptionBackoff(Clock& clock, RandomSource random) : clock_(clock), random_(std::move(random)) {}

  void recordTransientFailure() { record(Kind::transient); }
  void recordRateLimit() { record(Kind::rateLimited); }
  void reset();

  bool isOpen() const;
  // Never below zero; zero without a window.
  std::chrono::microseconds remaining() const;
  // The remaining wait in whole seconds, rounded down (log lines) or at least 1 (messages).
  long long remainingSeconds() const;
  long long remainingSecondsAtLeastOne() const;

  Kind kind() const { return kind_; }
  int step() const { return step_; }

 private:
  void record(Kind kind);

  Clock& clock_;
  RandomSource random_;
  Kind kind_ = Kind::none;
  int step_ = 0;
  std::optional<std::chrono::system_clock::time_point> blockedUntil_;
};

}  // namespace kq
