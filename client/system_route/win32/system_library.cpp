/*
 * Loads system DLLs by an absolute path built from GetSystemDirectoryW and looks up their exports.
 * Both openers share the path and load helpers and differ in how they report failure:
 * openSystemLibrary throws ArgumentError, trySystemLibrary returns null. Nothing here calls
 * FreeLibrary, so function pointers taken from these libraries stay valid.
 */
#include "client/system_route/win32/system_library.h"

#include "client/foundation/errors/platform_exceptions.h"
#include "client/system_route/win32/utf16_text.h"

namespace kq::win32 {
namespace {

// wideText copies units one to one and narrowText reinterprets the pointer, so both need the two
// types to have the same width.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

// The full path of the system folder's copy; empty when the folder is unknown.
std::wstring systemLibraryPath(const wchar_t* fileName) {
  wchar_t folder[MAX_PATH + 1];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH + 1);
  // For a buffer that is too small the call returns the size it needs, which is above MAX_PATH, so
  // that case counts as unknown too.
  if (length == 0 || length > MAX_PATH) return {};
  std::wstring path(folder, length);
  if (path.back() != L'\\') path += L'\\';
  return path + fileName;
}

HMODULE loadByPath(const std::wstring& path) {
  HMODULE library = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Systems without the search flags reject them; the full path alone still pins the file.
  if (library == nullptr && GetLastError() == ERROR_INVALID_PARAMETER)
    library = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  return library;
}

}  // namespace

std::wstring wideText(std::string_view text) {
  const std::u16string units = toUtf16(text);
  return std::wstring(units.begin(), units.end());
}

std::string narrowText(const wchar_t* text, std::size_t units) {
  return fromUtf16(reinterpret_cast<const char16_t*>(text), units);
}

std::string narrowText(const wchar_t* text) { return fromUtf16(reinterpret_cast<const char16_t*>(text)); }

HMODULE openSystemLibrary(const wchar_t* fileName) {
  const std::wstring path = systemLibraryPath(fileName);
  if (path.empty()) throw ArgumentError("the system folder is unknown; " + narrowText(fileName) + " was not loaded");
  HMODULE library = loadByPath(path);
  if (library == nullptr) {
    // Read first, before building the message can overwrite the thread's last error.
    const DWORD error = GetLastError();
    throw ArgumentError(narrowText(fileName) + " could not be loaded (" + std::to_string(error) + ")");
  }
  return library;
}

HMODULE trySystemLibrary(const wchar_t* fileName) {
  const std::wstring path = systemLibraryPath(fileName);
  return path.empty() ? nullptr : loadByPath(path);
}

void* systemLibraryFunction(HMODULE library, const char* name, const char* libraryName) {
  void* function = reinterpret_cast<void*>(GetProcAddress(library, name));
  if (function == nullptr) throw ArgumentError(std::string(name) + " is missing from " + libraryName);
  return function;
}

}  // namespace kq::win32
