// Win32 only; compiled for the Windows build and checked by the cross compiler.
#include "client/shell/desktop/working_set.h"

#include <windows.h>

#include <string>

#include "client/foundation/log/app_log.h"

namespace kq {

namespace {

// kernel32 is opened once and kept; the functions are looked up at each use, since older systems
// name K32EmptyWorkingSet only in psapi.
HMODULE kernel32() {
  static HMODULE module = ::LoadLibraryW(L"kernel32.dll");
  return module;
}

}  // namespace

bool emptyWorkingSet() {
  HMODULE module = kernel32();
  if (!module) {
    appLog("[MemoryTrim] EmptyWorkingSet unavailable: kernel32.dll not loaded (" + std::to_string(::GetLastError()) + ")");
    return false;
  }
  using CurrentProcess = HANDLE(WINAPI*)();
  using EmptySet = BOOL(WINAPI*)(HANDLE);
  auto current = reinterpret_cast<CurrentProcess>(reinterpret_cast<void*>(::GetProcAddress(module, "GetCurrentProcess")));
  auto empty = reinterpret_cast<EmptySet>(reinterpret_cast<void*>(::GetProcAddress(module, "K32EmptyWorkingSet")));
  if (!current || !empty) {
    appLog(std::string("[MemoryTrim] EmptyWorkingSet unavailable: ") +
           (current ? "K32EmptyWorkingSet" : "GetCurrentProcess") + " not found");
    return false;
  }
  return empty(current()) != 0;
}

}  // namespace kq
