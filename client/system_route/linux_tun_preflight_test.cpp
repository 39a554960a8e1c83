#include "client/system_route/linux_tun_preflight.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "client/foundation/errors/route_exceptions.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

TEST(LinuxTunPreflight, TunIsReadyExactlyWhenTheCapabilityIsHeldAndIsOtherwiseRefusedForThePrompt) {
  struct Case {
    TunnelMode mode;
    bool holds;
    WindowsTunPreflightStatus expected;
  };
  const Case cases[] = {
      {TunnelMode::tun, true, WindowsTunPreflightStatus::ready},
      {TunnelMode::tun, false, WindowsTunPreflightStatus::needsAdmin},
      {TunnelMode::systemProxy, false, WindowsTunPreflightStatus::notApplicable},
      {TunnelMode::proxyOnly, true, WindowsTunPreflightStatus::notApplicable},
  };
  for (const Case& c : cases) {
    LinuxTunPreflight preflight([&] { return c.holds; });
    EXPECT_EQ(preflight.status(c.mode), c.expected);
    if (c.holds) {
      EXPECT_NO_THROW(test::waitFor(preflight.ensureReady()));
    } else {
      // Caught where the administrator prompt is raised.
      EXPECT_THROW(test::waitFor(preflight.ensureReady()), WindowsTunRequiresAdminException);
      EXPECT_THROW(test::waitFor(preflight.ensureReady()), LinuxTunRequiresCapabilityException);
    }
  }
  LinuxTunPreflight preflight([] { return false; });
  EXPECT_EQ(test::waitFor(preflight.restartElevated()), ElevatedRestartResult::failed);
}

TEST(LinuxTunPreflight, TheProcessCheckReadsTheKernelsEffectiveSet) {
  // Root holds every capability; CI runs as root, a developer's shell usually not.
  if (::geteuid() == 0) {
    EXPECT_TRUE(LinuxTunPreflight::processHoldsNetAdmin());
  } else {
    EXPECT_FALSE(LinuxTunPreflight::processHoldsNetAdmin());
  }
}

}  // namespace
}  // namespace kq
