#include "tools/test_support/durable_write_kill.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

namespace kq::test {
namespace {

std::mutex watchMutex;
std::set<std::string> watchedNames;
int writes = 0;
int killPoint = 0;
bool beforeRename = false;

}  // namespace

void watchDurableWrites(const std::filesystem::path& file, int killAt) {
  watchDurableWrites(std::vector<std::filesystem::path>{file}, killAt);
}

void watchDurableWrites(const std::vector<std::filesystem::path>& files, int killAt) {
  std::lock_guard lock(watchMutex);
  watchedNames.clear();
  for (const std::filesystem::path& file : files) watchedNames.insert(file.filename().string());
  writes = 0;
  killPoint = killAt;
  beforeRename = false;
}

void watchTemporaryWrites(const std::filesystem::path& file, int killAt) {
  watchDurableWrites(file, killAt);
  std::lock_guard lock(watchMutex);
  beforeRename = true;
}

int durableWrites() {
  std::lock_guard lock(watchMutex);
  return writes;
}

}  // namespace kq::test

namespace {

// Counts a completed rename onto a watched name; the chosen one ends the process.
void countRename(const char* to) {
  std::lock_guard lock(kq::test::watchMutex);
  if (!kq::test::beforeRename && kq::test::watchedNames.count(to) && ++kq::test::writes == kq::test::killPoint)
    ::kill(::getpid(), SIGKILL);
}

// The chosen rename onto a watched name ends the process before it happens.
void countTemporary(const char* to) {
  std::lock_guard lock(kq::test::watchMutex);
  if (kq::test::beforeRename && kq::test::watchedNames.count(to) && ++kq::test::writes == kq::test::killPoint)
    ::kill(::getpid(), SIGKILL);
}

}  // namespace

// Every atomic file write of the client ends in this rename; the real one runs between the counts.
extern "C" int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
  using Rename = int (*)(int, const char*, int, const char*);
  static const auto real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "renameat"));
  countTemporary(to);
  const int result = real(fromFolder, from, toFolder, to);
  if (result == 0) countRename(to);
  return result;
}

// The same for writes that must not replace an existing file.
extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) {
  using Rename = int (*)(int, const char*, int, const char*, unsigned int);
  static const auto real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "renameat2"));
  countTemporary(to);
  const int result = real(fromFolder, from, toFolder, to, flags);
  if (result == 0) countRename(to);
  return result;
}
