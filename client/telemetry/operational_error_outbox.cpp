/*
 * Puts every journal operation through one serial lock and moves the file work to a worker. An
 * operation opens a short-lived OperationalOutboxFile with the cached key and the shared `loaded_`
 * state, which carries what one operation left over to the next. Arguments are checked before
 * queuing, so a bad call fails in the caller and takes no turn on the lock. The jobs capture
 * `this`, so the outbox must outlive them.
 */
#include "client/telemetry/operational_error_outbox.h"

#include <algorithm>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

using json = nlohmann::ordered_json;

OperationalErrorOutbox::OperationalErrorOutbox(std::filesystem::path file, JournalKeySource key, Clock& clock)
    : path_(std::move(file)), key_(std::move(key)), clock_(clock) {}

QCoro::Task<OperationalOutboxFile> OperationalErrorOutbox::file() {
  auto key = co_await key_.get();
  // The clock is captured by pointer and not through `this`, because the file object is moved to
  // the worker.
  Clock* clock = &clock_;
  OperationalOutboxFile f(
      path_, *key,
      [clock] { return std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count(); },
      loaded_);
  f.setStepHook(hook_);
  co_return f;
}

// The leftover ".tmp" and ".bak" count as well, since the journal can be restored from them. A
// failing check counts as absent instead of throwing.
QCoro::Task<bool> OperationalErrorOutbox::journalExists() const {
  auto check = [path = path_] {
    std::error_code ec;
    for (const char* suffix : {"", ".tmp", ".bak"})
      if (std::filesystem::exists(path.string() + suffix, ec)) return true;
    return false;
  };
  co_return co_await runOnWorker(std::move(check), "kq-op-outbox");
}

// Not a coroutine itself: validation throws at the call, not when the task is awaited.
QCoro::Task<void> OperationalErrorOutbox::put(const json& event) {
  auto valid = validateEvent(event);  // refused before anything is queued
  auto job = [this, valid = std::move(valid)]() -> QCoro::Task<void> {
    auto f = co_await file();
    // The worker holds its own share of the counter, and f.put() returns how many events it
    // dropped to make room.
    auto dropped = diskDropped_;
    auto work = [f = std::move(f), valid, dropped]() mutable { *dropped += f.put(valid); };
    co_await runOnWorker(std::move(work), "kq-op-outbox");
  };
  return lock_.run(std::move(job));
}

QCoro::Task<void> OperationalErrorOutbox::ack(const std::string& eventId) {
  if (!isValidOutboxId(eventId)) throw ArgumentError("eventId: invalid outbox id");
  auto job = [this, eventId]() -> QCoro::Task<void> {
    if (!co_await journalExists()) co_return;
    auto f = co_await file();
    auto work = [f = std::move(f), eventId]() mutable { f.ack(eventId); };
    co_await runOnWorker(std::move(work), "kq-op-outbox");
  };
  return lock_.run(std::move(job));
}

QCoro::Task<std::vector<json>> OperationalErrorOutbox::readForUpload(int limit, std::function<bool(const json&)> filter) {
  // Out-of-range limits are clamped, not refused: 0 becomes 1 and 500 becomes 100.
  const auto cap = static_cast<std::size_t>(std::clamp(limit, 1, 100));
  auto job = [this, cap, filter = std::move(filter)]() -> QCoro::Task<std::vector<json>> {
    if (!co_await journalExists()) co_return std::vector<json>{};
    auto f = co_await file();
    auto work = [f = std::move(f)]() mutable { return f.loadAll(); };
    auto live = co_await runOnWorker(std::move(work), "kq-op-outbox");
    std::vector<json> out;
    for (const auto& [id, event] : live.entries()) {
      // The cap counts only events that passed the filter, so events the filter rejects cannot
      // crowd out later ones.
      if (out.size() >= cap) break;
      if (!filter || filter(event)) out.push_back(event);
    }
    co_return out;
  };
  return lock_.run(std::move(job));
}

}  // namespace kq
