#pragma once
// Keeps a signed-in client in step with the panel's view of the account's access: long-polls
// "user.entitlement.watch" after the last generation seen, has the host re-read the snapshot of a
// newer generation and tear the connection down when the new state is not active. Everything it
// does to the rest of the client goes through the host's hooks. Every start, stop and reset moves
// the epoch on; work of an older epoch ends at its next step, and its back-off sleeps end at once.
// The shell's older refreshes go on whatever the watch does. UI thread only.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/random_jitter.h"
#include "client/shop/entitlement_watch_answer.h"

namespace kq {

class Clock;

namespace detail {
struct EntitlementWatchState;
}

struct EntitlementWatchHooks {
  // One long poll: the answer's data object.
  std::function<QCoro::Task<nlohmann::ordered_json>(std::int64_t afterGeneration, std::int64_t waitMs)> request;
  // The entitlement generation of the current subscription snapshot.
  std::function<QCoro::Task<std::optional<std::int64_t>>()> baselineGeneration;
  std::function<QCoro::Task<EntitlementApplyResult>(std::int64_t generation, EntitlementAccessState state)>
      applySnapshot;
  std::function<QCoro::Task<void>(EntitlementWatchRecord record)> onRevoked;
  std::function<QCoro::Task<void>(std::exception_ptr error)> onSessionEnded;
  // Before any teardown, as soon as a newer state that is not active is seen.
  std::function<void()> onRevocationNoticed;
  std::function<bool(std::int64_t loginGeneration)> isLoginGenerationCurrent;
  std::function<void(const std::string&)> log;  // the host adds the tag
};

class EntitlementWatch {
 public:
  // `random` draws the back-off; the default is seeded from the system, so clients spread out.
  EntitlementWatch(EntitlementWatchHooks hooks, Clock& clock, RandomSource random = makeRandomSource());
  ~EntitlementWatch();
  EntitlementWatch(const EntitlementWatch&) = delete;
  EntitlementWatch& operator=(const EntitlementWatch&) = delete;

  // Resets, then runs the poll loop for a new epoch without waiting for it; false (and no loop)
  // when the document holds no usable watch entry.
  bool start(std::int64_t loginGeneration, const nlohmann::ordered_json& capsDocument,
             std::optional<std::int64_t> baseline);
  void reset();
  void stopAt(std::uint64_t epoch);
  bool isCurrent(std::uint64_t epoch) const;
  bool isRunning() const;
  std::uint64_t epoch() const;
  std::optional<std::int64_t> cursor() const;
  std::optional<std::int64_t> appliedGeneration() const;

  // The full-jitter ceiling after `failures` consecutive failures: 1 s doubling to 600 s.
  static std::chrono::seconds backoffCeiling(int failures);

 private:
  // Shared with the running loop and applier, which outlive a reset until their next step.
  std::shared_ptr<detail::EntitlementWatchState> state_;
};

}  // namespace kq
