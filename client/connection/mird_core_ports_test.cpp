// The connection service's port pre-check over the system's ports: a port another program holds
// in system-proxy mode gives a replacement for this connect only; an engine of this installation
// left behind is ended and the connect keeps its ports.
#include <gtest/gtest.h>

#include "client/connection/port_preflight.h"
#include "client/connection/testing/mird_core_fixture.h"
#include "client/connection/testing/port_holders.h"

namespace kq {
namespace {

struct MirdPortsTest : test::MirdCoreFixture {};

TEST_F(MirdPortsTest, PortHeldByAPython3ListenerIsReplacedForThisConnectOnly) {
  MirdCore& mird = make();
  engine(0);
  lifecycle(0);
  const int socks = test::freePortRun(3, 22411);
  const int http = socks + 1;
  mird.session.socksPort = socks;
  mird.session.httpPort = http;
  auto holder = test::PortHoldingProcess::python(socks, true);
  ASSERT_TRUE(holder);

  const auto remap = test::driveWithFakeClock(clock, mird.preflightLocalPorts({http, socks}, true, false, socks));
  ASSERT_TRUE(remap) << mird.session.lastErrorMessage.value_or("");
  ASSERT_EQ(remap->size(), 1u);
  const int replacement = remap->at(socks);
  EXPECT_NE(replacement, http) << "a requested port is never a replacement";
  EXPECT_GT(replacement, socks);
  // The session's configured ports stay; the caller applies the replacement to this connect.
  EXPECT_EQ(mird.session.socksPort, socks);
  EXPECT_EQ(mird.session.httpPort, http);
  EXPECT_FALSE(mird.session.lastErrorMessage);
  // The replacement binds for TCP and UDP, as the SOCKS listener needs.
  EXPECT_TRUE(probeLocalPort(replacement, false, true).isFree());
}

// The engine of this installation, left behind by a host that was killed, holds both listener
// ports; the stand-in core is loaded, as a connect has it by its pre-check.
TEST(MirdPortsWithStandInCore, AnEngineLeftByAKilledHostIsEndedAndTheConnectKeepsItsPorts) {
  test::FakeClock clock;
  test::CoreVariant variant("");
  ASSERT_TRUE(test::waitFor(variant.core().initialize()));
  const std::string engine = (variant.core().libraryPath()->parent_path() / "xray").string();
  std::unique_ptr<test::PortHoldingProcess> holder;
  MirdCoreSetup setup;
  setup.init.core = &variant.core();
  setup.init.clock = &clock;
  setup.init.log = [](std::string_view) {};
  setup.systemProxyOps = std::make_shared<test::RecordingProxyOps>();
  setup.registerSessionSummary = false;
  setup.portEnvironment.clock = &clock;
  setup.portEnvironment.terminate = [&holder](int pid) {
    terminateProcess(pid);
    if (holder && holder->pid() == pid) {
      ASSERT_TRUE(holder->waitForExit());  // the real end, before fake time moves on
    }
  };
  MirdCore mird(std::move(setup));
  mird.session.isInitialized = true;
  const int socks = test::freePortRun(2, 22511);
  const int http = socks + 1;
  holder = test::PortHoldingProcess::engine(engine, {socks, http});
  ASSERT_TRUE(holder);
  clearPortPreflightRecordsForTesting();

  const auto remap = test::driveWithFakeClock(clock, mird.preflightLocalPorts({http, socks}, true, false, socks));
  ASSERT_TRUE(remap) << mird.session.lastErrorMessage.value_or("");
  EXPECT_TRUE(remap->empty()) << "the configured ports, not replacements";
  EXPECT_TRUE(holder->waitForExit());
  EXPECT_TRUE(probeLocalPort(socks, false, true).isFree());
  EXPECT_TRUE(probeLocalPort(http, false, false).isFree());
  const auto report = lastPortPreflightReport({});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->action, "killed_stale_self");
  EXPECT_EQ(report->ownerClass, PortOwnerClass::selfStale);
  EXPECT_EQ(report->waitedMs, 1000) << "no wait for the engine to let go by itself";
}

}  // namespace
}  // namespace kq
