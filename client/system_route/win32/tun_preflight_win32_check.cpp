// Console check of the TUN preflight's Windows slice against the real system (runs under Windows
// or Wine; elsewhere it is only built): binds shell32 and the service manager, then asks the three
// questions the preflight asks. Never triggers the elevation prompt. Exit 1 when a binding failed.
#include <windows.h>

#include <cstdio>

#include "client/system_route/win32/service_manager_api.h"
#include "client/system_route/win32/shell_elevation.h"
#include "client/system_route/win32/tun_win32_platform.h"

int main() {
  using kq::win32::ServiceManagerApi;
  using kq::win32::ShellElevation;
  int failures = 0;
  auto expect = [&failures](bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok) ++failures;
  };
  expect(ServiceManagerApi::bind() != nullptr, "advapi32 service manager and GetLastError bound");
  expect(ServiceManagerApi::bind() == ServiceManagerApi::bind(), "the service manager is bound once");
  const ShellElevation& shell = ShellElevation::bind();
  expect(shell.isUserAnAdmin && shell.shellExecute && shell.commandLineToArgv, "shell32 elevation calls bound");
  expect(&ShellElevation::bind() == &shell, "shell32 is bound once");

  kq::win32::Win32TunPlatform platform;
  std::printf("IsWow64Process2: %s\n", kq::win32::Win32TunPlatform::canTellNativeMachine() ? "present" : "absent");
  std::printf("arm64 host: %s\n", platform.isArm64Host() ? "yes" : "no");
  std::printf("administrator: %s\n", platform.isUserAdmin() ? "yes" : "no");
  std::printf("Wintun service registered: %s\n", platform.isWintunServiceRegistered() ? "yes" : "no");
  const std::string self = platform.executablePath();
  std::printf("executable: %s\n", self.c_str());
  expect(!self.empty() && platform.fileExists(self), "the executable's own path exists");
  std::printf("arguments: %zu\n", platform.executableArguments().size());
  std::printf("installer beside it: %s\n", kq::wintunInstallerPathBeside(self).c_str());

  std::printf("%s\n", failures ? "tun preflight win32 slice: failures" : "tun preflight win32 slice: ok");
  return failures ? 1 : 0;
}
