/*
 * Finds the application library, checks it and looks up its entry function. loadAppLibrary()
 * passes only the path returned by verifiedLibraryPath() to dlopen, so a file that fails a check
 * is not opened. Failures are reported as text in `error` together with an empty path or a null
 * entry; nothing here throws on purpose.
 */
#include "runner/linux/app_library_loader.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kq {

namespace {

// Returns an absolute path without links or "..", or "" when realpath fails, for instance because
// the file doesn't exist.
std::string resolved(const std::filesystem::path& p) {
  char buffer[PATH_MAX];
  return ::realpath(p.c_str(), buffer) ? std::string(buffer) : std::string();
}

}  // namespace

std::filesystem::path verifiedLibraryPath(const std::filesystem::path& dataDir, const std::string& fileName,
                                          std::string& error) {
  const std::string dir = resolved(dataDir);
  const std::string file = resolved(dataDir / fileName);
  if (dir.empty() || file.empty()) {
    error = (dataDir / fileName).string() + ": " + std::strerror(errno);
    return {};
  }
  // The slash is part of the comparison: with /opt/data as folder, /opt/database/libapp.so would
  // match the bare prefix but fails here.
  if (file.compare(0, dir.size() + 1, dir + "/") != 0) {
    error = file + " lies outside " + dir;
    return {};
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    error = file + ": " + std::strerror(errno);
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    error = file + " is not a regular file";
    return {};
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    error = file + " belongs to another user";
    return {};
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    error = file + " is writable by others";
    return {};
  }
  return file;
}

LoadedAppLibrary loadAppLibrary(const std::filesystem::path& dataDir) {
  LoadedAppLibrary out;
  const std::filesystem::path path = verifiedLibraryPath(dataDir, kAppLibraryFileName, out.error);
  if (path.empty()) return out;
  // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL keeps
  // the library's symbols out of the lookup for libraries loaded later.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    out.error = why ? why : "dlopen failed";
    return out;
  }
  out.entry = reinterpret_cast<AppEntryFunction>(::dlsym(handle, kAppEntrySymbol));
  if (!out.entry) out.error = path.string() + " has no " + kAppEntrySymbol;
  return out;
}

std::filesystem::path runnerDataDir() {
  const std::string exe = resolved("/proc/self/exe");
  return exe.empty() ? std::filesystem::path() : std::filesystem::path(exe).parent_path() / "data";
}

}  // namespace kq
