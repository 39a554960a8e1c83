// The stand-in core's listeners as the connection service sees them once the engine runs: the
// capability document names them, and the health check finds them answering.
#include <gtest/gtest.h>

#include "client/connection/testing/mird_core_fixture.h"
#include "client/connection/testing/port_holders.h"
#include "native/zuvavoroz/testing/core_library.h"

namespace kq {
namespace {

TEST(StandInListeners, RunningEngineReportsAndAnswersOnItsListeners) {
  test::FakeClock clock;
  test::CoreVariant variant("");
  ASSERT_TRUE(test::waitFor(variant.core().initialize()));
  MirdCoreSetup setup;
  setup.init.core = &variant.core();
  setup.init.clock = &clock;
  std::vector<std::string> lines;
  setup.init.log = [&lines](std::string_view line) { lines.emplace_back(line); };
  setup.systemProxyOps = std::make_shared<test::RecordingProxyOps>();
  setup.platformName = "Linux";
  setup.registerSessionSummary = false;
  setup.tunNotifierSpawn = [](const std::filesystem::path&, TunHealthMessageSender, TunHealthExitSender) {};
  setup.portEnvironment.clock = &clock;
  MirdCore mird(std::move(setup));

  EXPECT_TRUE(mird.readInboundListeners().empty()) << "no engine, no listeners";

  // The document takes base and base + 1, so two neighbouring ports have to be free together.
  const int base = test::freePortRun(2, 22180);
  const nlohmann::ordered_json direct = {{"c", "b3"}, {"t", "p0"}, {"s", {{"ds", "ui"}}}};
  const std::string config = zuv::testing::compactDocument(direct, base, base + 1).dump();
  ASSERT_EQ(test::waitFor(variant.core().start(config)), 0) << variant.core().lastError().value_or("");

  const auto listeners = mird.readInboundListeners();
  ASSERT_EQ(listeners.size(), 2u);
  EXPECT_EQ(listeners[0], (InboundListener{"b1", "socks", "127.0.0.1", base, true, "none"}));
  EXPECT_EQ(listeners[1], (InboundListener{"b2", "http", "127.0.0.1", base + 1, false, "none"}));
  // The two lists hold the same ports in opposite order, and the fake clock has to be driven while
  // the check is pending.
  EXPECT_TRUE(test::driveWithFakeClock(clock, mird.healthCheckPorts({base, base + 1}, {base + 1, base})));

  EXPECT_EQ(test::waitFor(variant.core().stop()), 0);
  EXPECT_TRUE(mird.readInboundListeners().empty()) << "a stopped engine holds none";
}

}  // namespace
}  // namespace kq
