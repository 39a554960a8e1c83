// The scripted core's desktop TUN entry points (FAKE_SCRIPTED), set by tests through the
// fake_tun_* hooks: the IPv6 leak guard, the pre-flight probe, the asynchronous start task and
// its status, and the blocking start, which can be held until the test releases it.
//   FAKE_TUN_SYNC   the core lacks the asynchronous start group (an older core)
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "native/zuvavoroz/c_texts.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct TunScript {
  std::mutex mutex;
  std::condition_variable released;
  int guardSetResult = -1;  // the default: the guard request fails
  int guardEffective = -1;  // -1: unknown
  std::optional<std::string> probe = std::string(R"({"can_start":false,"errors":["no tun here"]})");
  int64_t asyncTask = 7;
  int terminalStatus = 0;   // what the status answers once `pollsBeforeTerminal` polls answered 0
  int pollsBeforeTerminal = -1;  // -1: the task never ends
  int syncCode = 0;
  bool holdSync = false;
  std::map<std::string, int> counts;
  std::string lastBypass;
};

TunScript& tun() {
  static TunScript* s = new TunScript();  // outlives every worker thread of the test process
  return *s;
}

int32_t failWith(const char* text) {
  zuv::threadLastError() = text;
  return -1;
}

}  // namespace

// --- scripting hooks ---
FAKE_EXPORT void fake_tun_reset() {
  std::lock_guard lock(tun().mutex);
  TunScript& s = tun();
  s.guardSetResult = -1;
  s.guardEffective = -1;
  s.probe = std::string(R"({"can_start":false,"errors":["no tun here"]})");
  s.asyncTask = 7;
  s.terminalStatus = 0;
  s.pollsBeforeTerminal = -1;
  s.syncCode = 0;
  s.holdSync = false;
  s.counts.clear();
  s.lastBypass.clear();
  s.released.notify_all();
}
FAKE_EXPORT void fake_tun_guard(int setResult, int effective) {
  std::lock_guard lock(tun().mutex);
  tun().guardSetResult = setResult;
  tun().guardEffective = effective;
}
// nullptr: the probe answers nothing.
FAKE_EXPORT void fake_tun_probe(const char* json) {
  std::lock_guard lock(tun().mutex);
  tun().probe = json ? std::optional<std::string>(json) : std::nullopt;
}
FAKE_EXPORT void fake_tun_async(int64_t task, int pollsBeforeTerminal, int terminalStatus) {
  std::lock_guard lock(tun().mutex);
  tun().asyncTask = task;
  tun().pollsBeforeTerminal = pollsBeforeTerminal;
  tun().terminalStatus = terminalStatus;
}
FAKE_EXPORT void fake_tun_sync(int code, int hold) {
  std::lock_guard lock(tun().mutex);
  tun().syncCode = code;
  tun().holdSync = hold != 0;
  if (!hold) tun().released.notify_all();
}
FAKE_EXPORT int fake_tun_count(const char* name) {
  std::lock_guard lock(tun().mutex);
  const auto it = tun().counts.find(name ? name : "");
  return it == tun().counts.end() ? 0 : it->second;
}
// The bypass list of the last start, as the core received it (valid until the next start).
FAKE_EXPORT const char* fake_tun_last_bypass() {
  static thread_local std::string copy;
  std::lock_guard lock(tun().mutex);
  copy = tun().lastBypass;
  return copy.c_str();
}
// --- end scripting hooks ---

FAKE_EXPORT int32_t dravi_set_tun_ipv6_leak_guard(int32_t) {
  std::lock_guard lock(tun().mutex);
  ++tun().counts["guard_set"];
  return tun().guardSetResult == -1 ? failWith("fake: no tun") : tun().guardSetResult;
}
FAKE_EXPORT int32_t dravi_get_tun_ipv6_leak_guard() {
  std::lock_guard lock(tun().mutex);
  return tun().guardEffective;
}
FAKE_EXPORT int32_t dravi_tun_native_start(const char* ips) {
  std::unique_lock lock(tun().mutex);
  ++tun().counts["sync_start"];
  tun().lastBypass = ips ? ips : "";
  tun().released.wait(lock, [] { return !tun().holdSync; });
  ++tun().counts["sync_done"];
  if (tun().lastBypass == "[]") return failWith("fake: no bypass");
  return tun().syncCode;
}
FAKE_EXPORT void dravi_tun_native_stop() {
  std::lock_guard lock(tun().mutex);
  ++tun().counts["stop"];
}

#ifndef FAKE_TUN_SYNC
FAKE_EXPORT char* dravi_tun_probe() {
  std::lock_guard lock(tun().mutex);
  ++tun().counts["probe"];
  return tun().probe ? zuv::mallocCopy(*tun().probe) : nullptr;
}
FAKE_EXPORT int64_t dravi_tun_native_start_async(const char* ips) {
  std::lock_guard lock(tun().mutex);
  ++tun().counts["async_start"];
  tun().lastBypass = ips ? ips : "";
  return tun().asyncTask;
}
FAKE_EXPORT int32_t dravi_tun_native_start_status(int64_t task) {
  std::lock_guard lock(tun().mutex);
  TunScript& s = tun();
  if (task != s.asyncTask) return -2;
  const int polls = s.counts["status"]++;
  if (s.pollsBeforeTerminal < 0 || polls < s.pollsBeforeTerminal) return 0;
  return s.terminalStatus;
}
FAKE_EXPORT void dravi_tun_native_start_forget(int64_t) {
  std::lock_guard lock(tun().mutex);
  ++tun().counts["forget"];
}
#endif
