#pragma once
// What the app needs to know about the platform it runs on, fixed for each build: the platform
// word of log lines, the traffic sampling period and scale, and the hosts download links may
// point at. One instance per process.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/foundation/platform/windows_build.h"

namespace kq {

class PlatformProfile {
 public:
  static const PlatformProfile& instance();

  // "Windows" or "Linux", as in "disconnect_start platform=Linux".
  const std::string& platformName() const { return platformName_; }
  // Period of the connection's traffic sampling timer, and the factor applied to every sample.
  std::chrono::milliseconds sampleInterval() const { return std::chrono::seconds(1); }
  double sampleScale() const { return 1.0; }
  // The operator's download host and its cloud traffic-manager host, lower case.
  const std::vector<std::string>& downloadHosts() const { return downloadHosts_; }

  // The Windows version, detected on first use and kept; none on other platforms or when "ver"
  // could not be run or read.
  std::optional<WindowsBuild> windowsBuild() const;
  // Its display name ("Windows 11" ...); none without a build.
  std::optional<std::string> osVersionName() const;
  bool isWindows10OrLater() const;
  bool isBeforeWindows10() const { return !isWindows10OrLater(); }

  using BuildDetector = std::function<std::optional<WindowsBuild>()>;
  // A profile whose detection is the given one, for tests.
  explicit PlatformProfile(BuildDetector detector);

 private:
  PlatformProfile();

  std::string platformName_;
  std::vector<std::string> downloadHosts_;
  BuildDetector detector_;
  mutable std::once_flag detected_;
  mutable std::optional<WindowsBuild> build_;
};

}  // namespace kq
