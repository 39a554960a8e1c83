/*
 * Answers the preflight's questions with live Windows calls and starts the elevated process.
 * Functions that may be absent go through bindings kept for the whole process, and a missing
 * binding gives the negative answer (false, empty or 0) instead of an exception. Answers are not
 * cached, so each call asks Windows again. Text is UTF-8 at the interface and UTF-16 at the calls.
 */
#include "client/system_route/win32/tun_win32_platform.h"

#include <windows.h>
// After windows.h, which these need.
#include <shellapi.h>
#include <winsvc.h>

#include <cstdint>

#include "client/system_route/win32/service_manager_api.h"
#include "client/system_route/win32/shell_elevation.h"
#include "client/system_route/win32/system_library.h"
#include "client/system_route/win32/tun_windows_constants.h"

namespace kq::win32 {
namespace {

// The calls below pass these hand-written copies, so the build stops if one differs from the SDK's
// value.
static_assert(kScManagerConnect == SC_MANAGER_CONNECT);
static_assert(kServiceQueryStatus == SERVICE_QUERY_STATUS);
static_assert(kImageFileMachineArm64 == IMAGE_FILE_MACHINE_ARM64);
static_assert(kShowNormal == SW_SHOWNORMAL);
static_assert(kShellExecuteAccessDenied == SE_ERR_ACCESSDENIED);
// ShellExecuteW returns a value above 32 on success: 33 means started, 32 still means failed.
static_assert(kShellExecuteSuccessAbove == 32);

using IsWow64Process2Fn = BOOL(WINAPI*)(HANDLE process, USHORT* processMachine, USHORT* nativeMachine);

// The result is kept even when it is null, so the lookup runs once per process.
IsWow64Process2Fn isWow64Process2() {
  static const IsWow64Process2Fn bound =
      tryBindFunction<IsWow64Process2Fn>(trySystemLibrary(L"kernel32.dll"), "IsWow64Process2");
  return bound;
}

// The same value GetCurrentProcess returns; a pseudo handle needs no CloseHandle.
HANDLE currentProcessPseudoHandle() { return reinterpret_cast<HANDLE>(kCurrentProcessPseudoHandle); }

// Closes what it holds when the scope ends, also when a call in between throws.
class ServiceHandle {
 public:
  // Takes ownership of the handle, which may be null. The bindings are held by reference and must
  // outlive this object.
  ServiceHandle(const ServiceManagerApi& api, SC_HANDLE handle) : api_(api), handle_(handle) {}
  ~ServiceHandle() {
    if (handle_) api_.closeServiceHandle(handle_);
  }
  // A copy would close the same handle twice.
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  SC_HANDLE get() const { return handle_; }

 private:
  const ServiceManagerApi& api_;
  SC_HANDLE handle_;
};

}  // namespace

bool Win32TunPlatform::canTellNativeMachine() { return isWow64Process2() != nullptr; }

bool Win32TunPlatform::isArm64Host() {
  // The native machine decides: an x86-64 process emulated on ARM64 still has no usable Wintun.
  const IsWow64Process2Fn query = isWow64Process2();
  if (!query) return false;
  USHORT processMachine = 0;
  USHORT nativeMachine = 0;
  if (!query(currentProcessPseudoHandle(), &processMachine, &nativeMachine)) return false;
  return nativeMachine == kImageFileMachineArm64;
}

bool Win32TunPlatform::isUserAdmin() {
  const ShellElevation& shell = ShellElevation::bind();
  return shell.isUserAnAdmin && shell.isUserAnAdmin() != FALSE;
}

bool Win32TunPlatform::isWintunServiceRegistered() {
  const ServiceManagerApi* api = ServiceManagerApi::bind();
  if (!api) return false;
  // Null names select the local machine and its active services database. Declared before the
  // service handle, the manager is closed after it.
  const ServiceHandle manager(*api, api->openSCManager(nullptr, nullptr, kScManagerConnect));
  if (!manager.get()) return false;
  const std::wstring name = wideText(std::string(kWintunServiceName));
  const ServiceHandle service(*api, api->openService(manager.get(), name.c_str(), kServiceQueryStatus));
  if (service.get()) return true;
  (void)api->getLastError();  // ERROR_SERVICE_DOES_NOT_EXIST or a refusal: not registered either way
  return false;
}

std::string Win32TunPlatform::executablePath() {
  // Room for the longest path Windows allows, 32767 units, and its NUL. A cut path returns the
  // full buffer size, so the test below gives the empty text instead of a shortened path.
  std::wstring buffer(32768, L'\0');
  const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (length == 0 || length >= buffer.size()) return {};
  return narrowText(buffer.data(), length);
}

std::vector<std::string> Win32TunPlatform::executableArguments() {
  const ShellElevation& shell = ShellElevation::bind();
  if (!shell.commandLineToArgv) return {};
  int count = 0;
  LPWSTR* argv = shell.commandLineToArgv(::GetCommandLineW(), &count);
  if (!argv) return {};
  std::vector<std::string> arguments;
  // Copies the texts before the block is freed; the array and its strings share one allocation, so
  // one LocalFree releases both.
  for (int i = 1; i < count; ++i) arguments.push_back(narrowText(argv[i]));  // [0] is the program
  ::LocalFree(argv);
  return arguments;
}

bool Win32TunPlatform::fileExists(const std::string& path) {
  const std::wstring wide = wideText(path);
  if (wide.empty()) return false;
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  // A folder does not count as a file, and a path whose attributes cannot be read counts as
  // absent.
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Gives back ShellExecuteW's own number. The 0 returned when no call was made lies in its failure
// range, so callers need one comparison.
int Win32TunPlatform::shellExecuteRunas(const std::string& path, const std::string& arguments) {
  const ShellElevation& shell = ShellElevation::bind();
  if (!shell.shellExecute) return 0;  // not started: `failed`
  const std::wstring file = wideText(path);
  const std::wstring parameters = wideText(arguments);
  if (file.empty()) return 0;
  const std::wstring directory;
  HINSTANCE result =
      shell.shellExecute(nullptr, kRunasVerb, file.c_str(), parameters.c_str(), directory.c_str(), kShowNormal);
  // The returned HINSTANCE is a status number, not a module; intptr_t takes it out of the pointer
  // before it is narrowed to int.
  return static_cast<int>(reinterpret_cast<std::intptr_t>(result));
}

void Win32TunPlatform::exitProcess(int code) { ::ExitProcess(static_cast<UINT>(code)); }

}  // namespace kq::win32
