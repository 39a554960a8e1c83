// The connection service's port pre-check over the system's ports: a port another program holds
// in system-proxy mode gives a replacement for this connect only.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kq
