/*
 * Follows a login's entitlement by long polling. runLoop() asks for what is newer than the cursor,
 * noteChange() puts a change into a single pending slot, and runApplier() empties that slot
 * through the teardown and snapshot hooks. They share one state object, which the coroutines keep
 * alive by shared_ptr even after the watch is gone. Each coroutine carries the epoch it was
 * started with; a reset or stop raises the epoch, and the older ones end when they next compare.
 * Nothing locks the state, so it must be used from one thread.
 */
#include "client/shop/entitlement_watch.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "client/account/session/session_end_errors.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/network_exceptions.h"
#include "client/foundation/errors/panel_exceptions.h"

namespace kq {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr std::array<std::chrono::seconds, 10> kBackoffCeilings{1s, 2s, 4s, 8s, 16s, 30s, 60s, 120s, 300s, 600s};
constexpr std::chrono::seconds kApplierBusyPause{1};

// `error` must not be null, as it is rethrown to get its type back. The same exception with
// another reason is not a match.
bool coreLacksWatch(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ProviderV3ContractIncompatibility& e) {
    return e.reason() == "provider_v3_action_unsupported";
  } catch (...) {
    return false;
  }
}

bool active(const EntitlementWatchRecord& r) { return r.accessState == EntitlementAccessState::active; }

// Whether `candidate` replaces what waits to be applied: newer, or as new and revoking.
bool supersedes(const EntitlementWatchRecord& candidate, const std::optional<EntitlementWatchRecord>& pending) {
  if (!pending || pending->generation < candidate.generation) return true;
  // With generation 7 active waiting, 7 revoked replaces it; the other way round the revocation
  // stays.
  return pending->generation == candidate.generation && !active(candidate) && active(*pending);
}

}  // namespace

namespace detail {

struct EntitlementWatchState {
  EntitlementWatchHooks hooks;
  Clock& clock;
  RandomSource random;

  std::optional<EntitlementWatchCaps> caps;
  std::optional<std::int64_t> loginGeneration;
  // What the next poll asks after. It can run ahead of appliedGeneration while a snapshot is still
  // being applied, and is empty until a baseline is known.
  std::optional<std::int64_t> cursor;
  std::optional<std::int64_t> appliedGeneration;
  std::uint64_t epoch = 0;
  int requestFailures = 0;
  int applyFailures = 0;
  // The newest generation whose teardown was started. The -1 in these three lies below any
  // accepted generation, since negative baselines are refused.
  std::int64_t lastRevokedGeneration = -1;
  std::int64_t highestSeenGeneration = -1;
  std::int64_t lastNoticedRevocation = -1;
  bool running = false;
  bool sessionEndedHandled = false;
  struct Sleep {
    TimerHandle timer;
    Completer<void> done;
  };
  // Keyed by an id that is not reused, so a timer finds its own entry or none.
  std::map<std::uint64_t, Sleep> sleeps;
  std::uint64_t nextSleep = 0;
  bool applying = false;
  std::optional<EntitlementWatchRecord> pending;

  EntitlementWatchState(EntitlementWatchHooks h, Clock& c, RandomSource r) : hooks(std::move(h)), clock(c), random(std::move(r)) {}

  void log(const std::string& line) const {
    if (hooks.log) hooks.log(line);
  }

  // The login check goes through a hook that is called without a test for null, unlike log, so it
  // has to be set.
  bool isCurrent(std::uint64_t e) const {
    return running && e == epoch && loginGeneration && hooks.isLoginGenerationCurrent(*loginGeneration);
  }

  void cancelSleeps() {
    // Resumed from the event loop: the sleepers find their epoch stale there, not inside a reset.
    auto cancelled = std::move(sleeps);
    // A moved-from map is valid but its content is unspecified, so it is emptied explicitly.
    sleeps.clear();
    for (auto& [id, sleep] : cancelled) {
      sleep.timer.cancel();
      if (!sleep.done.isCompleted()) sleep.done.completeLater();
    }
  }

  void reset() {
    running = false;
    // Raised, not set back to 0: a coroutine from before the reset must not find its epoch valid
    // again.
    ++epoch;
    caps.reset();
    loginGeneration.reset();
    cursor.reset();
    appliedGeneration.reset();
    pending.reset();
    applying = false;
    requestFailures = applyFailures = 0;
    lastRevokedGeneration = highestSeenGeneration = lastNoticedRevocation = -1;
    sessionEndedHandled = false;
    cancelSleeps();
  }

  // Acts just for the epoch that is still in force, so a late caller cannot stop a newer watch.
  // Unlike reset(), it leaves the cursor and the applied generation readable.
  void stopAt(std::uint64_t e) {
    if (e != epoch) return;
    running = false;
    ++epoch;
    pending.reset();
    cancelSleeps();
  }
};

}  // namespace detail

namespace {

using State = detail::EntitlementWatchState;

// Returns at once for a stale epoch or a delay of zero. It can also wake early through
// cancelSleeps(), so callers check the epoch again afterwards.
QCoro::Task<void> sleepFor(std::shared_ptr<State> s, std::uint64_t e, std::chrono::milliseconds delay) {
  if (!s->isCurrent(e) || delay <= 0ms) co_return;
  const std::uint64_t id = ++s->nextSleep;
  auto& sleep = s->sleeps[id];
  SharedTask<void> done = sleep.done.future();
  // A weak pointer, so a waiting timer does not itself keep the state alive.
  std::weak_ptr<State> weak = s;
  sleep.timer = s->clock.singleShot(delay, [weak, id] {
    const auto state = weak.lock();
    if (!state) return;
    const auto it = state->sleeps.find(id);
    if (it == state->sleeps.end()) return;
    // The entry is taken out before completing, because the coroutine this wakes may start another
    // sleep or cancel them all, and both change the map.
    Completer<void> completion = std::move(it->second.done);
    state->sleeps.erase(it);
    completion.complete();
  });
  co_await done;
}

// `failures` is a counter inside the state, which `s` keeps alive during the wait. It is raised
// after the sleep, so the first failure waits under the 1 s ceiling and the second under 2 s.
QCoro::Task<void> sleepBackoff(std::shared_ptr<State> s, std::uint64_t e, int& failures) {
  const auto ceiling = std::chrono::duration_cast<std::chrono::microseconds>(EntitlementWatch::backoffCeiling(failures));
  const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(randomJitter(ceiling, s->random));
  co_await sleepFor(s, e, delay);
  ++failures;
}

// The poll loop and the applier can both meet a session-end error. The flag and the stop come
// before the await, so whichever is second returns without calling the hook again.
QCoro::Task<void> endSession(std::shared_ptr<State> s, std::uint64_t e, std::exception_ptr error) {
  if (!s->isCurrent(e) || s->sessionEndedHandled) co_return;
  s->sessionEndedHandled = true;
  s->stopAt(e);
  co_await s->hooks.onSessionEnded(error);
}

// True: poll again.
QCoro::Task<bool> decide(std::shared_ptr<State> s, std::uint64_t e, std::exception_ptr error) {
  if (isRequestCancelled(error)) {
    // The application is quitting: a back-off would only wait for a loop that has ended.
    s->log("Entitlement watch stopped: the application is quitting.");
    s->stopAt(e);
    co_return false;
  }
  if (coreLacksWatch(error)) {
    s->log("Entitlement watch unsupported by this Core; using legacy refresh signals.");
    s->stopAt(e);
    co_return false;
  }
  // Errors without a panel code give an empty optional, which equals none of the codes below.
  // These codes are tested before the general session-end check, so they do not end the session.
  const std::optional<int> code = panelErrorCode(error);
  if (code == 4001) {
    s->log("Entitlement watch request violated the server contract; watch stopped for this session.");
    s->stopAt(e);
    co_return false;
  }
  if (code == 4004) {
    s->log("Entitlement watch is unavailable for this account; using legacy refresh signals.");
    s->stopAt(e);
    co_return false;
  }
  if (code == 4009) {
    // Another poll of this device is held: wait it out without counting a failure.
    co_await sleepFor(s, e, std::chrono::milliseconds(s->caps ? s->caps->maxWaitMs : 0));
    co_return true;
  }
  if (isSessionEndedError(error, code)) {
    co_await endSession(s, e, error);
    co_return false;
  }
  s->log("Entitlement watch transient failure" + (code ? " (code " + std::to_string(*code) + ")" : std::string()) +
         ": " + errorText(error));
  co_await sleepBackoff(s, e, s->requestFailures);
  co_return true;
}

// One applier runs at a time. It copies the record and empties the slot before any await, so a
// change that arrives meanwhile has a place to wait and is taken on the next turn.
QCoro::Task<void> runApplier(std::shared_ptr<State> s, std::uint64_t e) {
  while (s->isCurrent(e) && s->pending) {
    const EntitlementWatchRecord p = *s->pending;
    s->pending.reset();
    if (s->appliedGeneration && *s->appliedGeneration >= p.generation) continue;
    // Marked before the hook runs, so a retry of the same generation does not repeat the teardown.
    // If the teardown throws, that is logged and the snapshot is still applied.
    if (!active(p) && p.generation > s->lastRevokedGeneration) {
      s->lastRevokedGeneration = p.generation;
      std::exception_ptr teardownError;
      try {
        co_await s->hooks.onRevoked(p);
      } catch (...) {
        teardownError = std::current_exception();
      }
      if (teardownError) s->log("Entitlement revocation teardown failed closed: " + errorText(teardownError));
      if (!s->isCurrent(e)) break;
    }
    std::optional<EntitlementApplyResult> result;
    // Errors are kept and handled below because co_await is not allowed inside a catch block.
    std::exception_ptr applyError;
    try {
      result = co_await s->hooks.applySnapshot(p.generation, p.accessState);
    } catch (...) {
      applyError = std::current_exception();
    }
    if (!s->isCurrent(e)) break;
    // Success needs a generation at least as new as the one asked for: for 7, an answer of 6 is
    // retried, while 9 counts and makes a waiting 8 be skipped above.
    if (result && result->safelyApplied && result->appliedGeneration && *result->appliedGeneration >= p.generation) {
      const std::int64_t applied = *result->appliedGeneration;
      s->appliedGeneration = std::max(s->appliedGeneration.value_or(applied), applied);
      s->cursor = std::max(s->cursor.value_or(applied), applied);
      s->applyFailures = 0;
      continue;
    }
    if (!applyError) {
      s->log("Entitlement snapshot did not safely apply generation " + std::to_string(p.generation) +
             "; keeping the previous applied cursor.");
    } else if (isSessionEndedError(applyError, panelErrorCode(applyError))) {
      co_await endSession(s, e, applyError);
      break;
    } else {
      s->log("Entitlement snapshot refresh failed: " + errorText(applyError));
    }
    // Put back for another try unless something stronger came in: a failed 7 does not displace a
    // waiting 8.
    if (supersedes(p, s->pending)) s->pending = p;
    co_await sleepBackoff(s, e, s->applyFailures);
  }
  // After a reset the flag may belong to a newer applier, so a stale one leaves it alone.
  if (s->epoch == e) s->applying = false;
}

void noteChange(const std::shared_ptr<State>& s, const EntitlementWatchRecord& r, std::uint64_t e) {
  // An equal generation is let through, as a revocation may carry the number of an active record
  // already seen.
  if (!s->isCurrent(e) || !r.changed || !r.snapshotRequired || !s->appliedGeneration ||
      *s->appliedGeneration >= r.generation || r.generation < s->highestSeenGeneration)
    return;
  s->highestSeenGeneration = r.generation;
  s->cursor = std::max(s->cursor.value_or(r.generation), r.generation);
  if (supersedes(r, s->pending)) s->pending = r;
  // Told once per generation and before any applying, apart from the teardown, which the applier
  // does.
  if (!active(r) && r.generation > s->lastNoticedRevocation) {
    s->lastNoticedRevocation = r.generation;
    if (s->hooks.onRevocationNoticed) s->hooks.onRevocationNoticed();
  }
  if (!s->applying) {
    // Set before the spawn: the applier starts running at once and may even finish and clear the
    // flag before spawnDetached() returns.
    s->applying = true;
    spawnDetached(runApplier(s, e), "entitlement snapshot applier");
  }
}

QCoro::Task<void> runLoop(std::shared_ptr<State> s, std::uint64_t e) {
  while (s->isCurrent(e)) {
    std::exception_ptr failure;
    try {
      // Without a cursor there is nothing to ask after, so the baseline hook is asked first, with
      // back-off until it gives a generation of 0 or more.
      if (!s->cursor) {
        const std::optional<std::int64_t> baseline = co_await s->hooks.baselineGeneration();
        if (!s->isCurrent(e)) co_return;
        if (!baseline || *baseline < 0) {
          s->log("Entitlement watch baseline has no generation; using legacy refresh until a versioned user.sub "
                 "snapshot is available.");
          co_await sleepBackoff(s, e, s->requestFailures);
          continue;
        }
        s->cursor = *baseline;
        if (!s->appliedGeneration) s->appliedGeneration = *baseline;
        s->highestSeenGeneration = std::max(s->highestSeenGeneration, *baseline);
        s->requestFailures = 0;
      }
      // Copied, since the applier may move the cursor during the request and the answer must be
      // read against the value that was sent.
      const std::int64_t after = *s->cursor;
      const Json answer = co_await s->hooks.request(after, s->caps->defaultWaitMs);
      if (!s->isCurrent(e)) co_return;
      const std::optional<EntitlementWatchRecord> record = readWatchAnswer(answer, after);
      if (!record) {
        s->log("Entitlement watch returned a malformed schema-v1 response; watch stopped and legacy refresh remains "
               "enabled.");
        s->stopAt(e);
        co_return;
      }
      s->requestFailures = 0;
      if (record->changed) {
        s->cursor = record->generation;
        noteChange(s, *record, e);
        // While the applier is busy the next poll waits up to a second, so a run of quick changes
        // gathers in the pending slot without rapid polling.
        if (s->applying) co_await sleepFor(s, e, kApplierBusyPause);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // No failure means poll again, also after an answer without a change; the server's wait sets
    // the pace there.
    if (!failure) continue;
    QCoro::Task<bool> deciding = decide(s, e, failure);
    if (!co_await std::move(deciding)) co_return;
  }
}

}  // namespace

EntitlementWatch::EntitlementWatch(EntitlementWatchHooks hooks, Clock& clock, RandomSource random)
    : state_(std::make_shared<State>(std::move(hooks), clock, std::move(random))) {}

// The coroutines hold the state themselves; the reset makes them stale and wakes the sleeping ones
// so that they can end.
EntitlementWatch::~EntitlementWatch() { state_->reset(); }

bool EntitlementWatch::start(std::int64_t loginGeneration, const Json& capsDocument,
                             std::optional<std::int64_t> baseline) {
  // Comes before the parsing, so caps that cannot be read also end the previous watch.
  state_->reset();
  const auto caps = parseWatchCaps(capsDocument);
  if (!caps) return false;
  State& s = *state_;
  s.caps = caps;
  s.loginGeneration = loginGeneration;
  // With a baseline the loop polls straight away; without one it asks the hook first.
  s.cursor = s.appliedGeneration = baseline;
  s.highestSeenGeneration = baseline.value_or(-1);
  s.running = true;
  const std::uint64_t e = ++s.epoch;
  // Last, because the loop runs at once up to its first wait and needs the caps, login and epoch
  // in place.
  spawnDetached(runLoop(state_, e), "entitlement watch");
  return true;
}

void EntitlementWatch::reset() { state_->reset(); }
void EntitlementWatch::stopAt(std::uint64_t epoch) { state_->stopAt(epoch); }
bool EntitlementWatch::isCurrent(std::uint64_t epoch) const { return state_->isCurrent(epoch); }
bool EntitlementWatch::isRunning() const { return state_->running; }
std::uint64_t EntitlementWatch::epoch() const { return state_->epoch; }
std::optional<std::int64_t> EntitlementWatch::cursor() const { return state_->cursor; }
std::optional<std::int64_t> EntitlementWatch::appliedGeneration() const { return state_->appliedGeneration; }

std::chrono::seconds EntitlementWatch::backoffCeiling(int failures) {
  // Clamped at both ends: 0 or less gives 1 s, 4 gives 16 s, and 9 or more stays at 600 s.
  return kBackoffCeilings[static_cast<std::size_t>(std::clamp(failures, 0, static_cast<int>(kBackoffCeilings.size()) - 1))];
}

}  // namespace kq
