/*
 * Takes a session's tunnel down and clears the account after it, holding a scope guard over the
 * connection fences throughout. A failure of the disconnect or of the check comes back in the
 * result, while one from the cleanup is thrown, so a caller has to handle both.
 */
#include "client/account/auth_gate_teardown.h"

#include "client/connection/connect_fences.h"
#include "client/foundation/async/timeout.h"

namespace kq {

namespace {

// Pairs the fence's begin and end whatever happens in between.
class TeardownFence {
 public:
  explicit TeardownFence(ConnectFences& fences) : fences_(fences) {
    fences_.advanceEpoch();
    ++fences_.boundedTeardownsInFlight;
  }
  ~TeardownFence() {
    fences_.advanceEpoch();
    if (fences_.boundedTeardownsInFlight > 0) --fences_.boundedTeardownsInFlight;
  }
  TeardownFence(const TeardownFence&) = delete;
  TeardownFence& operator=(const TeardownFence&) = delete;

 private:
  ConnectFences& fences_;
};

}  // namespace

QCoro::Task<TunnelTeardownResult> runBoundedTunnelTeardown(std::function<QCoro::Task<bool>()> disconnect,
                                                           std::function<QCoro::Task<void>()> cleanup,
                                                           std::function<QCoro::Task<bool>()> stillConnected,
                                                           ConnectFences& fences, Clock& clock) {
  TeardownFence fence(fences);
  TunnelTeardownResult result;
  try {
    co_await withTimeout(disconnect(), kTeardownStepLimit, clock);
    result.stillConnected = co_await withTimeout(stillConnected(), kTeardownStepLimit, clock);
  } catch (...) {
    result.error = std::current_exception();
    result.stillConnected = true;
  }
  // Outside the try, so a cleanup error is not mistaken for a tunnel that stayed up. The bool from
  // `disconnect` is discarded: the check decides.
  if (!result.error && !result.stillConnected) co_await cleanup();
  co_return result;
}

}  // namespace kq
