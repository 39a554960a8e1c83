#pragma once
// The TUN preflight's seam over the real Windows: IsWow64Process2 (kernel32, bound on first use),
// IsUserAnAdmin and ShellExecuteW (ShellElevation), the service control manager
// (ServiceManagerApi), the executable's module path and command line, and ExitProcess.
#include "client/system_route/windows_tun_platform.h"

namespace kq::win32 {

class Win32TunPlatform : public WindowsTunPlatform {
 public:
  bool isArm64Host() override;
  bool isUserAdmin() override;
  bool isWintunServiceRegistered() override;
  std::string executablePath() override;
  std::vector<std::string> executableArguments() override;
  bool fileExists(const std::string& path) override;
  int shellExecuteRunas(const std::string& path, const std::string& arguments) override;
  void exitProcess(int code) override;

  // Whether kernel32 has IsWow64Process2 (Windows 10 1709 and later); without it isArm64Host is false.
  static bool canTellNativeMachine();
};

}  // namespace kq::win32
