/*
 * Binds the wininet, user32 and rasapi32 entry points and puts them behind WinInetApi, so that the
 * call sequences of the base class run against the real system. The factory at the end hands out
 * the operations object; each operation asks it for the calling thread's binding, made on the
 * first request and reused afterwards. The adapter converts between fixed-width and Windows types
 * and leaves retries to its caller. The structures cross this boundary as raw memory, so the
 * compile-time checks must hold before a call can fill them correctly.
 */
#include "client/system_route/win32/win32_win_inet.h"

#include <windows.h>
#include <ras.h>
#include <raserror.h>
#include <wininet.h>

#include <cstddef>
#include <memory>
#include <new>

#include "client/foundation/errors/route_exceptions.h"
#include "client/system_route/win32/system_library.h"
#include "client/system_route/win32/system_proxy_win32.h"

namespace kq::win32 {
namespace {

// Our declarations are the SDK's, byte for byte.
static_assert(sizeof(PerConnOption) == sizeof(INTERNET_PER_CONN_OPTIONW) &&
              offsetof(PerConnOption, value) == offsetof(INTERNET_PER_CONN_OPTIONW, Value));
static_assert(sizeof(PerConnOptionList) == sizeof(INTERNET_PER_CONN_OPTION_LISTW) &&
              offsetof(PerConnOptionList, connection) == offsetof(INTERNET_PER_CONN_OPTION_LISTW, pszConnection) &&
              offsetof(PerConnOptionList, optionCount) == offsetof(INTERNET_PER_CONN_OPTION_LISTW, dwOptionCount) &&
              offsetof(PerConnOptionList, optionError) == offsetof(INTERNET_PER_CONN_OPTION_LISTW, dwOptionError) &&
              offsetof(PerConnOptionList, options) == offsetof(INTERNET_PER_CONN_OPTION_LISTW, pOptions));
static_assert(sizeof(RasEntryName) == sizeof(RASENTRYNAMEW) &&
              offsetof(RasEntryName, entryName) == offsetof(RASENTRYNAMEW, szEntryName) &&
              offsetof(RasEntryName, phonebookPath) == offsetof(RASENTRYNAMEW, szPhonebookPath));
static_assert(kInternetOptionPerConnectionOption == INTERNET_OPTION_PER_CONNECTION_OPTION &&
              kInternetOptionRefresh == INTERNET_OPTION_REFRESH &&
              kInternetOptionSettingsChanged == INTERNET_OPTION_SETTINGS_CHANGED);
static_assert(kPerConnFlags == INTERNET_PER_CONN_FLAGS && kPerConnProxyServer == INTERNET_PER_CONN_PROXY_SERVER &&
              kPerConnProxyBypass == INTERNET_PER_CONN_PROXY_BYPASS &&
              kPerConnAutoconfigUrl == INTERNET_PER_CONN_AUTOCONFIG_URL && kPerConnFlagsUi == 10);
static_assert(kErrorBufferTooSmall == ERROR_BUFFER_TOO_SMALL && WM_SETTINGCHANGE == 0x001A &&
              (SMTO_BLOCK | SMTO_ABORTIFHUNG) == 3);

using InternetQueryOptionFn = BOOL(WINAPI*)(void*, DWORD, void*, DWORD*);
using InternetSetOptionFn = BOOL(WINAPI*)(void*, DWORD, void*, DWORD);
using RasEnumEntriesFn = DWORD(WINAPI*)(const char16_t*, const char16_t*, RasEntryName*, DWORD*, DWORD*);
using EnumWindowsFn = BOOL(WINAPI*)(WNDENUMPROC, LPARAM);
using SendMessageTimeoutFn = LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM, UINT, UINT, PDWORD_PTR);

// Passed to the callback through its LPARAM. `complete` turns false only when a handle could not
// be stored, which tells that stop apart from a failure of EnumWindows itself.
struct WindowList {
  std::vector<void*> handles;
  bool complete = true;
};

BOOL CALLBACK collectWindow(HWND window, LPARAM context) {
  auto* list = reinterpret_cast<WindowList*>(context);
  // Nothing may be thrown through EnumWindows: an allocation failure ends the enumeration instead.
  try {
    list->handles.push_back(window);
  } catch (const std::bad_alloc&) {
    list->complete = false;
    return FALSE;
  }
  return TRUE;
}

class BoundWinInet final : public WinInetApi {
 public:
  BoundWinInet() {
    HMODULE wininet = openSystemLibrary(L"wininet.dll");
    HMODULE user32 = openSystemLibrary(L"user32.dll");
    query_ = bindFunction<InternetQueryOptionFn>(wininet, "InternetQueryOptionW", "wininet.dll");
    set_ = bindFunction<InternetSetOptionFn>(wininet, "InternetSetOptionW", "wininet.dll");
    enumWindows_ = bindFunction<EnumWindowsFn>(user32, "EnumWindows", "user32.dll");
    send_ = bindFunction<SendMessageTimeoutFn>(user32, "SendMessageTimeoutW", "user32.dll");
  }

  bool queryOption(std::uint32_t option, void* buffer, std::uint32_t* size) override {
    // DWORD and std::uint32_t are different types of the same width, so the length goes in and
    // comes back through a local instead of a cast pointer.
    DWORD length = *size;
    const BOOL ok = query_(nullptr, option, buffer, &length);
    *size = length;
    return ok != FALSE;
  }
  bool setOption(std::uint32_t option, void* buffer, std::uint32_t length) override {
    return set_(nullptr, option, buffer, length) != FALSE;
  }
  std::uint32_t lastError() override { return GetLastError(); }
  void freeString(char16_t* text) override { GlobalFree(text); }
  std::uint32_t rasEnumEntries(RasEntryName* buffer, std::uint32_t* bytes, std::uint32_t* count) override {
    // If loading or binding throws, `ras_` stays null and the next listing on this thread tries
    // again.
    if (ras_ == nullptr) {
      HMODULE rasapi32 = openSystemLibrary(L"rasapi32.dll");
      ras_ = bindFunction<RasEnumEntriesFn>(rasapi32, "RasEnumEntriesW", "rasapi32.dll");
    }
    DWORD size = *bytes;
    DWORD entries = *count;
    const DWORD result = ras_(nullptr, nullptr, buffer, &size, &entries);
    *bytes = size;
    *count = entries;
    // RasEnumEntriesW gives its error as the return value, so it goes back as it is and lastError
    // plays no part here.
    return result;
  }
  std::vector<void*> topLevelWindows() override {
    WindowList list;
    const BOOL ok = enumWindows_(collectWindow, reinterpret_cast<LPARAM>(&list));
    // Tested before `ok`: a callback that stops the enumeration makes EnumWindows return FALSE
    // too, and the lack of memory would then be reported as an EnumWindows failure with an
    // unrelated code.
    if (!list.complete) throw std::bad_alloc();
    if (!ok) throw WindowsWinInetException("EnumWindows failed: " + std::to_string(GetLastError()));
    return std::move(list.handles);
  }
  void sendSettingChange(void* window, const char16_t* key, std::uint32_t timeoutMs) override {
    DWORD_PTR result = 0;
    // The return value and the reply are both dropped, so a window that hangs or times out counts
    // as done. The key is passed as a bare pointer and must stay alive until the call returns.
    send_(static_cast<HWND>(window), WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(key), SMTO_BLOCK | SMTO_ABORTIFHUNG,
          timeoutMs, &result);
  }
  // Counts from system start and ignores clock changes. It moves in steps of roughly 10 to 16 ms,
  // so a short send may seem to take no time.
  std::int64_t steadyMilliseconds() override { return static_cast<std::int64_t>(GetTickCount64()); }

 private:
  InternetQueryOptionFn query_ = nullptr;
  InternetSetOptionFn set_ = nullptr;
  EnumWindowsFn enumWindows_ = nullptr;
  SendMessageTimeoutFn send_ = nullptr;
  RasEnumEntriesFn ras_ = nullptr;
};

}  // namespace

WinInetApi& Win32WinInet::api() {
  // Each worker binds on its first call and keeps the bindings until it ends. The libraries stay
  // loaded: a library freed while a thread exits would be freed under the loader lock.
  thread_local std::unique_ptr<BoundWinInet> bound;
  // If the constructor throws, `bound` stays empty and the thread's next call binds again.
  if (!bound) bound = std::make_unique<BoundWinInet>();
  return *bound;
}

}  // namespace kq::win32

namespace kq {

// The bindings live in thread storage and not in this object, so threads sharing the pointer each
// use their own.
WinInetOperationsPtr makeWin32WinInetOperations() { return std::make_shared<win32::Win32WinInet>(); }

}  // namespace kq
