// A core whose ping poll blocks until the test releases it, as a core stuck inside a native call
// would; then it answers a 7 ms success. The batch limit of the latency test is shown with it.
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#define HANG_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Hang {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int waiting = 0;
  int64_t next = 1;
};

Hang& hang() {
  static Hang* h = new Hang();  // outlives the abandoned worker threads
  return *h;
}

}  // namespace

HANG_EXPORT void hang_reset() {
  std::lock_guard lock(hang().mutex);
  hang().released = false;
}
HANG_EXPORT void hang_release() {
  {
    std::lock_guard lock(hang().mutex);
    hang().released = true;
  }
  hang().changed.notify_all();
}
// Polls blocked right now.
HANG_EXPORT int hang_waiting() {
  std::lock_guard lock(hang().mutex);
  return hang().waiting;
}

HANG_EXPORT int64_t dravi_ping_ex_async(const char*, uint32_t) {
  std::lock_guard lock(hang().mutex);
  return hang().next++;
}
HANG_EXPORT char* dravi_ping_ex_poll(int64_t) {
  std::unique_lock lock(hang().mutex);
  ++hang().waiting;
  hang().changed.wait(lock, [] { return hang().released; });
  --hang().waiting;
  const char text[] = R"({"ok":true,"returned_ms":7,"cold_ms":7})";
  char* copy = static_cast<char*>(std::malloc(sizeof text));
  std::memcpy(copy, text, sizeof text);
  return copy;
}
HANG_EXPORT int32_t dravi_ping_ex_cancel(int64_t) { return 0; }
HANG_EXPORT void dravi_ping_ex_forget(int64_t) {}
HANG_EXPORT void dravi_frs(char* text) { std::free(text); }
