/*
 * Keeps a cached yes/no answer from an injected probe and renews it with at most one read at a
 * time. refresh() runs probeOnce through the single flight; probeOnce writes the shared value and
 * completion time, from which stale() and lastValue() answer. Tunnel events subscribed in listenTo
 * start the same refresh.
 */
#include "client/nodes/tun_rule_routing_probe.h"

#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"

namespace kq {

TunRuleRoutingProbe::TunRuleRoutingProbe(ProbeAction probe, std::function<void()> onChanged, Logger log,
                                         Clock& clock, std::chrono::milliseconds freshness)
    : probe_(std::move(probe)), onChanged_(std::move(onChanged)), log_(std::move(log)), clock_(clock),
      freshness_(freshness) {}

bool TunRuleRoutingProbe::stale() const {
  if (flight_.running()) return false;
  if (!completedAt_->has_value()) return true;
  return clock_.monotonicNow() - **completedAt_ >= freshness_;
}

QCoro::Task<void> TunRuleRoutingProbe::refresh() {
  // The value and time go in as shared pointers and the callbacks as copies, so a suspended read
  // never touches this object. The clock goes in by address and must outlive the read.
  return flight_.run([this] { return probeOnce(probe_, value_, completedAt_, onChanged_, log_, &clock_); });
}

QCoro::Task<void> TunRuleRoutingProbe::probeOnce(
    ProbeAction probe, std::shared_ptr<bool> value,
    std::shared_ptr<std::optional<std::chrono::steady_clock::time_point>> completed, std::function<void()> onChanged,
    Logger log, Clock* clock) {
  // Stays empty when the probe throws, so the old value is kept. The completion time is stamped
  // either way, so a failure also waits out the freshness period.
  std::optional<bool> answer;
  try {
    answer = co_await probe();
  } catch (...) {
    if (log) log("[TunRuleRouting] capability probe failed: " + errorText(std::current_exception()));
  }
  *completed = clock->monotonicNow();
  if (answer && *answer != *value) {
    *value = *answer;
    if (log) log(std::string("[TunRuleRouting] kernel capability changed: tun_rule_routing_supported=") +
                 (*answer ? "true" : "false"));
    if (onChanged) onChanged();
  }
}

void TunRuleRoutingProbe::listenTo(ObservableValue<bool>& tunnelConnected) {
  subscription_ = tunnelConnected.subscribe([this](const bool&) {
    if (!flight_.running()) spawnDetached(refresh(), "tun rule routing probe");
  });
}

}  // namespace kq
