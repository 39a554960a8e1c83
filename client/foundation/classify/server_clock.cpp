#include "client/foundation/classify/server_clock.h"

#include <cstdlib>

namespace kq {

std::optional<ClockSkew> ClockSkew::recent() { return ServerClock::instance().recent(); }

ServerClock::ServerClock(Now now) : now_(std::move(now)) {}

ServerClock& ServerClock::instance() {
  static auto* clock = new ServerClock;
  return *clock;
}

void ServerClock::recordDateHeader(long long localMs, long long serverMs) {
  record({(localMs - serverMs) / 1000, now_()});
}

void ServerClock::record(ClockSkew skew) {
  std::lock_guard lock(mutex_);
  last_ = skew;
}

std::optional<ClockSkew> ServerClock::recent() const {
  auto now = now_();
  std::lock_guard lock(mutex_);
  if (!last_ || now - last_->measuredAt > std::chrono::microseconds(1'800'000'000)) return std::nullopt;
  return last_;
}

std::string clockSkewBucket(long long s) {
  const long long a = std::llabs(s);
  if (a < 30) return "lt_30s";
  std::string out = s < 1 ? "behind" : "ahead";
  if (a < 120) return out + "_30s_2m";
  if (a < 600) return out + "_2m_10m";
  if (a >= 3600) return out + "_gt_1h";
  return out + "_10m_1h";
}

}  // namespace kq
