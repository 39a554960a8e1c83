// Test binds and the free-port search on real loopback sockets.
#include "client/connection/port_probe.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "client/connection/port_free_port_finder.h"
#include "client/connection/testing/port_holders.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

// Matches the address probed without LAN sharing, so sockets held on it block those probes.
const PortProbeBindAddress kProbeLoopback = portProbeBindAddresses(false).front();

TEST(PortProbeTest, BindAddressFollowsTheLanExposure) {
  EXPECT_EQ(portProbeBindAddresses(false), (std::vector<PortProbeBindAddress>{{"127.0.0.1", "loopback_v4"}}));
  EXPECT_EQ(portProbeBindAddresses(true), (std::vector<PortProbeBindAddress>{{"0.0.0.0", "any_v4"}}));
}

TEST(PortProbeTest, AddressInUseCodesOfEachSystem) {
  for (int code : {48, 98, 10048}) EXPECT_TRUE(isAddressInUseError(code)) << code;
  // No code, -1, 0 and the access-denied codes 13 and 10013 are not conflicts by number. For -1,
  // probeLocalPort decides by the message and sets `occupied`.
  for (std::optional<int> code : {std::optional<int>{}, std::optional<int>{-1}, std::optional<int>{13},
                                  std::optional<int>{10013}, std::optional<int>{0}})
    EXPECT_FALSE(isAddressInUseError(code));
}

TEST(PortProbeTest, EntriesOfFreeTakenAndUdpTakenPorts) {
  const int base = test::freePortRun(2, 21180);
  // Compares the whole entry: a free port leaves every field except `port` at its default.
  EXPECT_EQ(probeLocalPort(base, false, true), (PortProbeEntry{.port = base}));

  {
    // Held only inside this block, so the check after it shows that the same port probes free once
    // the listener is gone.
    auto listener = bindPortProbeSocket(kProbeLoopback, base);
    const auto entry = probeLocalPort(base, false, false);
    EXPECT_EQ(entry.errorCode, EADDRINUSE);
    // Pins the number as well as the constant, which makes this a Linux expectation.
    EXPECT_EQ(entry.errorCode, 98);
    EXPECT_EQ(entry.bind, "loopback_v4");
    EXPECT_FALSE(entry.udp);
    EXPECT_TRUE(entry.isConflict());
    // A listener on the loopback also blocks the bind on every interface.
    EXPECT_TRUE(probeLocalPort(base, true, false).isConflict());
    EXPECT_EQ(probeLocalPort(base, true, false).bind, "any_v4");
  }
  EXPECT_TRUE(probeLocalPort(base, false, false).isFree());

  // Free for TCP, taken for UDP: a conflict on the UDP bind, and only when UDP is asked for.
  auto datagram = bindPortProbeDatagramSocket(kProbeLoopback, base + 1);
  EXPECT_TRUE(probeLocalPort(base + 1, false, false).isFree());
  // The TCP bind succeeds first, so the failure must come from the second bind, and `udp` records
  // that.
  const auto udp = probeLocalPort(base + 1, false, true);
  EXPECT_TRUE(udp.udp);
  EXPECT_TRUE(udp.isConflict());
}

TEST(PortProbeTest, SocketErrorsCarryTheOsCode) {
  // Port 0 rules out a port conflict, so the address alone can make the bind fail.
  try {
    (void)bindPortProbeSocket({"192.0.2.1", "test"}, 0);  // not an address of this machine
    FAIL() << "bound a foreign address";
  } catch (const SocketException& e) {
    ASSERT_TRUE(e.osError());
    EXPECT_EQ(e.osError()->code, EADDRNOTAVAIL);
  }
  // A port number out of range comes back as an entry, not as an exception, and is no conflict
  // that waiting could clear.
  const auto entry = probeLocalPort(-1, false, false);
  EXPECT_TRUE(entry.isBindError());
}

TEST(PortProbeTest, FreePortSearchSkipsExcludedAndTakenPorts) {
  const int base = test::freePortRun(4, 21280);
  auto taken = bindPortProbeSocket(kProbeLoopback, base + 2);
  EXPECT_EQ(findFreePort(base, {}, false, false), base + 1);
  // base + 1 is excluded and base + 2 has a listener, so the third candidate is the first usable
  // one.
  EXPECT_EQ(findFreePort(base, {base + 1}, false, false), base + 3);
  auto udpTaken = bindPortProbeDatagramSocket(kProbeLoopback, base + 3);
  // The datagram socket on base + 3 does not matter to a TCP-only search; the next line asks for
  // UDP too and must pass over it.
  EXPECT_EQ(findFreePort(base + 1, {}, false, false), base + 3);
  EXPECT_NE(findFreePort(base + 1, {}, false, true), base + 3);
}

TEST(PortProbeTest, FreePortSearchStopsAt65535ThenAsksTheSystem) {
  const std::set<int> excluded{65535};
  // From 65535 no port is left to try, and from 65534 just the excluded 65535. Both starts
  // therefore reach the system's picks.
  for (int start : {65535, 65534}) {
    const auto port = findFreePort(start, excluded, false, true);
    ASSERT_TRUE(port) << start;
    EXPECT_GT(*port, 1023);
    EXPECT_LE(*port, 65535);
    EXPECT_FALSE(excluded.count(*port));
    EXPECT_TRUE(probeLocalPort(*port, false, true).isFree());
  }
}

TEST(PortProbeTest, SettingsFinderUsesTheSearch) {
  const int base = test::freePortRun(3, 21380);
  auto taken = bindPortProbeSocket(kProbeLoopback, base + 1);
  auto finder = localFreePortFinder();
  // The search begins above its start, so base + 1 is tried first, found taken, and base + 2 is
  // returned.
  const auto port = test::waitFor(finder(FreePortQuery{base, {base}, false, true}));
  EXPECT_EQ(port, base + 2);
}

}  // namespace
}  // namespace kq
