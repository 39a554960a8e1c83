#pragma once
// What the app needs to know about the platform it runs on, fixed for each build: the platform
// word of log lines, the traffic sampling period and scale, and the hosts download links may
// point at. One instance per process.
#include <chrono>
#include <string>
#include <vector>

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

 private:
  PlatformProfile();

  std::string platformName_;
  std::vector<std::string> downloadHosts_;
};

}  // namespace kq
