#pragma once
// The Windows version the app runs on, as "ver" reports it, and its display name. Plain C++, so
// the Windows build and the cross compiler's check see the same code as the tests.
#include <optional>
#include <string>
#include <string_view>

namespace kq {

struct WindowsBuild {
  int major = 0;
  int minor = 0;
  int build = 0;

  // "major.minor.build"
  std::string text() const;
  bool isWindows10OrLater() const { return major >= 10; }
  bool operator==(const WindowsBuild&) const = default;
};

// "Windows 11" (10.x from build 22000), "Windows 10", "Windows 8.1", "Windows 8", "Windows 7",
// else "Windows " + major + "." + minor.
std::string windowsVersionName(const WindowsBuild& build);

// The version in the output of "cmd /c ver" ("Microsoft Windows [Version 10.0.19045.3803]"): the
// first run of digits and dots with at least three numbers; none when there is no such run.
std::optional<WindowsBuild> parseWindowsVersion(std::string_view verOutput);

}  // namespace kq
