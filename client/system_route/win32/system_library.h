#pragma once
// Opening a DLL of the system folder by its full path (never through the DLL search order, so a
// planted copy beside the executable or in the current folder is never loaded) and binding its
// functions by name. The throwing forms fail with ArgumentError, which callers report as an
// unbindable library; the `try` forms answer null, for checks that answer false without them.
#include <windows.h>

#include <string>
#include <string_view>

namespace kq::win32 {

// GetSystemDirectoryW + "\" + fileName.
HMODULE openSystemLibrary(const wchar_t* fileName);
void* systemLibraryFunction(HMODULE library, const char* name, const char* libraryName);
HMODULE trySystemLibrary(const wchar_t* fileName);

template <typename F>
F bindFunction(HMODULE library, const char* name, const char* libraryName) {
  return reinterpret_cast<F>(systemLibraryFunction(library, name, libraryName));
}

template <typename F>
F tryBindFunction(HMODULE library, const char* name) {
  if (!library) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(library, name)));
}

// The UTF-16 of the wide calls (wchar_t is 16 bits on Windows), by the rules of utf16_text.h.
std::wstring wideText(std::string_view text);
std::string narrowText(const wchar_t* text, std::size_t units);
std::string narrowText(const wchar_t* text);

}  // namespace kq::win32
