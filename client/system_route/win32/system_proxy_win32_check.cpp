// Console check of the system proxy's Windows slice against the real advapi32, wininet, rasapi32
// and user32 (runs under Windows or Wine; elsewhere the slice is only built). The registry is
// exercised on a throw-away key under HKCU that is removed again; the user's proxy settings are
// only read, never written. The call sequences themselves are tested on Linux.
#include <windows.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/route_exceptions.h"
#include "client/system_route/win32/system_library.h"
#include "client/system_route/win32/system_proxy_win32.h"
#include "client/system_route/win32/utf16_text.h"
#include "client/system_route/win32/win32_registry.h"
#include "client/system_route/win32/win32_win_inet.h"
#include "client/system_route/windows/registry_value_state.h"

namespace {

using kq::RawRegistryValue;
using kq::WinInetProxyRecord;

// Raised by expect alone; main returns 1 once it is above zero.
int failures = 0;

void expect(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) ++failures;
}

// Rethrows the stored exception to get its type back; a thrown object that is not a std::exception
// gets a fixed text.
std::string failureText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

std::string describe(const WinInetProxyRecord& r) {
  return "flags=" + std::to_string(r.flags) + " server=\"" + r.server + "\" bypass=\"" + r.bypass + "\" autoUrl=\"" +
         r.autoUrl + "\"";
}

std::string wideToUtf8(const wchar_t* text, std::size_t units) {
  return kq::win32::fromUtf16(reinterpret_cast<const char16_t*>(text), units);
}

// A key of our own under HKCU for the round trip, created here (the seam never creates keys) and
// removed with everything in it when the check ends.
class ScratchKey {
 public:
  using RegCreateKeyExFn = LONG(WINAPI*)(HKEY, const wchar_t*, DWORD, wchar_t*, DWORD, REGSAM,
                                         const SECURITY_ATTRIBUTES*, HKEY*, DWORD*);
  using RegDeleteTreeFn = LONG(WINAPI*)(HKEY, const wchar_t*);
  using RegCloseKeyFn = LONG(WINAPI*)(HKEY);

  // Closes the handle as soon as the key exists, since the checks reach the key by its name. A
  // throw from here skips the destructor, so nothing is deleted that was not created.
  ScratchKey() {
    HMODULE advapi32 = kq::win32::openSystemLibrary(L"advapi32.dll");
    create_ = kq::win32::bindFunction<RegCreateKeyExFn>(advapi32, "RegCreateKeyExW", "advapi32.dll");
    deleteTree_ = kq::win32::bindFunction<RegDeleteTreeFn>(advapi32, "RegDeleteTreeW", "advapi32.dll");
    close_ = kq::win32::bindFunction<RegCloseKeyFn>(advapi32, "RegCloseKey", "advapi32.dll");
    // The process id and the tick count keep the names of parallel and repeated runs apart.
    name_ = L"Software\\KqSystemProxyCheck-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(GetTickCount64());
    HKEY key = nullptr;
    DWORD disposition = 0;
    // A volatile key lives in memory only, so it is gone after the hive is unloaded even if the
    // destructor never ran.
    const LONG result = create_(HKEY_CURRENT_USER, name_.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                                nullptr, &key, &disposition);
    if (result != ERROR_SUCCESS) throw kq::WindowsRegistryException("RegCreateKeyExW failed", result);
    close_(key);
  }
  // checkRegistry may have called remove() already; the second delete then fails and its result is
  // ignored.
  ~ScratchKey() { remove(); }
  ScratchKey(const ScratchKey&) = delete;
  ScratchKey& operator=(const ScratchKey&) = delete;

  std::string name() const { return wideToUtf8(name_.c_str(), name_.size()); }
  // The key with everything under it; nothing to do when it is gone already.
  void remove() { deleteTree_(HKEY_CURRENT_USER, name_.c_str()); }

 private:
  RegCreateKeyExFn create_ = nullptr;
  RegDeleteTreeFn deleteTree_ = nullptr;
  RegCloseKeyFn close_ = nullptr;
  std::wstring name_;
};

void checkRegistry() {
  kq::win32::Win32Registry registry;
  ScratchKey scratch;
  const std::string key = scratch.name();
  std::printf("registry: scratch key HKCU\\%s\n", key.c_str());

  // The bytes are little-endian: 1f 00 01 80 reads as 0x8001001f. The high byte 0x80 also covers a
  // number with its top bit set.
  registry.setValue({0x1f, 0x00, 0x01, 0x80}, kq::kHkeyCurrentUser, key, kq::kRegDword, "KqDword");
  const std::optional<RawRegistryValue> dword = registry.queryCurrentUser(key, "KqDword");
  expect(dword && dword->type == kq::kRegDword && dword->asDword() == 0x8001001fu, "a DWORD reads back as written");

  // Each of the two characters takes three bytes in UTF-8 but one unit in UTF-16, so mixing up
  // byte and unit counts would show.
  const std::string text = "127.0.0.1:21081;<local>;\xe4\xbb\xa3\xe7\x90\x86";  // with two CJK characters
  registry.setValue(kq::utf8ToUtf16LeWithNul(text), kq::kHkeyCurrentUser, key, kq::kRegSz, "KqText");
  const std::optional<RawRegistryValue> sz = registry.queryCurrentUser(key, "KqText");
  expect(sz && sz->type == kq::kRegSz && sz->asText() == text, "a REG_SZ reads back as written");

  // The zero bytes inside the blob show that its length decides where it ends, not a NUL.
  const std::vector<std::uint8_t> blob{0x46, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x03, 0x00, 0x00, 0x00};
  registry.setValue(blob, kq::kHkeyCurrentUser, key, kq::kRegBinary, "KqBlob");
  const std::optional<RawRegistryValue> binary = registry.queryCurrentUser(key, "KqBlob");
  expect(binary && binary->type == kq::kRegBinary && binary->data == blob, "a REG_BINARY reads back byte for byte");

  // Writes no bytes at all, not even a terminator. The value must still come back as present with
  // empty data, unlike the missing value below.
  registry.setValue({}, kq::kHkeyCurrentUser, key, kq::kRegSz, "KqEmpty");
  const std::optional<RawRegistryValue> empty = registry.queryCurrentUser(key, "KqEmpty");
  expect(empty && empty->data.empty() && empty->asText() == "", "an empty value reads as the empty text");

  expect(!registry.queryCurrentUser(key, "KqMissing"), "a missing value reads as none");
  registry.deleteValueOf(kq::kHkeyCurrentUser, key, "KqText");
  expect(!registry.queryCurrentUser(key, "KqText"), "a deleted value is gone");
  registry.deleteValueOf(kq::kHkeyCurrentUser, key, "KqText");
  // Reached only when the second delete throws nothing; an exception would end this check and be
  // counted by run.
  expect(true, "deleting a missing value succeeds");

  // Removed early so that the read and the write below meet a missing key.
  scratch.remove();
  expect(!registry.queryCurrentUser(key, "KqDword"), "a value of a missing key reads as none");
  try {
    registry.setValue({1, 0, 0, 0}, kq::kHkeyCurrentUser, key, kq::kRegDword, "KqDword");
    expect(false, "a write to a missing key fails (the key is not created)");
  } catch (const kq::WindowsRegistryException& e) {
    // Code 2 is ERROR_FILE_NOT_FOUND. The message must name the call that failed and the key.
    expect(e.code() == 2 && e.message() == "RegOpenKeyExW(\"" + key + "\", write) failed",
           std::string("a write to a missing key fails: ") + e.what());
  }

  // Printed without a verdict, because the values depend on the user's setup. A value that yields
  // a DWORD prints as a number, any other present one as quoted text.
  for (const std::string_view name : {kq::kProxyEnable, kq::kProxyServer, kq::kProxyOverride}) {
    const std::optional<RawRegistryValue> value = registry.queryCurrentUser(kq::kInternetSettingsKey, name);
    std::printf("registry: Internet Settings %s: %s\n", std::string(name).c_str(),
                !value ? "absent"
                : value->asDword() ? std::to_string(*value->asDword()).c_str()
                                   : ("\"" + value->asText().value_or("") + "\"").c_str());
  }
}

// Carries the operations to the second thread and its outcome back. The thread fills either record
// or failure, and the creator may read them only after the thread has ended.
struct ThreadRead {
  kq::WinInetOperationsPtr ops;
  std::optional<WinInetProxyRecord> record;
  std::string failure;
};

// An exception must not leave a thread's entry function, so it is turned into text for the creator
// to print.
DWORD WINAPI readOnThread(void* context) {
  auto* read = static_cast<ThreadRead*>(context);
  try {
    read->record = read->ops->readPerConnectionOptions(std::nullopt);
  } catch (...) {
    read->failure = failureText(std::current_exception());
  }
  return 0;
}

// Finds only modules already loaded in this process. The first folderLength units of the module's
// path must equal the system folder, ignoring case, and a backslash must follow, so a sibling
// folder such as system32x does not match.
bool loadedFromSystemFolder(const wchar_t* module) {
  HMODULE handle = GetModuleHandleW(module);
  wchar_t path[MAX_PATH + 1];
  wchar_t folder[MAX_PATH + 1];
  if (!handle) return false;
  const DWORD length = GetModuleFileNameW(handle, path, MAX_PATH + 1);
  const UINT folderLength = GetSystemDirectoryW(folder, MAX_PATH + 1);
  // A path cut to fit returns the buffer size, MAX_PATH + 1, and is refused here along with
  // outright failures.
  if (length == 0 || length > MAX_PATH || folderLength == 0 || folderLength > MAX_PATH) return false;
  return CompareStringOrdinal(path, static_cast<int>(folderLength), folder, static_cast<int>(folderLength), TRUE) ==
             CSTR_EQUAL &&
         path[folderLength] == L'\\';
}

void checkWinInet() {
  const kq::WinInetOperationsPtr ops = kq::makeWin32WinInetOperations();
  const WinInetProxyRecord lan = ops->readPerConnectionOptions(std::nullopt);
  std::printf("wininet: LAN %s\n", describe(lan).c_str());
  expect(lan.isLan(), "the LAN options are read");
  // Comes after the first read, because the helper does not load a module itself.
  expect(loadedFromSystemFolder(L"wininet.dll") && loadedFromSystemFolder(L"user32.dll"),
         "wininet and user32 come from the system folder");

  // Lives on this stack frame, so the function must not return while the thread still uses it.
  ThreadRead second{ops, std::nullopt, {}};
  HANDLE thread = CreateThread(nullptr, 0, readOnThread, &second, 0, nullptr);
  expect(thread != nullptr, "a second thread starts");
  if (thread) {
    // The wait has to come before second is read: it ends the thread's writes to the struct.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    expect(second.record && *second.record == lan, "a second thread binds for itself and reads the same LAN options" +
                                                       (second.failure.empty() ? "" : ": " + second.failure));
  }

  // Each name goes back in to select the connection to read. An exception from one read ends the
  // whole check, including the notice below.
  const std::vector<std::string> ras = ops->enumerateRasEntries();
  std::printf("wininet: %zu RAS entries\n", ras.size());
  for (const std::string& name : ras) {
    const WinInetProxyRecord record = ops->readPerConnectionOptions(name);
    std::printf("wininet: RAS \"%s\" %s\n", name.c_str(), describe(record).c_str());
  }
  expect(loadedFromSystemFolder(L"rasapi32.dll"), "rasapi32 comes from the system folder");

  // Measured with the 64-bit millisecond counter, which does not wrap after 49.7 days as the
  // 32-bit one does. A result of 2999 passes and 3000 fails.
  const ULONGLONG started = GetTickCount64();
  ops->notifySettingsChanged();
  const ULONGLONG took = GetTickCount64() - started;
  std::printf("wininet: change notice sent in %llu ms\n", static_cast<unsigned long long>(took));
  expect(took < 3000, "the change notice is bounded in time");
}

void checkRefusals() {
  // The open has to throw ArgumentError to pass; returning counts as a failure, and another
  // exception type goes on to run.
  try {
    kq::win32::openSystemLibrary(L"kq-no-such-library.dll");
    expect(false, "a library missing from the system folder is refused");
  } catch (const kq::ArgumentError& e) {
    expect(true, std::string("a library missing from the system folder is refused: ") + e.what());
  }
  // Makes the exception without throwing it. The expected text names wininet.dll and leaves out
  // the exception's own "x".
  const std::string described = kq::describeWinInetFailure(std::make_exception_ptr(kq::ArgumentError("x")));
  expect(described == "wininet.dll could not be loaded", "an unbindable library is described as the layer does");
}

// Turns an exception that escapes a check into one counted failure, so the later checks still run.
void run(const char* what, void (*check)()) {
  try {
    check();
  } catch (...) {
    expect(false, std::string(what) + " ended with " + failureText(std::current_exception()));
  }
}

}  // namespace

int main() {
  run("the registry check", checkRegistry);
  run("the WinInet check", checkWinInet);
  run("the refusal check", checkRefusals);
  std::printf("%s\n", failures ? "system proxy win32 slice: failures" : "system proxy win32 slice: ok");
  return failures ? 1 : 0;
}
