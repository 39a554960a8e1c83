// The traffic client over the real stand-in core: the daemon it starts with the app's own secret
// per session, the signing the daemon asks for (curl and a second local user are refused), rates
// from the engine's counters while bytes flow, and the end of the stream after the daemon stops.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtWebSockets/QWebSocket>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include "client/core/hubrin_client.h"
#include "client/core/hubrin_traffic_rate.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/errors/core_exceptions.h"
#include "client/foundation/text/byte_text.h"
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
  std::size_t logged(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : lines) n += line.find(text) != std::string::npos;
    return n;
  }
  // The traffic rate as the app runs it, on a fake clock set to the real time the daemon checks
  // signatures against; each signed request of a test is a second apart, so none is a replay.
  HubrinTrafficRateSetup rateSetup() {
    clock.setNow(std::chrono::system_clock::now());
    HubrinTrafficRateSetup setup;
    setup.client.core = core.get();
    setup.client.clock = &clock;
    setup.client.log = [this](std::string_view line) { lines.emplace_back(line); };
    return setup;
  }
  void nextSecond() { clock.advance(1s); }
  // The secret the app put in place: 32 random bytes in hex.
  static std::string appSecret() {
    const char* value = std::getenv(kHubrinSecretVariable);
    EXPECT_NE(value, nullptr) << "the app set no secret";
    const std::string secret = value ? value : "";
    EXPECT_EQ(secret.size(), 64u);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    return secret;
  }

  std::vector<std::string> coreLines;
  std::vector<std::string> lines;
  std::unique_ptr<ZuvavOroz> core;
  test::FakeClock clock;
};

// "X-Hubrin-Timestamp" and "X-Hubrin-Auth" as curl arguments, signed with `secret` at `at`.
std::vector<std::string> signedFor(const std::string& secret, const std::string& path, std::int64_t at) {
  const std::string t = std::to_string(at);
  const std::string text = "v1\nGET\n" + path + "\n" + t;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), digest, &length);
  return {"X-Hubrin-Timestamp: " + t, "X-Hubrin-Auth: " + hexEncode(std::span<const std::uint8_t>(digest, length))};
}

// The HTTP status curl gets for GET /api/v1/traffic with the headers, as `user` when given (through
// runuser); -1 when curl did not answer. curl's environment has no secret to give away.
int curlStatus(int port, const std::vector<std::string>& headers, const std::optional<std::string>& user = {}) {
  QStringList arguments;
  QString program = QStringLiteral("/usr/bin/curl");
  if (user) {
    arguments << QStringLiteral("-u") << QString::fromStdString(*user) << QStringLiteral("--") << program;
    program = QStringLiteral("/usr/sbin/runuser");
  }
  arguments << QStringLiteral("-s") << QStringLiteral("-o") << QStringLiteral("/dev/null") << QStringLiteral("-w")
            << QStringLiteral("%{http_code}") << QStringLiteral("--noproxy") << QStringLiteral("*")
            << QStringLiteral("--max-time") << QStringLiteral("5");
  for (const std::string& header : headers) arguments << QStringLiteral("-H") << QString::fromStdString(header);
  arguments << QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QString::fromLatin1(kHubrinTrafficPath));
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.remove(QString::fromLatin1(kHubrinSecretVariable));
  QProcess curl;
  curl.setProcessEnvironment(environment);
  curl.start(program, arguments);
  if (!curl.waitForFinished(10000)) return -1;
  bool ok = false;
  const int status = curl.readAllStandardOutput().trimmed().toInt(&ok);
  return ok ? status : -1;
}

// Whether a WebSocket without signing headers gets through to the snapshot stream.
bool unsignedWebSocketOpens(int port) {
  QWebSocket socket;
  bool opened = false;
  bool ended = false;
  QObject::connect(&socket, &QWebSocket::connected, [&] { opened = true; });
  QObject::connect(&socket, &QWebSocket::disconnected, [&] { ended = true; });
  QObject::connect(&socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error),
                   [&](QAbstractSocket::SocketError) { ended = true; });
  socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(port).arg(QString::fromLatin1(kHubrinTrafficStreamPath))));
  test::waitUntil([&] { return opened || ended; }, 5s);
  return opened;
}

TEST_F(DaemonFixture, EachDaemonSessionGetsTheAppsFreshSecretAndServesOnlyRequestsSignedWithIt) {
  json caps = core->queryCapabilities().value();
  EXPECT_EQ(caps["hubrin"], (json{{"embedded_supported", true}, {"running", false}, {"listening_port", nullptr}}));
  ASSERT_EQ(std::getenv(kHubrinSecretVariable), nullptr);

  // The app's own path: the rate's start hands the daemon its secret; the test sets none.
  HubrinTrafficRate rate(rateSetup());
  std::size_t heard = 0;
  auto subscription = rate.subscribe([&](const TrafficRates&) { ++heard; });
  test::waitFor(rate.start());
  ASSERT_TRUE(rate.running());
  const std::string first = appSecret();
  const int port = core->hubrinListeningPort();
  ASSERT_GT(port, 0);
  caps = core->queryCapabilities().value();
  EXPECT_EQ(caps["hubrin"], (json{{"embedded_supported", true}, {"running", true}, {"listening_port", port}}));
  EXPECT_EQ(core->hubrinStart(), -5);  // one daemon at a time
  EXPECT_NE(core->lastError().value_or("").find("already running"), std::string::npos);

  // The app's client: the snapshot stream over the WebSocket, and a snapshot over HTTP.
  ASSERT_TRUE(test::waitUntil([&] { return heard >= 1; })) << "no snapshot reached the rate";
  EXPECT_EQ(logged("[HubrinClient] ws attached"), 1u);
  nextSecond();
  EXPECT_GT(test::waitFor(rate.client()->fetchSnapshot()).snapshotAtUnix, 1'600'000'000);

  // Anyone else is refused: unsigned, signed with another key or for the other path, and on the
  // WebSocket without a signature. curl's signatures are for later seconds than the app client's.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  EXPECT_EQ(curlStatus(port, {}), 401);
  EXPECT_EQ(curlStatus(port, signedFor("another secret", kHubrinTrafficPath, now.count() + 15)), 401);
  EXPECT_EQ(curlStatus(port, signedFor(first, kHubrinTrafficStreamPath, now.count() + 16)), 401);
  EXPECT_EQ(curlStatus(port, signedFor(first, kHubrinTrafficPath, now.count() + 17)), 200);  // the secret is the key
  EXPECT_FALSE(unsignedWebSocketOpens(port));

  // The stop before an engine stop leaves the daemon running: the next start keeps its secret.
  test::waitFor(rate.stop(false));
  test::waitFor(rate.start());
  EXPECT_EQ(appSecret(), first);
  EXPECT_EQ(core->hubrinListeningPort(), port);
  nextSecond();
  EXPECT_NO_THROW(test::waitFor(rate.client()->fetchSnapshot()));

  // The disconnect's stop ends the daemon; the next session's daemon has a new secret.
  test::waitFor(rate.stop(true));
  EXPECT_EQ(core->hubrinListeningPort(), -1);
  test::waitFor(rate.start());
  const std::string second = appSecret();
  EXPECT_NE(second, first);
  const int secondPort = core->hubrinListeningPort();
  ASSERT_GT(secondPort, 0);
  EXPECT_EQ(curlStatus(secondPort, signedFor(first, kHubrinTrafficPath, now.count() + 18)), 401);
  nextSecond();
  EXPECT_NO_THROW(test::waitFor(rate.client()->fetchSnapshot()));

  // Neither a secret nor a signature shows in either log.
  const auto headers = rate.client()->signedHeaders(kHubrinTrafficPath);
  ASSERT_EQ(headers.size(), 2u);
  for (const auto* log : {&lines, &coreLines}) {
    for (const auto& line : *log) {
      for (const std::string& hidden : {first, second, headers.back().second}) {
        EXPECT_EQ(line.find(hidden), std::string::npos) << line;
      }
    }
  }
  test::waitFor(rate.stop(true));
  EXPECT_EQ(core->hubrinListeningPort(), -1);
}

TEST_F(DaemonFixture, AnotherLocalUserGetsNoSnapshot) {
  if (::geteuid() != 0) GTEST_SKIP() << "a request as another user needs root";
  HubrinTrafficRate rate(rateSetup());
  test::waitFor(rate.start());
  ASSERT_TRUE(rate.running());
  const int port = core->hubrinListeningPort();
  ASSERT_GT(port, 0);
  EXPECT_EQ(curlStatus(port, {}, "nobody"), 401);
  nextSecond();
  EXPECT_GT(test::waitFor(rate.client()->fetchSnapshot()).snapshotAtUnix, 1'600'000'000);
  test::waitFor(rate.stop(true));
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

  // The stream's timers run on a fake clock; the daemon pushes a snapshot every real second and
  // checks the signatures made with the app's secret.
  HubrinTrafficRate rate(rateSetup());
  std::vector<TrafficRates> heard;
  auto subscription = rate.subscribe([&](const TrafficRates& r) { heard.push_back(r); });
  test::waitFor(rate.start());
  ASSERT_TRUE(rate.running());
  (void)appSecret();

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
