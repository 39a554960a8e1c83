// Preloaded (LD_PRELOAD) into a program a crash test starts: ends it with SIGKILL right after a
// chosen durable write, the way a crash or the OOM killer would, with that write complete on disk.
// The program's own code is untouched, also what it loads later (bramo opens its application
// library with dlopen, where a hook linked into the test cannot reach).
//
// Every atomic file write ends in the rename of its temporary onto the target. Once the file that
// KQ_TEST_WRITE_KILL_ARMED names exists, the renames onto a file named KQ_TEST_WRITE_KILL_FILE
// are counted: each version so written is kept as a hard link "<n>" in the folder
// KQ_TEST_WRITE_KILL_KEPT (so the test can tell what each write changed), and the process ends
// right after the KQ_TEST_WRITE_KILL_AT-th (never, when it is unset or 0). With
// KQ_TEST_WRITE_KILL_LACKING (texts joined by "|") it ends instead right after the first such write
// whose file lacks one of the texts: a step known by what it removes, wherever it falls in a
// sequence whose other writes vary with timing.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Watch {
  std::string file;
  std::string armed;
  std::string kept;
  long killAt = 0;
  long counted = 0;
  std::vector<std::string> lacking;
};

std::mutex watchMutex;

Watch& watch() {
  static Watch w = [] {
    Watch read;
    const auto text = [](const char* name) {
      const char* value = std::getenv(name);
      return std::string(value ? value : "");
    };
    read.file = text("KQ_TEST_WRITE_KILL_FILE");
    read.armed = text("KQ_TEST_WRITE_KILL_ARMED");
    read.kept = text("KQ_TEST_WRITE_KILL_KEPT");
    read.killAt = std::strtol(text("KQ_TEST_WRITE_KILL_AT").c_str(), nullptr, 10);
    const std::string lacking = text("KQ_TEST_WRITE_KILL_LACKING");
    for (std::size_t start = 0; !lacking.empty() && start <= lacking.size();) {
      const std::size_t end = std::min(lacking.find('|', start), lacking.size());
      if (end > start) read.lacking.push_back(lacking.substr(start, end - start));
      start = end + 1;
    }
    return read;
  }();
  return w;
}

// The last part of a path as renameat was given it.
const char* baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

void committed(int folder, const char* target) {
  std::lock_guard lock(watchMutex);
  Watch& w = watch();
  if (w.file.empty() || w.file != baseName(target) || w.armed.empty() || ::access(w.armed.c_str(), F_OK) != 0) return;
  ++w.counted;
  if (!w.kept.empty()) ::linkat(folder, target, AT_FDCWD, (w.kept + "/" + std::to_string(w.counted)).c_str(), 0);
  if (w.counted == w.killAt) ::kill(::getpid(), SIGKILL);
  if (!w.lacking.empty()) {
    std::string content;
    const int fd = ::openat(folder, target, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) content.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    for (const std::string& text : w.lacking)
      if (content.find(text) == std::string::npos) ::kill(::getpid(), SIGKILL);
  }
}

}  // namespace

extern "C" int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
  using Rename = int (*)(int, const char*, int, const char*);
  static const auto real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "renameat"));
  const int result = real(fromFolder, from, toFolder, to);
  if (result == 0) {
    const int saved = errno;
    committed(toFolder, to);
    errno = saved;
  }
  return result;
}
