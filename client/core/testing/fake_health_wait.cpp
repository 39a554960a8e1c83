// The scripted core's TUN health wait: tests raise the health sequence through a hook and the
// waiting call returns it. Built into the scripted variant only.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct HealthState {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t sequence = 1;
  uint64_t releases = 0;  // raised by fake_health_release: waiters return unchanged
  int waiting = 0;
  uint64_t calls = 0;
  uint32_t lastTimeoutMs = 0;
};

// Never destroyed: a worker may still be blocked in the wait while the process exits.
HealthState& health() {
  static HealthState* state = new HealthState;
  return *state;
}

}  // namespace

// The current sequence as soon as it differs from `last`, else once `timeoutMs` has passed.
FAKE_EXPORT uint64_t dravi_tun_health_wait(uint64_t last, uint32_t timeoutMs) {
  HealthState& s = health();
  std::unique_lock lock(s.mutex);
  ++s.calls;
  s.lastTimeoutMs = timeoutMs;
  const uint64_t releases = s.releases;
  ++s.waiting;
  s.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                     [&] { return s.sequence != last || s.releases != releases; });
  --s.waiting;
  return s.sequence;
}

// Moves the sequence on and wakes every waiting call.
FAKE_EXPORT void fake_health_raise() {
  HealthState& s = health();
  std::lock_guard lock(s.mutex);
  ++s.sequence;
  s.changed.notify_all();
}

// Returns the calls waiting now with the unchanged sequence, as a time-out would.
FAKE_EXPORT void fake_health_release() {
  HealthState& s = health();
  std::lock_guard lock(s.mutex);
  ++s.releases;
  s.changed.notify_all();
}

FAKE_EXPORT uint64_t fake_health_sequence() {
  HealthState& s = health();
  std::lock_guard lock(s.mutex);
  return s.sequence;
}

// Calls blocked in the wait right now.
FAKE_EXPORT int fake_health_waiting() {
  HealthState& s = health();
  std::lock_guard lock(s.mutex);
  return s.waiting;
}

FAKE_EXPORT uint64_t fake_health_calls() {
  HealthState& s = health();
  std::lock_guard lock(s.mutex);
  return s.calls;
}

// The time-out of the latest call.
FAKE_EXPORT uint32_t fake_health_last_timeout() {
  HealthState& s = health();
  std::lock_guard lock(s.mutex);
  return s.lastTimeoutMs;
}
