// The debug core's crash triggers: each ends the process as the matching real fault would and
// leaves the note the core's crash handling leaves in the folder given to dravi_set_crash_dir.
// Linked into the debug core only; the released core exports none of them.
#include "native/zuvavoroz/dravi.h"
#include "native/zuvavoroz/engine.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

DRAVI_EXPORT void dravi_debug_panic(void);
DRAVI_EXPORT void dravi_debug_segfault(void);
DRAVI_EXPORT void dravi_debug_divzero(void);

namespace {

// Copied before a trigger fires; the signal handler only reads it. Empty: no note.
char gCrashDir[4096];

// Appends text to out (NUL-terminated, capacity cap) without allocating: safe in a signal handler.
size_t appendText(char* out, size_t at, size_t cap, const char* text) {
  while (*text && at + 1 < cap) out[at++] = *text++;
  out[at] = '\0';
  return at;
}

size_t appendNumber(char* out, size_t at, size_t cap, uint64_t value) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  while (n && at + 1 < cap) out[at++] = digits[--n];
  out[at] = '\0';
  return at;
}

// "<dir>/<prefix><unix ms>.txt" holding body; only async-signal-safe calls.
void writeNote(const char* prefix, const char* body, size_t length) {
  if (!gCrashDir[0]) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
  char path[sizeof gCrashDir + 64];
  size_t at = appendText(path, 0, sizeof path, gCrashDir);
  at = appendText(path, at, sizeof path, "/");
  at = appendText(path, at, sizeof path, prefix);
  at = appendNumber(path, at, sizeof path, ms);
  appendText(path, at, sizeof path, ".txt");
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  while (length > 0) {
    const ssize_t written = ::write(fd, body, length);
    if (written <= 0) break;
    body += written;
    length -= static_cast<size_t>(written);
  }
  ::close(fd);
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGFPE: return "SIGFPE";
    default: return "signal";
  }
}

void onFatalSignal(int sig) {
  char body[160];
  size_t at = appendText(body, 0, sizeof body, "fatal signal ");
  at = appendNumber(body, at, sizeof body, static_cast<uint64_t>(sig));
  at = appendText(body, at, sizeof body, " (");
  at = appendText(body, at, sizeof body, signalName(sig));
  at = appendText(body, at, sizeof body, ") in dravi debug trigger\n");
  writeNote("signal-crash-", body, at);
  // SA_RESETHAND restored the default action: the pending re-raise ends the process with sig.
  raise(sig);
}

void takeCrashDir() {
  const std::string dir = zuv::Engine::instance().crashDir();
  if (dir.size() >= sizeof gCrashDir) return;
  std::memcpy(gCrashDir, dir.c_str(), dir.size() + 1);
}

void armFor(int sig) {
  takeCrashDir();
  struct sigaction action {};
  action.sa_handler = onFatalSignal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}

}  // namespace

DRAVI_EXPORT void dravi_debug_panic(void) {
  takeCrashDir();
  static const char kPanic[] =
      "panic: dravi_debug_panic: deliberate panic for crash capture\n\ngoroutine 1 [running]:\nmain.debugPanic()\n";
  writeNote("mird-panic-", kPanic, sizeof kPanic - 1);
  std::abort();
}

// The faults themselves are the point: the sanitizers must not turn them into their own reports.
DRAVI_EXPORT __attribute__((no_sanitize("address", "undefined"))) void dravi_debug_segfault(void) {
  armFor(SIGSEGV);
  int* volatile target = nullptr;
  *target = 1;
  raise(SIGSEGV);  // not reached where the store faults
}

DRAVI_EXPORT __attribute__((no_sanitize("address", "undefined"))) void dravi_debug_divzero(void) {
  armFor(SIGFPE);
  volatile int divisor = 0;
  volatile int quotient = 1 / divisor;
  (void)quotient;
  raise(SIGFPE);  // where the division does not trap
}
