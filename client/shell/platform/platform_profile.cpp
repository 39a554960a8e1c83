/*
 * Builds the process's one read-only profile on first use, its platform name chosen when the code
 * is compiled.
 */
#include "client/shell/platform/platform_profile.h"

namespace kq {

PlatformProfile::PlatformProfile()
#ifdef _WIN32
    : platformName_("Windows"),
#else
    : platformName_("Linux"),
#endif
      downloadHosts_{"download.kindelvar.com", "kindelvar-download.trafficmanager.net"} {
}

const PlatformProfile& PlatformProfile::instance() {
  static const PlatformProfile profile;
  return profile;
}

}  // namespace kq
