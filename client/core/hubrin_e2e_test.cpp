// The traffic client over the real stand-in core: the daemon it starts, the signing the daemon
// asks for, rates from the engine's counters while bytes flow, and the end of the stream after
// the daemon stops.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <QtWebSockets/QWebSocket>

#include "client/core/hubrin_client.h"
#include "client/core/hubrin_traffic_rate.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/errors/core_exceptions.h"
#include "native/zuvavoroz/testing/test_peers.h"
#include "native/zuvavoroz/traffic_tags.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using namespace zuv::testing;

constexpr const char* kUuid = "0c4ad5f4-7a8c-4f43-9bfb-1d0e2b2f5c11";

json proxyOutbound(int upstreamPort) {
  return {{"c", "a1"},
          {"s", {{"vn", {{{"a", "127.0.0.1"}, {"p", upstreamPort}, {"us", {{{"i", kUuid}, {"ai", 0}, {"sc", "auto"}}}}}}}}},
          {"ss", {{"n", "tcp"}}},
          {"t", "p0"}};
}

json document(int upstreamPort, int socksPort) {
  return {{"L", {{"lv", "warning"}}},
          {"I", {{{"t", "b1"}, {"p", socksPort}, {"l", "127.0.0.1"}, {"c", "b1"}, {"s", {{"au", "noauth"}, {"u", true}}}}}},
          {"O", {proxyOutbound(upstreamPort), {{"c", "b3"}, {"t", "d0"}, {"s", {{"ds", "ui"}}}}, {{"c", "b4"}, {"t", "x0"}}}},
          {"R", {{"ds", "as"}, {"rl", {{{"tp", "f"}, {"network", "tcp,udp"}, {"ot", "p0"}}}}}}};
}

std::optional<int> statusOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const HubrinHttpError& e) {
    return e.status();
  } catch (...) {
  }
  return std::nullopt;
}

struct DaemonFixture : ::testing::Test {
  void SetUp() override {
    detail::ensureUiDispatcher();
    ::unsetenv(kHubrinSecretVariable);
    ZuvavOrozSetup setup;
    setup.executableDir = KQ_BUILD_BIN_DIR;
    setup.log = [this](std::string_view line) { coreLines.emplace_back(line); };
    core = std::make_unique<ZuvavOroz>(setup);
    ASSERT_TRUE(test::waitFor(core->initialize()));
  }
  void TearDown() override {
    ::unsetenv(kHubrinSecretVariable);
    if (core) {
      core->hubrinStop();
      if (core->isNativeRunning()) test::waitFor(core->stop());
    }
    test::drainEvents();
  }
  std::shared_ptr<HubrinClient> client(Clock* clock = nullptr) {
    HubrinClientSetup setup;
    setup.core = core.get();
    setup.clock = clock;
    setup.log = [this](std::string_view line) { lines.emplace_back(line); };
    return std::make_shared<HubrinClient>(std::move(setup));
  }
  std::size_t logged(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : lines) n += line.find(text) != std::string::npos;
    return n;
  }
  std::exception_ptr fetchFailure(HubrinClient& c) {
    try {
      test::waitFor(c.fetchSnapshot());
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  std::vector<std::string> coreLines;
  std::vector<std::string> lines;
  std::unique_ptr<ZuvavOroz> core;
};

TEST_F(DaemonFixture, WithASecretTheDaemonServesOnlyRequestsSignedWithIt) {
  json caps = core->queryCapabilities().value();
  EXPECT_EQ(caps["hubrin"], (json{{"embedded_supported", true}, {"running", false}, {"listening_port", nullptr}}));

  // The daemon takes the secret from the environment when it starts; so do the clients.
  ::setenv(kHubrinSecretVariable, "e2e secret \xE2\x9C\x93", 1);
  auto owner = client();
  ASSERT_TRUE(owner->isSupported());
  ASSERT_EQ(owner->start(), nullptr);
  EXPECT_EQ(core->hubrinListeningPort(), owner->port());
  caps = core->queryCapabilities().value();
  EXPECT_EQ(caps["hubrin"], (json{{"embedded_supported", true}, {"running", true}, {"listening_port", owner->port()}}));
  EXPECT_EQ(core->hubrinStart(), -5);  // one daemon at a time
  EXPECT_NE(core->lastError().value_or("").find("already running"), std::string::npos);

  ::unsetenv(kHubrinSecretVariable);
  auto unsigned_ = client();
  ::setenv(kHubrinSecretVariable, "another secret", 1);
  auto wrongKey = client();
  ::unsetenv(kHubrinSecretVariable);
  for (auto* refused : {unsigned_.get(), wrongKey.get()}) {
    ASSERT_EQ(refused->start(), nullptr);  // picks up the running daemon
    EXPECT_EQ(refused->port(), owner->port());
    EXPECT_EQ(statusOf(fetchFailure(*refused)), 401);
    EXPECT_THROW((void)test::waitFor(refused->openWebSocket()), std::exception);
  }

  const TrafficSnapshot snapshot = test::waitFor(owner->fetchSnapshot());
  EXPECT_GT(snapshot.snapshotAtUnix, 1'600'000'000);
  HubrinSocket socket = test::waitFor(owner->openWebSocket());
  std::vector<std::string> frames;
  QObject::connect(socket.get(), &QWebSocket::textMessageReceived, socket.get(),
                   [&](const QString& text) { frames.push_back(text.toStdString()); });
  ASSERT_TRUE(test::waitUntil([&] { return !frames.empty(); }));
  EXPECT_NO_THROW(TrafficSnapshot::decode(frames.front()));
  socket.reset();

  // Neither the secret nor a signature shows in either log.
  const std::string signature = owner->signedHeaders(kHubrinTrafficPath).back().second;
  for (const auto* log : {&lines, &coreLines}) {
    for (const auto& line : *log) {
      for (const std::string& hidden : {std::string("e2e secret"), std::string("another secret"), signature}) {
        EXPECT_EQ(line.find(hidden), std::string::npos) << line;
      }
    }
  }
  owner->stop();
  EXPECT_EQ(core->hubrinListeningPort(), -1);
}

TEST_F(DaemonFixture, RatesFollowTheEnginesCountersAndTheDaemonsShutdownEndsTheStream) {
  LoopbackHttpTarget target;
  const int upstreamPort = freeLoopbackPort();
  auto upstream = startEngineServer({{"protocol", "vmess"}, {"settings", {{"clients", {{{"id", kUuid}, {"alterId", 0}}}}}}},
                                    upstreamPort);
  ASSERT_TRUE(upstream->ready());
  const int socksPort = freeLoopbackPort();
  ASSERT_EQ(test::waitFor(core->start(document(upstreamPort, socksPort).dump())), 0) << core->lastError().value_or("");
  const std::string nodeTag = zuv::nodeOutboundTag(proxyOutbound(upstreamPort));

  // The stream's timers run on a fake clock; the daemon pushes a snapshot every real second.
  test::FakeClock clock;
  HubrinTrafficRateSetup setup;
  setup.client.core = core.get();
  setup.client.clock = &clock;
  setup.client.log = [this](std::string_view line) { lines.emplace_back(line); };
  HubrinTrafficRate rate(std::move(setup));
  std::vector<TrafficRates> heard;
  auto subscription = rate.subscribe([&](const TrafficRates& r) { heard.push_back(r); });
  test::waitFor(rate.start());
  ASSERT_TRUE(rate.running());

  std::atomic<bool> flowing{true};
  std::atomic<int> fetched{0};
  std::thread traffic([&] {
    while (flowing) {
      if (fetchViaSocks5(socksPort, target.port(), 200000) == 200000) ++fetched;
    }
  });
  const auto moving = [&](const std::string& tag) {
    auto it = rate.rates().find(tag);
    return it != rate.rates().end() && it->second.download > 0 && it->second.upload > 0;
  };
  const bool moved = test::waitUntil([&] { return moving("p0") && moving(nodeTag); }, 20s);
  flowing = false;
  traffic.join();
  ASSERT_TRUE(moved) << fetched.load();
  // The node's tag counts the same bytes as the document's.
  EXPECT_EQ(rate.rates().at("p0"), rate.rates().at(nodeTag));
  EXPECT_EQ(rate.rates().count("d0"), 1u);

  // The daemon stops: its close with 1000 turns the stream to polling, which cannot reach it.
  EXPECT_EQ(core->hubrinStop(), 0);
  ASSERT_TRUE(test::waitUntil([&] { return logged("[HubrinClient] ws closed gracefully (code=1000)") == 1; }));
  EXPECT_EQ(logged("[HubrinClient] polling fallback active (1Hz)"), 1u);
  const std::size_t heardBefore = heard.size();
  for (std::size_t n = 1; n <= 5; ++n) {
    clock.advance(1s);
    ASSERT_TRUE(test::waitUntil([&] { return logged("[HubrinClient] poll failure " + std::to_string(n) + "/5") == 1; }))
        << n;
  }
  ASSERT_TRUE(test::waitUntil([&] { return rate.rates().empty(); }));
  EXPECT_EQ(logged("[HubrinClient] poll giving up after 5 failures"), 1u);
  ASSERT_EQ(heard.size(), heardBefore + 1);
  EXPECT_TRUE(heard.back().empty());
  clock.advance(10s);
  test::drainEvents();
  EXPECT_EQ(logged("[HubrinClient] poll failure "), 5u);  // the ended stream polls no more

  test::waitFor(rate.stop(false));
  EXPECT_EQ(test::waitFor(core->stop()), 0);
}

}  // namespace
}  // namespace kq
