// The traffic rate: rates between snapshots, its start and stop on the operation chain, the idle
// and disabled states, and the reset when its stream ends.
#include "client/core/hubrin_traffic_rate.h"

#include <gtest/gtest.h>

#include "client/core/hubrin_traffic_pump.h"
#include "client/core/testing/hubrin_fake_daemon.h"
#include "client/foundation/async/ui_dispatch.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using test::HubrinFakeDaemon;

TrafficSnapshot at(std::int64_t when, std::map<std::string, TrafficTagCounters> tags) { return {when, std::move(tags)}; }

TEST(TrafficRatesBetween, RatesPerSecondPerTagOfTheLaterSnapshot) {
  const TrafficSnapshot first = at(100, {{"p0", {1000, 5000}}, {"gone", {1, 1}}, {"reset", {900, 900}}});
  EXPECT_FALSE(trafficRatesBetween(first, at(100, {{"p0", {2000, 6000}}})));  // same second
  EXPECT_FALSE(trafficRatesBetween(first, at(99, {{"p0", {2000, 6000}}})));
  const auto rates = trafficRatesBetween(first, at(102, {{"p0", {3000, 5000}}, {"reset", {100, 1000}}, {"new", {7, 7}}}));
  ASSERT_TRUE(rates);
  EXPECT_EQ(*rates, (TrafficRates{{"p0", {1000, 0}}, {"reset", {0, 50}}, {"new", {0, 0}}}));
  // A difference is held at 2^62 (and never overflows).
  const auto huge = trafficRatesBetween(at(0, {{"a", {std::numeric_limits<std::int64_t>::min(), 0}}}),
                                        at(1, {{"a", {std::numeric_limits<std::int64_t>::max(), 0}}}));
  EXPECT_EQ(huge->at("a").upload, 4611686018427387904.0);
}

struct RateFixture : ::testing::Test {
  void SetUp() override { detail::ensureUiDispatcher(); }
  void TearDown() override {
    test::waitFor(rate->stop(false));
    test::drainEvents();
  }
  HubrinTrafficRateSetup setup() {
    HubrinTrafficRateSetup s;
    s.client.access = daemon.access();
    s.client.clock = &clock;
    s.client.log = [this](std::string_view line) { lines.emplace_back(line); };
    return s;
  }
  std::size_t logged(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : lines) n += line.find(text) != std::string::npos;
    return n;
  }

  test::FakeClock clock;
  HubrinFakeDaemon daemon;
  std::vector<std::string> lines;
  std::unique_ptr<HubrinTrafficRate> rate = std::make_unique<HubrinTrafficRate>(setup());
};

TEST_F(RateFixture, SnapshotsBecomeRatesAndAnEndedStreamEmptiesThemWithOneNotification) {
  daemon.onSocket = [](QWebSocket* socket) {
    socket->sendTextMessage(QString::fromStdString(HubrinFakeDaemon::snapshot(100, 1000, 4000)));
    socket->sendTextMessage(QString::fromStdString(HubrinFakeDaemon::snapshot(100, 1500, 4500)));  // same second
    socket->sendTextMessage(QString::fromStdString(HubrinFakeDaemon::snapshot(102, 3000, 8000)));
  };
  std::vector<TrafficRates> heard;
  auto subscription = rate->subscribe([&](const TrafficRates& r) { heard.push_back(r); });
  test::waitFor(rate->start());
  EXPECT_TRUE(rate->running());
  EXPECT_EQ(logged("[HubrinTrafficRate] started"), 1u);
  ASSERT_TRUE(test::waitUntil([&] { return !heard.empty(); }));
  // The second snapshot of second 100 replaces the first as the base of the next rate.
  const TrafficRates want = {{"p0", {750, 1750}}};
  EXPECT_EQ(heard, std::vector<TrafficRates>{want});
  EXPECT_EQ(rate->rates(), want);
  // The pump found the daemon the rate had started (here: one that was already running).
  EXPECT_EQ(logged("[HubrinClient] picked up existing daemon on 127.0.0.1:"), 2u);

  // The daemon shuts down: polling, five failed polls, the stream ends, the rate resets.
  daemon.sockets.back()->close(QWebSocketProtocol::CloseCodeNormal);
  ASSERT_TRUE(test::waitUntil([&] { return logged("polling fallback active") == 1; }));
  for (int n = 1; n <= 5; ++n) {
    clock.advance(1s);
    ASSERT_TRUE(test::waitUntil([&] { return logged("poll failure " + std::to_string(n) + "/5") == 1; })) << n;
  }
  ASSERT_TRUE(test::waitUntil([&] { return !rate->running(); }));
  EXPECT_TRUE(rate->rates().empty());
  EXPECT_EQ(heard.size(), 2u);
  EXPECT_TRUE(heard.back().empty());
  EXPECT_EQ(logged("[HubrinTrafficRate] stream error: HubrinFailure(hubrin HTTP error [503]: down) \xE2\x80\x94 resetting state so a "
                   "future start() can bring it back up"),
            1u);
  EXPECT_EQ(logged("[HubrinTrafficRate] stream closed by pump (drained)"), 1u);
  EXPECT_FALSE(rate->disabledForProcess());

  // A later start brings it back.
  test::waitFor(rate->start());
  EXPECT_TRUE(rate->running());
  test::waitFor(rate->stop(true));
  EXPECT_EQ(daemon.stops, 1);
  EXPECT_FALSE(rate->client());
  EXPECT_EQ(lines.back(), "[HubrinTrafficRate] stopped");
}

TEST_F(RateFixture, AMissingCapabilityStaysIdleAndAFailedStartDisablesForTheProcess) {
  daemon.supported = false;
  test::waitFor(rate->start());
  test::waitFor(rate->start());
  EXPECT_EQ(logged("[HubrinTrafficRate] capability missing \xE2\x80\x94 staying idle"), 2u);
  EXPECT_FALSE(rate->running());
  EXPECT_FALSE(rate->disabledForProcess());
  // Never started: a stop does nothing.
  test::waitFor(rate->stop(true));
  EXPECT_EQ(logged("stopped"), 0u);

  daemon.supported = true;
  daemon.listeningAnswer = [] { return -1; };
  daemon.startAnswer = [] { return -5; };
  daemon.lastError = "in use";
  test::waitFor(rate->start());
  EXPECT_TRUE(rate->disabledForProcess());
  EXPECT_EQ(lines.back(),
            "[HubrinTrafficRate] hubrin start failed: HubrinFailure(hubrin daemon not running: hubrinStart returned -5 (last "
            "error: in use)) \xE2\x80\x94 disabling for the rest of this session (will retry on next app launch in case kernel "
            "fixes the underlying issue)");
  lines.clear();
  daemon.startAnswer = nullptr;
  test::waitFor(rate->start());
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(rate->running());
  EXPECT_EQ(daemon.starts, 1);
}

TEST_F(RateFixture, StartsAndStopsRunInTheOrderTheyWereAsked) {
  daemon.onSocket = [](QWebSocket* socket) {
    socket->sendTextMessage(QString::fromStdString(HubrinFakeDaemon::snapshot(1, 0, 0)));
  };
  test::waitFor(rate->start());
  ASSERT_TRUE(test::waitUntil([&] { return logged("ws attached") == 1; }));
  // The start asked after the stop runs after it, whatever each of them waits for.
  auto stop = rate->stop(false);
  auto again = rate->start();
  test::waitFor(std::move(again));
  test::waitFor(std::move(stop));
  std::vector<std::string> order;
  for (const auto& line : lines) {
    if (line.rfind("[HubrinTrafficRate] ", 0) == 0) order.push_back(line);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"[HubrinTrafficRate] started", "[HubrinTrafficRate] stopped",
                                             "[HubrinTrafficRate] started"}));
  EXPECT_TRUE(rate->running());
  EXPECT_TRUE(rate->startedOnce());
  EXPECT_EQ(daemon.stops, 0);  // the transports closed; the daemon kept running
}

// A disconnect closes the transports before the engine stops (dropping the client) and stops the
// daemon once it has finished: that second stop still ends the daemon the first left running.
TEST_F(RateFixture, TheDisconnectsStopEndsTheDaemonThatTheStopBeforeTheEngineLeftRunning) {
  struct Case {
    const char* name;
    bool listeningAtTheEnd;
    int stops;
  };
  for (const Case& c : {Case{"still listening", true, 1}, Case{"gone meanwhile", false, 0}}) {
    SCOPED_TRACE(c.name);
    daemon.listeningAnswer = nullptr;
    const int stopsBefore = daemon.stops;
    test::waitFor(rate->start());
    ASSERT_TRUE(rate->running());
    test::waitFor(rate->stop(false));
    EXPECT_EQ(daemon.stops, stopsBefore);
    EXPECT_FALSE(rate->client());
    if (!c.listeningAtTheEnd) daemon.listeningAnswer = [] { return -1; };
    test::waitFor(rate->stop(true));
    EXPECT_EQ(daemon.stops - stopsBefore, c.stops);
    EXPECT_FALSE(rate->client());
    EXPECT_EQ(lines.back(), "[HubrinTrafficRate] stopped");
  }
}

}  // namespace
}  // namespace kq
