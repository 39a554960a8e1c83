#include "client/nodes/subscription_backoff.h"

#include <algorithm>

namespace kq {

void SubscriptionBackoff::record(Kind kind) {
  if (kind_ != kind) {
    kind_ = kind;
    step_ = 0;
  }
  const auto bound = kind == Kind::transient
                         ? kTransientBounds[std::min<std::size_t>(step_, kTransientBounds.size() - 1)]
                         : kRateLimitBounds[std::min<std::size_t>(step_, kRateLimitBounds.size() - 1)];
  ++step_;
  blockedUntil_ = clock_.now() + randomJitter(std::chrono::duration_cast<std::chrono::microseconds>(bound), random_);
}

void SubscriptionBackoff::reset() {
  kind_ = Kind::none;
  step_ = 0;
  blockedUntil_.reset();
}

bool SubscriptionBackoff::isOpen() const { return blockedUntil_ && clock_.now() < *blockedUntil_; }

std::chrono::microseconds SubscriptionBackoff::remaining() const {
  if (!blockedUntil_) return std::chrono::microseconds(0);
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*blockedUntil_ - clock_.now());
  return std::max(left, std::chrono::microseconds(0));
}

long long SubscriptionBackoff::remainingSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(remaining()).count();
}

long long SubscriptionBackoff::remainingSecondsAtLeastOne() const { return std::max(1LL, remainingSeconds()); }

}  // namespace kq
