/*
 * Loads a shared library in two steps: open asks checkLibraryFile for a reason to refuse and calls
 * dlopen only when the answer is empty. Later lookups go through find; require turns its null into
 * an exception.
 */
#include "client/core/native_library.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

std::string checkLibraryFile(const std::filesystem::path& path) {
  if (!path.is_absolute()) return "not an absolute path";
  std::error_code ec;
  // canonical follows links, so the checks below judge the target; it also fails for a missing
  // file.
  std::filesystem::path real = std::filesystem::canonical(path, ec);
  if (ec) return "cannot resolve: " + ec.message();
  struct stat info {};
  if (::stat(real.c_str(), &info) != 0) return "cannot stat";
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) return "owned by another user";
  if (info.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
  return {};
}

NativeLibrary NativeLibrary::open(const std::filesystem::path& path) {
  if (std::string problem = checkLibraryFile(path); !problem.empty()) {
    throw StateError("refusing to open " + path.filename().string() + ": " + problem);
  }
  ::dlerror();
  // RTLD_NOW makes an unresolved function fail here and not at its first call.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = ::dlerror();
    throw StateError(std::string("Failed to load dynamic library: ") + (error ? error : "unknown error"));
  }
  return NativeLibrary(handle);
}

void* NativeLibrary::find(const char* name) const {
  // On Linux dlsym takes a null handle as RTLD_DEFAULT and would search the whole process.
  if (!handle_) return nullptr;
  return ::dlsym(handle_, name);
}

void* NativeLibrary::require(const char* name) const {
  void* symbol = find(name);
  if (!symbol) throw StateError(std::string("Failed to lookup symbol '") + name + "': undefined symbol");
  return symbol;
}

}  // namespace kq
