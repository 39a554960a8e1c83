#pragma once
// What the Windows TUN preflight asks of Windows: the processor, the administrator rights, the
// Wintun service, the running executable, the elevation prompt and the end of the process. The
// preflight's decisions sit above this seam; the Win32 slice implements it, tests script it.
// Qt-free, so the slice can include it.
#include <string>
#include <string_view>
#include <vector>

namespace kq {

// The driver service that exists once Wintun is installed.
inline constexpr std::string_view kWintunServiceName = "Wintun";
// The installer that ships next to the executable.
inline constexpr std::string_view kWintunInstallerFileName = "wintun_installer.exe";

// ShellExecuteW's answer: above 32 the program was started; 5 (access denied) is a declined
// elevation prompt; anything else is a failure.
inline constexpr int kShellExecuteSuccessAbove = 32;
inline constexpr int kShellExecuteAccessDenied = 5;

class WindowsTunPlatform {
 public:
  virtual ~WindowsTunPlatform() = default;

  // True only when Windows reports an ARM64 native machine (an emulated x86-64 process included);
  // false when that cannot be told. Never throws.
  virtual bool isArm64Host() = 0;
  // False when that cannot be told. Never throws.
  virtual bool isUserAdmin() = 0;
  // False when the service manager cannot be reached; an error during the calls themselves is
  // passed on.
  virtual bool isWintunServiceRegistered() = 0;

  // The running executable's full path and its command-line arguments (without the program).
  virtual std::string executablePath() = 0;
  virtual std::vector<std::string> executableArguments() = 0;
  virtual bool fileExists(const std::string& path) = 0;

  // ShellExecuteW with the "runas" verb, no window, an empty working directory, shown normally;
  // its result as an integer.
  virtual int shellExecuteRunas(const std::string& path, const std::string& arguments) = 0;
  // Ends the process with the code; does not return on Windows.
  virtual void exitProcess(int code) = 0;
};

// The installer's path: the executable's folder, its own separator, the installer's file name.
// Empty for an executable path without a folder: nothing is looked up relative to the current one.
inline std::string wintunInstallerPathBeside(std::string_view executablePath) {
  const std::size_t cut = executablePath.find_last_of("\\/");
  if (cut == std::string_view::npos) return {};
  return std::string(executablePath.substr(0, cut + 1)) + std::string(kWintunInstallerFileName);
}

}  // namespace kq
