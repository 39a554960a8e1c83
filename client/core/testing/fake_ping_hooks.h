#pragma once
// The scripted core's ping answers and counters, reached through the very module the code under
// test opens (the same absolute path). Creating the hooks resets the scripted core. Tests that use
// it define KQ_FAKE_CORES_DIR.
#include <cstdint>
#include <filesystem>

#include "client/core/native_library.h"
#include "client/core/testing/fake_health_hooks.h"

namespace kq::test {

class FakePingHooks : public ScriptedCoreModule {
 public:
  explicit FakePingHooks(const std::filesystem::path& library = FakeHealthHooks::path()) : ScriptedCoreModule(library) {
    reset();
  }

  // Default answers (the asynchronous group and the extended ping as if missing) and zero counters.
  void reset() const { call<void (*)()>("fake_script_reset")(); }

  // Whether the asynchronous start gives a task, how many polls answer null before
  // `asyncResult` (-1: all of them), the extended ping's text (null: it answers null) and the
  // plain ping's milliseconds.
  void script(bool asyncStarts, int pollsBeforeResult, const char* asyncResult, const char* extendedResult,
              int64_t plainMs = 42) const {
    call<void (*)(int, int, const char*, const char*, int64_t)>("fake_ping_script")(asyncStarts ? 1 : 0,
                                                                                   pollsBeforeResult, asyncResult,
                                                                                   extendedResult, plainMs);
  }
  // "started", "polled", "cancelled", "forgotten", "forget_errors", "late_calls", "extended",
  // "plain", "texts_given", "texts_released", "texts_outstanding".
  int count(const char* what) const { return call<int (*)(const char*)>("fake_ping_count")(what); }
  uint32_t lastTimeoutMs() const { return call<uint32_t (*)()>("fake_ping_last_timeout")(); }
};

}  // namespace kq::test
