/*
 * Sets the platform word and download hosts at construction but puts off finding the Windows
 * version until it is asked for. The version queries all go through windowsBuild(), which keeps
 * the detector's answer, even an empty one.
 */
#include "client/foundation/platform/platform_profile.h"

#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/child_process.h"

namespace kq {

namespace {

// "cmd /c ver" names the build; only Windows has one to name.
std::optional<WindowsBuild> detectWindowsBuild() {
#ifdef _WIN32
  try {
    // Blocks the calling thread until cmd has ended, a cost the first query bears.
    return parseWindowsVersion(runChildProcessSync("cmd", {"/c", "ver"}).standardOutput);
  } catch (...) {
    appLog("[PlatformProfile] Windows version unavailable: " + errorText(std::current_exception()));
    return std::nullopt;
  }
#else
  return std::nullopt;
#endif
}

}  // namespace

PlatformProfile::PlatformProfile()
#ifdef _WIN32
    : platformName_("Windows"),
#else
    : platformName_("Linux"),
#endif
      downloadHosts_{"download.kindelvar.com", "kindelvar-download.trafficmanager.net"},
      detector_(&detectWindowsBuild) {
}

// Replacing the detector here is early enough, as construction never runs it.
PlatformProfile::PlatformProfile(BuildDetector detector) : PlatformProfile() { detector_ = std::move(detector); }

const PlatformProfile& PlatformProfile::instance() {
  static const PlatformProfile profile;
  return profile;
}

std::optional<WindowsBuild> PlatformProfile::windowsBuild() const {
  // Concurrent first callers wait for the one detection. A detector that throws leaves the flag
  // unset, so the next call tries again.
  std::call_once(detected_, [this] {
    if (detector_) build_ = detector_();
  });
  return build_;
}

std::optional<std::string> PlatformProfile::osVersionName() const {
  const auto build = windowsBuild();
  if (!build) return std::nullopt;
  return windowsVersionName(*build);
}

bool PlatformProfile::isWindows10OrLater() const {
  const auto build = windowsBuild();
  // An unknown build counts as no.
  return build && build->isWindows10OrLater();
}

}  // namespace kq
