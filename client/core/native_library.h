#pragma once
// Opening the native core library and resolving its symbols. Only an absolute path that passes
// the file checks is opened: never a bare name, never the current directory. Opening the same
// path again (for instance on a worker) gives the same loaded module.
#include <filesystem>
#include <string>

namespace kq {

class NativeLibrary {
 public:
  NativeLibrary() = default;
  // Throws StateError with the loader's message when the file is refused or cannot be opened.
  static NativeLibrary open(const std::filesystem::path& path);

  bool isOpen() const { return handle_ != nullptr; }
  // nullptr when the symbol is not exported.
  void* find(const char* name) const;
  // Throws StateError "Failed to lookup symbol '<name>'" when it is not exported.
  void* require(const char* name) const;

 private:
  explicit NativeLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;  // never closed: the core stays loaded for the life of the process
};

// The checks a library file passes before it is opened: an absolute path to a regular file (after
// resolving links) owned by root or by us and writable by nobody else. Empty when it passes,
// otherwise why not.
std::string checkLibraryFile(const std::filesystem::path& path);

}  // namespace kq
