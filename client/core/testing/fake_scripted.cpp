// The scripted core's run-time answers (FAKE_SCRIPTED): codes, delays, state, lifecycle, documents,
// last error and the pings, set by tests through the fake_script_* and fake_ping_* hooks (its
// transactional egress is fake_scripted_egress.cpp). A start or stop can be held: the call then
// waits until the test releases it, so a "slow" stop costs no real time.
//   FAKE_NO_LIFECYCLE   the core lacks dravi_lifecycle_state (an older core)
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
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
  std::optional<std::string> egressTraffic;  // dravi_egress_traffic's answer for any outbound
  std::map<std::string, std::optional<std::string>> egressTrafficByTag;  // overrides it per outbound tag
  std::optional<std::string> kelvoraStatus = R"({"arms":[]})";  // none answers null
};

// The ping entry points. The asynchronous group and dravi_ping_ex are always exported here; by
// default they answer as if missing (the start refuses, the extended ping gives null), so the
// plain ping answers 42 as in the other variants.
struct PingScript {
  bool asyncStarts = false;         // false: dravi_ping_ex_async answers -1
  int pollsBeforeResult = 0;        // polls that answer null first; -1: every poll does
  std::optional<std::string> asyncResult;
  std::optional<std::string> extendedResult;  // dravi_ping_ex; none answers null
  int64_t plainMs = 42;
  int64_t nextTask = 1;
  std::map<int64_t, int> polls;     // running tasks and their polls so far
  std::set<const void*> texts;      // handed out, not yet released
  std::map<std::string, int> counts;
  uint32_t lastTimeoutMs = 0;
};

PingScript& ping() {
  static PingScript* p = new PingScript();  // shares script().mutex
  return *p;
}

// With script().mutex held.
char* giveText(PingScript& p, const std::string& text) {
  char* copy = zuv::mallocCopy(text);
  p.texts.insert(copy);
  ++p.counts["texts_given"];
  return copy;
}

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
    s.egressTraffic.reset();
    s.egressTrafficByTag.clear();
    s.kelvoraStatus = R"({"arms":[]})";
    ping() = PingScript();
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

// How the three pings answer from now on: whether the asynchronous start gives a task, how many
// polls answer null before `asyncResult` (-1: all of them), the extended ping's text (null answers
// null) and the plain ping's milliseconds. Counters are kept.
FAKE_EXPORT void fake_ping_script(int asyncStarts, int pollsBeforeResult, const char* asyncResult,
                                  const char* extendedResult, int64_t plainMs) {
  std::lock_guard lock(script().mutex);
  PingScript& p = ping();
  p.asyncStarts = asyncStarts != 0;
  p.pollsBeforeResult = pollsBeforeResult;
  p.asyncResult = text(asyncResult);
  p.extendedResult = text(extendedResult);
  p.plainMs = plainMs;
}
// Counters: "started", "polled", "cancelled", "forgotten", "forget_errors" (unknown or forgotten
// twice), "late_calls" (poll or cancel of a forgotten task), "extended", "plain", "texts_given",
// "texts_released", "texts_outstanding".
FAKE_EXPORT int fake_ping_count(const char* what) {
  std::lock_guard lock(script().mutex);
  PingScript& p = ping();
  if (std::strcmp(what, "texts_outstanding") == 0) return static_cast<int>(p.texts.size());
  const auto it = p.counts.find(what);
  return it == p.counts.end() ? 0 : it->second;
}
FAKE_EXPORT uint32_t fake_ping_last_timeout() {
  std::lock_guard lock(script().mutex);
  return ping().lastTimeoutMs;
}

FAKE_EXPORT int64_t dravi_ping_ex_async(const char*, uint32_t timeoutMs) {
  std::lock_guard lock(script().mutex);
  PingScript& p = ping();
  p.lastTimeoutMs = timeoutMs;
  if (!p.asyncStarts) return -1;
  ++p.counts["started"];
  const int64_t task = p.nextTask++;
  p.polls[task] = 0;
  return task;
}

FAKE_EXPORT char* dravi_ping_ex_poll(int64_t task) {
  std::lock_guard lock(script().mutex);
  PingScript& p = ping();
  const auto it = p.polls.find(task);
  if (it == p.polls.end()) {
    ++p.counts["late_calls"];
    return nullptr;
  }
  ++p.counts["polled"];
  const int polled = it->second++;
  if (p.pollsBeforeResult < 0 || polled < p.pollsBeforeResult || !p.asyncResult) return nullptr;
  return giveText(p, *p.asyncResult);
}

FAKE_EXPORT int32_t dravi_ping_ex_cancel(int64_t task) {
  std::lock_guard lock(script().mutex);
  PingScript& p = ping();
  ++p.counts[p.polls.count(task) ? "cancelled" : "late_calls"];
  return 0;
}

FAKE_EXPORT void dravi_ping_ex_forget(int64_t task) {
  std::lock_guard lock(script().mutex);
  PingScript& p = ping();
  ++p.counts[p.polls.erase(task) ? "forgotten" : "forget_errors"];
}

FAKE_EXPORT char* dravi_ping_ex(const char*, uint32_t timeoutMs) {
  std::lock_guard lock(script().mutex);
  PingScript& p = ping();
  ++p.counts["extended"];
  p.lastTimeoutMs = timeoutMs;
  return p.extendedResult ? giveText(p, *p.extendedResult) : nullptr;
}

FAKE_EXPORT int64_t dravi_ping(const char*, uint32_t timeoutMs) {
  std::lock_guard lock(script().mutex);
  PingScript& p = ping();
  ++p.counts["plain"];
  p.lastTimeoutMs = timeoutMs;
  return p.plainMs;
}

// dravi_frs (fake_core.cpp) reports every release here.
void fakePingTextReleased(const char* released) {
  if (!released) return;
  std::lock_guard lock(script().mutex);
  PingScript& p = ping();
  if (p.texts.erase(released)) ++p.counts["texts_released"];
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

// The transactional core's capability entries join the document (fake_scripted_egress.cpp).
std::string fakeEgressCapabilities(const std::string& document);

FAKE_EXPORT char* dravi_capabilities() {
  std::optional<std::string> document;
  {
    std::lock_guard lock(script().mutex);
    document = script().capabilities;
  }
  return document ? zuv::mallocCopy(fakeEgressCapabilities(*document)) : nullptr;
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
FAKE_EXPORT char* dravi_kelvora_status() {
  std::lock_guard lock(script().mutex);
  return script().kelvoraStatus ? zuv::mallocCopy(*script().kelvoraStatus) : nullptr;
}
// The text dravi_kelvora_status answers (null: a null answer).
FAKE_EXPORT void fake_script_kelvora_status(const char* json) {
  std::lock_guard lock(script().mutex);
  script().kelvoraStatus = text(json);
}
FAKE_EXPORT int32_t dravi_kelvora_switch(const char*) { return 0; }

// --- scripted routing reload ---
// dravi_reload_routing answers the scripted code (0 accepts) with the scripted last error; a held
// reload waits until the hold is lifted. The calls and the last routing text are kept.
namespace {
struct ReloadScript {
  int code = 0;
  bool hold = false;
  int waiting = 0;
  int calls = 0;
  std::string lastJson;
};
ReloadScript& reload() {
  static ReloadScript* r = new ReloadScript();  // shares script().mutex and script().released
  return *r;
}
}  // namespace

FAKE_EXPORT void fake_reload_script(int code, int hold) {
  {
    std::lock_guard lock(script().mutex);
    reload().code = code;
    reload().hold = hold != 0;
  }
  script().released.notify_all();
}
FAKE_EXPORT void fake_reload_reset() {
  {
    std::lock_guard lock(script().mutex);
    ReloadScript& r = reload();
    r.code = 0;
    r.hold = false;
    r.calls = 0;
    r.lastJson.clear();
  }
  script().released.notify_all();
}
FAKE_EXPORT void fake_reload_release() {
  {
    std::lock_guard lock(script().mutex);
    reload().hold = false;
  }
  script().released.notify_all();
}
FAKE_EXPORT int fake_reload_calls() {
  std::lock_guard lock(script().mutex);
  return reload().calls;
}
FAKE_EXPORT int fake_reload_waiting() {
  std::lock_guard lock(script().mutex);
  return reload().waiting;
}
// The routing text of the last call; valid until the next call.
FAKE_EXPORT const char* fake_reload_last_json() {
  std::lock_guard lock(script().mutex);
  return reload().lastJson.c_str();
}

FAKE_EXPORT int32_t dravi_reload_routing(const char* json) {
  Script& s = script();
  std::unique_lock lock(s.mutex);
  ReloadScript& r = reload();
  ++r.calls;
  r.lastJson = json ? json : "";
  ++r.waiting;
  s.released.wait(lock, [&r] { return !r.hold; });
  --r.waiting;
  if (r.code != 0) {
    zuv::threadLastError() = "fake: scripted routing rejection";
    return r.code;
  }
  zuv::threadLastError().clear();
  return 0;
}
// --- end scripted routing reload ---

// --- scripted egress capability ---
// dravi_transactional_egress_build_capability_v1: 1 (the replay interface) unless scripted off.
namespace {
int egressAbi = 1;
}
FAKE_EXPORT void fake_script_egress_abi(int value) {
  std::lock_guard lock(script().mutex);
  egressAbi = value;
}
FAKE_EXPORT int32_t dravi_transactional_egress_build_capability_v1() {
  std::lock_guard lock(script().mutex);
  return egressAbi;
}
// --- end scripted egress capability ---

// --- scripted egress traffic ---
// dravi_egress_traffic: the scripted document for every outbound; null (the default) answers none.
FAKE_EXPORT void fake_script_egress_traffic(const char* json) {
  std::lock_guard lock(script().mutex);
  script().egressTraffic = text(json);
}
// The answer for one outbound tag only (null: none for it).
FAKE_EXPORT void fake_script_egress_traffic_for(const char* tag, const char* json) {
  std::lock_guard lock(script().mutex);
  script().egressTrafficByTag[tag ? tag : ""] = text(json);
}
FAKE_EXPORT char* dravi_egress_traffic(const char* request) {
  std::lock_guard lock(script().mutex);
  const std::string asked = request ? request : "";
  for (const auto& [tag, answer] : script().egressTrafficByTag) {
    if (asked.find("\"" + tag + "\"") == std::string::npos) continue;
    return answer ? zuv::mallocCopy(*answer) : nullptr;
  }
  return script().egressTraffic ? zuv::mallocCopy(*script().egressTraffic) : nullptr;
}
// --- end scripted egress traffic ---

// --- scripted version ---
// dravi_ver: "fake-core 1.0" unless scripted; null makes the core answer no text.
namespace {
std::optional<std::string> coreVersion = std::string("fake-core 1.0");
}
FAKE_EXPORT void fake_script_version(const char* version) {
  std::lock_guard lock(script().mutex);
  coreVersion = text(version);
}
FAKE_EXPORT char* dravi_ver() {
  std::lock_guard lock(script().mutex);
  return coreVersion ? zuv::mallocCopy(*coreVersion) : nullptr;
}
// --- end scripted version ---
