/*
 * Narrows where DLLs are loaded from and turns the process command line into UTF-8 strings.
 */
#include "runner/win32/win32_command_line.h"

#include <windows.h>
#include <shellapi.h>

#include "runner/win32/win32_text.h"

namespace kq::win32 {

void hardenDllSearchPath() {
  ::SetDllDirectoryW(L"");
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  if (!kernel32) return;
  // Looked up at run time, because a direct import would keep the program from starting on a
  // system without this function.
  auto fn = reinterpret_cast<SetDefaultDllDirectoriesFn>(
      reinterpret_cast<void*>(::GetProcAddress(kernel32, "SetDefaultDllDirectories")));
  if (fn) fn(0xA00);  // LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32
}

std::vector<std::string> commandLineArguments() {
  std::vector<std::string> out;
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!argv) return out;
  // Index 0 is the program name, so a command line of app, a and b gives a and b.
  for (int i = 1; i < count; ++i) out.push_back(utf8FromUtf16(argv[i]));
  ::LocalFree(argv);
  return out;
}

}  // namespace kq::win32
