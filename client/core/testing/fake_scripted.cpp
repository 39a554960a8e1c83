// The scripted core's run-time answers (FAKE_SCRIPTED): codes, delays, state, lifecycle, documents
// and last error, set by tests through the fake_script_* hooks. A start or stop can be held: the
// call then waits until the test releases it, so a "slow" stop costs no real time.
//   FAKE_NO_LIFECYCLE   the core lacks dravi_lifecycle_state (an older core)
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "native/zuvavoroz/c_texts.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Script {
  std::mutex mutex;
  std::condition_variable released;
  int beginCode = 0;
  int endCode = 0;
  bool holdBegin = false;
  bool holdEnd = false;
  int beginWaiting = 0;
  int endWaiting = 0;
  int beginCalls = 0;
  int endCalls = 0;
  int engineState = 0;
  bool endStopsEngine = true;  // a stop that answers 0 leaves the engine stopped
  int lifecycle = 0;
  std::optional<std::string> runtimeStatus = std::string(R"({"state":"idle"})");
  std::optional<std::string> capabilities =
      std::string(R"({"geo":{"site":{"loaded":true,"sha256":"ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789","regex_v1":true}},)"
                  R"("hubrin":{"embedded_supported":true,"running":false,"listening_port":null}})");
  std::optional<std::string> lastError;  // overrides the calling thread's error when set
  int orphanCount = 0;
};

Script& script() {
  static Script* s = new Script();  // outlives every worker thread of the test process
  return *s;
}

std::optional<std::string> text(const char* value) {
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

FAKE_EXPORT void fake_script_reset() {
  Script& s = script();
  {
    std::lock_guard lock(s.mutex);
    s.beginCode = s.endCode = 0;
    s.holdBegin = s.holdEnd = false;
    s.beginCalls = s.endCalls = 0;
    s.engineState = 0;
    s.endStopsEngine = true;
    s.lifecycle = 0;
    s.runtimeStatus = R"({"state":"idle"})";
    s.lastError.reset();
    s.orphanCount = 0;
  }
  s.released.notify_all();
}
FAKE_EXPORT void fake_script_begin_code(int code) {
  std::lock_guard lock(script().mutex);
  script().beginCode = code;
}
FAKE_EXPORT void fake_script_end_code(int code) {
  std::lock_guard lock(script().mutex);
  script().endCode = code;
}
// Held calls wait until the hold is lifted (0 releases every waiting call).
FAKE_EXPORT void fake_script_hold_begin(int hold) {
  {
    std::lock_guard lock(script().mutex);
    script().holdBegin = hold != 0;
  }
  script().released.notify_all();
}
FAKE_EXPORT void fake_script_hold_end(int hold) {
  {
    std::lock_guard lock(script().mutex);
    script().holdEnd = hold != 0;
  }
  script().released.notify_all();
}
FAKE_EXPORT int fake_script_end_waiting() {
  std::lock_guard lock(script().mutex);
  return script().endWaiting;
}
FAKE_EXPORT int fake_script_begin_calls() {
  std::lock_guard lock(script().mutex);
  return script().beginCalls;
}
FAKE_EXPORT int fake_script_end_calls() {
  std::lock_guard lock(script().mutex);
  return script().endCalls;
}
// dravi_state's answer (1 running); whether a stop that answers 0 sets it to 0.
FAKE_EXPORT void fake_script_engine_state(int state, int endStopsEngine) {
  std::lock_guard lock(script().mutex);
  script().engineState = state;
  script().endStopsEngine = endStopsEngine != 0;
}
FAKE_EXPORT void fake_script_lifecycle(int state) {
  std::lock_guard lock(script().mutex);
  script().lifecycle = state;
}
// Null makes the core answer no document.
FAKE_EXPORT void fake_script_runtime_status(const char* json) {
  std::lock_guard lock(script().mutex);
  script().runtimeStatus = text(json);
}
FAKE_EXPORT void fake_script_capabilities(const char* json) {
  std::lock_guard lock(script().mutex);
  script().capabilities = text(json);
}
// Null goes back to the calling thread's own last error.
FAKE_EXPORT void fake_script_last_error(const char* error) {
  std::lock_guard lock(script().mutex);
  script().lastError = text(error);
}
FAKE_EXPORT void fake_script_orphan_count(int count) {
  std::lock_guard lock(script().mutex);
  script().orphanCount = count;
}

FAKE_EXPORT int32_t dravi_begin(const char*) {
  Script& s = script();
  std::unique_lock lock(s.mutex);
  ++s.beginCalls;
  ++s.beginWaiting;
  s.released.wait(lock, [&s] { return !s.holdBegin; });
  --s.beginWaiting;
  if (s.beginCode != 0) {
    zuv::threadLastError() = "fake: scripted start failure";
    return s.beginCode;
  }
  s.engineState = 1;
  s.lifecycle = 2;
  zuv::threadLastError().clear();
  return 0;
}

FAKE_EXPORT int32_t dravi_end() {
  Script& s = script();
  std::unique_lock lock(s.mutex);
  ++s.endCalls;
  ++s.endWaiting;
  s.released.wait(lock, [&s] { return !s.holdEnd; });
  --s.endWaiting;
  if (s.endCode == 0 && s.endStopsEngine) s.engineState = 0;
  return s.endCode;
}

FAKE_EXPORT int32_t dravi_state() {
  std::lock_guard lock(script().mutex);
  return script().engineState;
}

FAKE_EXPORT char* dravi_last_error() {
  {
    std::lock_guard lock(script().mutex);
    if (script().lastError) return zuv::mallocCopy(*script().lastError);
  }
  return zuv::threadLastError().empty() ? nullptr : zuv::mallocCopy(zuv::threadLastError());
}

#ifndef FAKE_NO_LIFECYCLE
FAKE_EXPORT int32_t dravi_lifecycle_state() {
  std::lock_guard lock(script().mutex);
  return script().lifecycle;
}
#endif

FAKE_EXPORT char* dravi_capabilities() {
  std::lock_guard lock(script().mutex);
  return script().capabilities ? zuv::mallocCopy(*script().capabilities) : nullptr;
}

FAKE_EXPORT char* dravi_runtime_status() {
  std::lock_guard lock(script().mutex);
  return script().runtimeStatus ? zuv::mallocCopy(*script().runtimeStatus) : nullptr;
}

FAKE_EXPORT int32_t dravi_tun_native_recover_orphans() {
  std::lock_guard lock(script().mutex);
  return script().orphanCount;
}

// The kelvora entry points, so the connection's tests see a core that binds them.
FAKE_EXPORT int32_t dravi_kelvora_subscribe(const char*) { return 0; }
FAKE_EXPORT char* dravi_kelvora_status() { return zuv::mallocCopy("{\"arms\":[]}"); }
FAKE_EXPORT int32_t dravi_kelvora_switch(const char*) { return 0; }
