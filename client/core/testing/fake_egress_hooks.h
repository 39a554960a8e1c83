#pragma once
// The scripted core's transactional egress hooks, reached through the very module the code under
// test opens (the same absolute path). Creating the hooks resets the answers, not the core's
// record on disk. Tests that use it define KQ_FAKE_CORES_DIR.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "client/core/testing/fake_health_hooks.h"

namespace kq::test {

class FakeEgressHooks : public ScriptedCoreModule {
 public:
  explicit FakeEgressHooks(const std::filesystem::path& library = fakeCorePath("scripted")) : ScriptedCoreModule(library) {
    reset();
  }

  // Natural answers, no holds, zero counters, not configured, capability entries on, session ids
  // accepted.
  void reset() const { call<void (*)()>("fake_egress_reset")(); }

  // For outbounds that carry `key` as a text value ("*": every outbound). arm: "" natural,
  // "armed", "already_armed", "already_committed" or a management error code; status: "" committed,
  // a switch status ("failed", "superseded", "committed_but_not_persisted",
  // "data_plane_unavailable") or a management error code; skew: added to the switch answer's
  // generation. The latest matching script wins.
  void script(const std::string& key, const std::string& arm, const std::string& status,
              int64_t generationSkew = 0) const {
    call<void (*)(const char*, const char*, const char*, int64_t)>("fake_egress_script")(key.c_str(), arm.c_str(),
                                                                                         status.c_str(), generationSkew);
  }
  // The raw text an entry point answers from now on, leaving the record alone; none: null.
  void answer(const char* entryPoint, const std::optional<std::string>& text) const {
    call<void (*)(const char*, const char*)>("fake_egress_answer")(entryPoint, text ? text->c_str() : nullptr);
  }
  void clearAnswer(const char* entryPoint) const { call<void (*)(const char*)>("fake_egress_answer_clear")(entryPoint); }

  // A held entry point does its work and writes the record, then answers once released.
  void hold(const char* entryPoint, bool on) const { call<void (*)(const char*, int)>("fake_egress_hold")(entryPoint, on); }
  int waiting(const char* entryPoint) const { return call<int (*)(const char*)>("fake_egress_waiting")(entryPoint); }

  int calls(const char* entryPoint) const { return call<int (*)(const char*)>("fake_egress_calls")(entryPoint); }
  std::string lastRequest(const char* entryPoint) const {
    return call<const char* (*)(const char*)>("fake_egress_last_request")(entryPoint);
  }
  // The core's record as JSON text ({"phase", ..., "next_generation", "active_outbound"}); none
  // when it cannot be read (no data folder yet, a damaged file).
  std::optional<std::string> record() const {
    const char* text = call<const char* (*)()>("fake_egress_record")();
    return text ? std::optional<std::string>(text) : std::nullopt;
  }

  void capabilities(bool on) const { call<void (*)(int)>("fake_egress_capabilities")(on); }
  void connectionSession(int32_t value) const { call<void (*)(int32_t)>("fake_egress_connection_session")(value); }
};

}  // namespace kq::test
