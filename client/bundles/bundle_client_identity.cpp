/*
 * Resets the client's bundle state: one function empties the identity here and then in the core,
 * the other ends a running fetch loop and logs its totals.
 */
#include "client/bundles/bundle_client_identity.h"

#include "client/foundation/log/app_log.h"

namespace kq {

std::int64_t clearClientIdentity(BundleClientIdentity& identity, BundleCoreCalls& core,
                                 const std::function<void()>& notifyKillSwitchChanged) {
  identity = BundleClientIdentity{};
  if (notifyKillSwitchChanged) notifyKillSwitchChanged();
  // Sent before the group check, so a core answered with -2 below can still receive the empty key.
  core.setSessionKeyGuarded("");
  if (!core.hasBundleFunctions()) return kBundleFunctionsMissing;
  return core.setClientIdentity("{}");
}

void BundleFetchLoop::stop() {
  if (!running) return;
  running = false;
  // Emptying the member first means one cancel is called at most once.
  if (auto cancel = std::exchange(cancelTimer, nullptr)) cancel();
  consecutiveFailures = 0;
  immediateFirstCycleScheduled = false;
  appLog("[BundleFetcher] stopped: attempts=" + std::to_string(counters.attempts) +
         " success=" + std::to_string(counters.successes) + " fail=" + std::to_string(counters.failures) +
         " staged=" + std::to_string(counters.staged) + " activations=" + std::to_string(counters.activations));
}

}  // namespace kq
