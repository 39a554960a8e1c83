// The connection service's TUN memory watchdog: one timer however often it is started, the counts
// and trip flags from 0 at each start, the check at once and every 15 s, a trip's disconnect.
#include <gtest/gtest.h>

#include <deque>

#include "client/connection/testing/mird_core_fixture.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kHardHit = 3329228800;  // 3175.0 MiB

struct MirdTunMemoryTest : ::testing::Test {
  MirdCore& make() {
    MirdCoreSetup setup;
    setup.init.core = &variant.core();
    setup.init.clock = &clock;
    setup.init.log = [this](std::string_view line) { lines.emplace_back(line); };
    setup.systemProxyOps = std::make_shared<test::RecordingProxyOps>();
    setup.crashReport = &crashes;
    setup.platformName = "Linux";
    setup.registerSessionSummary = false;
    setup.random = [](std::uint64_t max) { return max; };
    setup.tunNotifierSpawn = [](const std::filesystem::path&, TunHealthMessageSender, TunHealthExitSender) {};
    setup.portEnvironment.clock = &clock;
    setup.hooks.enableSocksProxySetting = [] { return true; };
    setup.hooks.storedTunnelMode = [] { return TunnelMode::tun; };
    setup.residentMemoryBytes = [this]() -> std::optional<std::int64_t> {
      ++reads;
      return rss;
    };
    mird = std::make_unique<MirdCore>(std::move(setup));
    mird->session.isRunning = true;
    mird->session.activeMode = TunnelMode::tun;
    mird->session.nativeTunActive = true;
    mird->session.routeMode = RouteMode::global;
    return *mird;
  }
  std::size_t logged(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : lines) n += line.find(text) != std::string::npos;
    return n;
  }

  test::FakeClock clock;
  test::CoreVariant variant{"none"};
  test::RecordingCrashReport crashes;
  std::vector<std::string> lines;
  std::int64_t rss = kHardHit;
  int reads = 0;
  std::unique_ptr<MirdCore> mird;
  const ServerNode node{"198.51.100.7", "n", 443, "trojan", json::object()};
};

TEST_F(MirdTunMemoryTest, StartedTwiceKeepsOneTimerAndCountsFromZero) {
  MirdCore& core = make();
  const std::size_t timersBefore = clock.pendingTimers();
  core.tun.fakeIpGuardTripped = true;
  core.startTunMemoryWatchdog(node);
  test::drainEvents();
  EXPECT_EQ(reads, 1);  // the check at once
  EXPECT_EQ(core.tun.tunMemoryOverCount, 1);
  EXPECT_FALSE(core.tun.fakeIpGuardTripped);

  // A second start (a node switch) forgets the first hit, checks again and keeps one timer.
  core.startTunMemoryWatchdog(node);
  test::drainEvents();
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(core.tun.tunMemoryOverCount, 1);
  EXPECT_FALSE(core.tun.tunMemoryWarned);
  EXPECT_EQ(clock.pendingTimers(), timersBefore + 1);
  EXPECT_TRUE(crashes.reports.empty());

  // The next sample 15 s later is the second hit in a row: the watchdog trips and disconnects.
  clock.advance(14s);
  EXPECT_EQ(reads, 2);
  clock.advance(1s);
  EXPECT_EQ(reads, 3);
  const std::string message =
      "TUN memory usage exceeded 3175.0MB; disconnected to protect the system from an out-of-memory condition.";
  ASSERT_TRUE(test::waitUntil([&] { return !core.session.isRunning && !core.lifecycleLockHeld(); }));
  EXPECT_EQ(core.session.lastErrorMessage, message);
  EXPECT_EQ(logged("[MirdCore] TUN memory watchdog: rss=3175.0MB platform=linux protocol=trojan"), 3u);
  EXPECT_EQ(logged("[MirdCore] " + message), 1u);
  ASSERT_EQ(crashes.kinds(), std::vector<std::string>{"tun_memory_hard_limit"});
  EXPECT_EQ(crashes.reports[0].extra["route_mode"], "global");
  EXPECT_EQ(crashes.reports[0].extra["tunnel_mode"], "tun");
  EXPECT_EQ(core.recovery.userDisconnectGeneration, 1);
  // The disconnect stopped the watchdog: no timer, counts back to 0.
  EXPECT_FALSE(core.tun.tunMemoryTimer.active());
  EXPECT_EQ(core.tun.tunMemoryOverCount, 0);
}

TEST_F(MirdTunMemoryTest, ASwitchInTunModeStartsItAndOtherModesAreNotSampled) {
  MirdCore& core = make();
  rss = 1610612736;  // 1.5 GiB: logged, never a hit
  core.commitNodeSwitch(std::nullopt, node, node, std::nullopt, true, false, std::nullopt);
  test::drainEvents();
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(logged("rss=1536.0MB platform=linux protocol=trojan"), 1u);
  clock.advance(15s);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(core.tun.tunMemoryOverCount, 0);

  core.session.activeMode = TunnelMode::systemProxy;
  clock.advance(30s);
  EXPECT_EQ(reads, 2);
  core.session.activeMode = TunnelMode::tun;
  core.session.nativeTunActive = false;  // the native TUN has not started yet
  clock.advance(15s);
  EXPECT_EQ(reads, 2);
  core.stopTunMemoryWatchdog();
  EXPECT_FALSE(core.tun.tunMemoryTimer.active());
}

}  // namespace
}  // namespace kq
