#pragma once
// The scripted core's TUN health hooks, reached through the very module a worker opens: the same
// path (a copy elsewhere is a second module with a sequence of its own); by default the library
// at its build path. Tests that use it define KQ_FAKE_CORES_DIR.
#include <cstdint>
#include <filesystem>

#include "client/core/core_load_failure.h"
#include "client/core/native_library.h"

namespace kq::test {

inline std::filesystem::path fakeCorePath(const char* variant) {
  return std::filesystem::path(KQ_FAKE_CORES_DIR) / variant / kCoreLibraryFileName;
}

// One loaded scripted core and its exported test hooks, looked up by name.
class ScriptedCoreModule {
 public:
  explicit ScriptedCoreModule(const std::filesystem::path& library) : library_(NativeLibrary::open(library)) {}
  const NativeLibrary& library() const { return library_; }

 protected:
  template <typename F>
  F call(const char* name) const {
    return reinterpret_cast<F>(library_.require(name));
  }

 private:
  NativeLibrary library_;
};

class FakeHealthHooks : public ScriptedCoreModule {
 public:
  explicit FakeHealthHooks(const std::filesystem::path& library = path()) : ScriptedCoreModule(library) {}
  static std::filesystem::path path() { return fakeCorePath("scripted"); }

  void raise() const { call<void (*)()>("fake_health_raise")(); }
  void release() const { call<void (*)()>("fake_health_release")(); }
  uint64_t sequence() const { return call<uint64_t (*)()>("fake_health_sequence")(); }
  int waiting() const { return call<int (*)()>("fake_health_waiting")(); }
  uint32_t lastTimeoutMs() const { return call<uint32_t (*)()>("fake_health_last_timeout")(); }
};

}  // namespace kq::test
