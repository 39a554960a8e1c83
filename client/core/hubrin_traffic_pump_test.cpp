// The daemon client and its stream pump against a scripted daemon on loopback, on a fake clock:
// signing, start paths, fetch failures, reconnect back-off, the polling fallback and its end.
#include "client/core/hubrin_traffic_pump.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "client/core/testing/hubrin_fake_daemon.h"
#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/errors/core_exceptions.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using test::HubrinFakeDaemon;

// Computes HMAC-SHA256 as lower-case hex directly with OpenSSL, so the expected signatures do not
// come from the client under test. Each byte gives two digits, high half first: 0xaf becomes "af".
std::string hmacHex(const std::string& key, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), digest, &length);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// Each test starts without a secret in the environment and moves time by hand through clock. What
// the stream delivers and what the client logs is collected in the vectors below, which the tests
// then compare.
struct PumpFixture : ::testing::Test {
  void SetUp() override {
    detail::ensureUiDispatcher();
    ::unsetenv(kHubrinSecretVariable);
  }
  void TearDown() override {
    // Closing comes first, while the handlers' targets still exist; draining then lets work
    // already queued on the event loop run before the fixture's members are destroyed.
    if (pump) test::waitFor(pump->close());
    test::drainEvents();
    ::unsetenv(kHubrinSecretVariable);
  }

  std::shared_ptr<HubrinClient> makeClient() {
    HubrinClientSetup setup;
    setup.access = daemon.access();
    // The client gets a pointer to the fixture's clock and a log callback that captures this, so
    // no client may outlive the fixture.
    setup.clock = &clock;
    setup.log = [this](std::string_view line) { lines.emplace_back(line); };
    return std::make_shared<HubrinClient>(std::move(setup));
  }
  void startStream() {
    client = makeClient();
    TrafficStreamHandlers handlers;
    handlers.onSnapshot = [this](const TrafficSnapshot& s) { snapshots.push_back(s); };
    handlers.onError = [this](std::exception_ptr e) { errors.push_back(errorText(e)); };
    handlers.onEnd = [this] { ++ends; };
    pump = client->trafficStream(std::move(handlers));
  }
  std::size_t logged(std::string_view text) const {
    std::size_t n = 0;
    // Adds one for each line that contains the text, however often it occurs within that line.
    for (const auto& line : lines) n += line.find(text) != std::string::npos;
    return n;
  }
  bool waitLogged(std::string_view text, std::size_t count) {
    // The count is a total over everything logged so far, not over new lines. A test that expects
    // a repeated message must therefore add the earlier ones.
    return test::waitUntil([&] { return logged(text) >= count; });
  }

  // The clock, the daemon and the lines are declared ahead of the client and the pump, so they are
  // destroyed after them. The client points at the clock, and its log callback writes to lines.
  test::FakeClock clock;
  HubrinFakeDaemon daemon;
  std::vector<std::string> lines;
  std::shared_ptr<HubrinClient> client;
  std::shared_ptr<HubrinTrafficPump> pump;
  std::vector<TrafficSnapshot> snapshots;
  std::vector<std::string> errors;
  int ends = 0;
};

// --- the client ---

TEST_F(PumpFixture, RequestsAreSignedOnlyWithASecretAndTheSignatureFollowsTheSecond) {
  EXPECT_TRUE(makeClient()->signedHeaders(kHubrinTrafficPath).empty());
  ::setenv(kHubrinSecretVariable, "", 1);
  EXPECT_TRUE(makeClient()->signedHeaders(kHubrinTrafficPath).empty());
  ::setenv(kHubrinSecretVariable, "k3y", 1);
  // The secret is read when a client is made, so each change of the variable needs a new client to
  // take effect.
  auto signer = makeClient();
  // This is 1700000000.999999 s. The expected header is 1700000000, so the fraction must be cut
  // off, not rounded.
  clock.setNow(std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000999999)));
  auto headers = signer->signedHeaders(kHubrinTrafficPath);
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"X-Hubrin-Timestamp", "1700000000"}));
  EXPECT_EQ(headers[1].first, "X-Hubrin-Auth");
  // The signed text is a version tag, the method, the path and the second, joined by newlines. The
  // next check changes only the path and must get a different signature.
  EXPECT_EQ(headers[1].second, hmacHex("k3y", "v1\nGET\n/api/v1/traffic\n1700000000"));
  EXPECT_NE(signer->signedHeaders(kHubrinTrafficStreamPath)[1].second, headers[1].second);
  // One millisecond more gives 1700000001.000999 s, which moves the timestamp to the next second.
  clock.advance(1ms);
  EXPECT_EQ(signer->signedHeaders(kHubrinTrafficPath)[0].second, "1700000001");

  // Sent on the wire with both kinds of request; the secret is never logged.
  signer->start();
  daemon.answer = [] { return HubrinFakeDaemon::Answer{200, HubrinFakeDaemon::snapshot(1, 2, 3)}; };
  test::waitFor(signer->fetchSnapshot());
  ASSERT_EQ(daemon.heads.size(), 1u);
  EXPECT_NE(daemon.heads[0].find("X-Hubrin-Timestamp: 1700000001"), std::string::npos);
  EXPECT_NE(daemon.heads[0].find("X-Hubrin-Auth: " + hmacHex("k3y", "v1\nGET\n/api/v1/traffic\n1700000001")), std::string::npos);
  // The WebSocket upgrade is a GET as well, signed in the same second but over its own path, so
  // its signature differs from the fetch's.
  auto socket = test::waitFor(signer->openWebSocket());
  ASSERT_EQ(daemon.heads.size(), 2u);
  EXPECT_NE(daemon.heads[1].find("GET /api/v1/traffic/ws "), std::string::npos);
  EXPECT_NE(daemon.heads[1].find("X-Hubrin-Auth: " + hmacHex("k3y", "v1\nGET\n/api/v1/traffic/ws\n1700000001")),
            std::string::npos);
  EXPECT_EQ(daemon.heads[1].find("Origin:"), std::string::npos);
  for (const auto& line : lines) EXPECT_EQ(line.find("k3y"), std::string::npos) << line;
}

TEST_F(PumpFixture, StartPicksUpARunningDaemonStartsOneOrReportsWhyNot) {
  struct Row {
    const char* what;
    // The value -1 stands for no listening daemon. In the "lost the race" row the first answer is
    // -1, the start returns -5, and the second answer is the port, so the row still expects
    // success.
    std::vector<int> listening;  // answers of the listening port, in turn
    int started;
    std::optional<std::string> lastError;
    const char* log;  // expected line, or the failure text
    bool ok;
  };
  const int port = daemon.port();
  const std::string p = std::to_string(port);
  const Row rows[] = {
      {"already running", {port}, 0, std::nullopt, "[HubrinClient] picked up existing daemon on 127.0.0.1:", true},
      {"started", {-1}, port, std::nullopt, "[HubrinClient] started, listening on 127.0.0.1:", true},
      {"lost the race", {-1, port}, -5, std::nullopt, "[HubrinClient] start lost race; existing daemon on 127.0.0.1:", true},
      {"failed with an error", {-1, -1}, -5, std::string("hubrin daemon already running"),
       "HubrinFailure(hubrin daemon not running: hubrinStart returned -5 (last error: hubrin daemon already running))", false},
      {"failed without one", {-1, -1}, -1, std::nullopt,
       "HubrinFailure(hubrin daemon not running: hubrinStart returned -1 (last error: (none)))", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    lines.clear();
    // Held by a shared_ptr so that copies of the callback use up one common list of answers.
    auto answers = std::make_shared<std::vector<int>>(row.listening);
    daemon.listeningAnswer = [answers] {
      int next = answers->front();
      // The last answer is never removed, so further questions repeat it and front() stays valid.
      if (answers->size() > 1) answers->erase(answers->begin());
      return next;
    };
    daemon.startAnswer = [&row] { return row.started; };
    daemon.lastError = row.lastError;
    auto c = makeClient();
    std::exception_ptr failure = c->start();
    EXPECT_EQ(c->started(), row.ok);
    if (row.ok) {
      EXPECT_FALSE(failure);
      EXPECT_EQ(c->port(), port);
      // Comparing the whole vector also proves that a successful start logs exactly one line.
      EXPECT_EQ(lines, std::vector<std::string>{row.log + p});
    } else {
      EXPECT_EQ(errorText(failure), row.log);
      EXPECT_EQ(c->port(), -1);
    }
  }
  daemon.supported = false;
  EXPECT_EQ(errorText(makeClient()->start()), "HubrinFailure(embedded hubrin capability missing)");
  daemon.supported = true;
  daemon.bound = false;
  EXPECT_FALSE(makeClient()->isSupported());
}

TEST_F(PumpFixture, FetchFailuresKeepTheirKind) {
  auto c = makeClient();
  // Turns the outcome of a fetch into text. The type name at the front of that text is what tells
  // a HubrinFailure from a FormatException below.
  auto failureOf = [&](std::shared_ptr<HubrinClient> which) {
    try {
      test::waitFor(which->fetchSnapshot());
    } catch (...) {
      return errorText(std::current_exception());
    }
    return std::string("no failure");
  };
  EXPECT_EQ(failureOf(c), "HubrinFailure(hubrin daemon not running: client not started; call start() first)");
  // start() returns its failure instead of throwing it, so an empty pointer means the daemon is
  // running.
  ASSERT_FALSE(c->start());
  daemon.answer = [] { return HubrinFakeDaemon::Answer{503, "busy"}; };
  EXPECT_EQ(failureOf(c), "HubrinFailure(hubrin HTTP error [503]: busy)");
  daemon.answer = [] { return HubrinFakeDaemon::Answer{200, "[1]"}; };
  EXPECT_EQ(failureOf(c), "FormatException: TrafficSnapshot expected JSON object, got array");
  daemon.answer = [] { return HubrinFakeDaemon::Answer{200, HubrinFakeDaemon::snapshot(7, 1, 2)}; };
  EXPECT_EQ(test::waitFor(c->fetchSnapshot()).snapshotAtUnix, 7);

  // The whole request has 3 s.
  daemon.holdAnswers = true;
  auto slow = c->fetchSnapshot();
  // The request must have reached the daemon before the clock moves; otherwise the timeout could
  // strike before anything was sent.
  ASSERT_TRUE(test::waitUntil([&] { return daemon.heldCount() == 1; }));
  clock.advance(2999ms);
  clock.advance(1ms);
  try {
    test::waitFor(std::move(slow));
    ADD_FAILURE() << "no timeout";
  } catch (const HubrinHttpError& e) {
    // No answer came, so there is no HTTP status to report, unlike the 503 above.
    EXPECT_FALSE(e.status());
    EXPECT_EQ(e.message(), "timeout: TimeoutException after 3000ms: Future not completed");
  }

  // A daemon that is gone: the socket's own error.
  HubrinClientSetup setup;
  auto access = daemon.access();
  access.listeningPort = [] { return int64_t{1}; };  // nothing listens on port 1
  setup.access = access;
  setup.clock = &clock;
  auto gone = std::make_shared<HubrinClient>(std::move(setup));
  ASSERT_FALSE(gone->start());
  // The rest of the message is the socket's own wording, which can differ between systems, so only
  // the start of the text is compared.
  EXPECT_EQ(failureOf(gone).rfind("HubrinFailure(hubrin HTTP error: socket: ", 0), 0u) << failureOf(gone);
}

// --- the pump ---

TEST_F(PumpFixture, SixSocketFailuresInARowSwitchToPollingAndADecodedSnapshotRestartsTheCount) {
  // Every socket is closed by the daemon with another code than 1000, or refused outright.
  daemon.onSocket = [](QWebSocket* socket) { socket->close(QWebSocketProtocol::CloseCodeGoingAway); };
  startStream();
  ASSERT_TRUE(waitLogged("ws closed by peer (code=1001)", 1));
  // A close with 1001 counts as the first failure and arms the 1 s timer.
  EXPECT_EQ(pump->reconnectAttempts(), 1);
  EXPECT_TRUE(pump->reconnectPending());

  // Back-off 1, 2, 4, 8 s; each attempt comes exactly after its delay.
  daemon.refuseUpgrades = 503;
  int upgrades = daemon.upgrades;
  for (int n = 1; n <= 4; ++n) {
    const auto delay = HubrinTrafficPump::reconnectDelay(n);
    clock.advance(delay - 1ms);
    test::drainEvents();
    // One millisecond before the delay is over, no new upgrade request may have arrived.
    EXPECT_EQ(daemon.upgrades, upgrades) << n;
    clock.advance(1ms);
    ASSERT_TRUE(waitLogged("ws attach failed: ", static_cast<std::size_t>(n))) << n;
    EXPECT_EQ(daemon.upgrades, ++upgrades);
    // The 1001 close was failure 1, so refusal n is failure n + 1. After the fourth round the
    // count is 5, which is why the next delay is 16 s.
    EXPECT_EQ(pump->reconnectAttempts(), n + 1);
  }
  // The fifth reconnect (16 s) is answered with a snapshot before the socket drops: the count
  // starts over, and the next reconnect comes after 1 s again.
  daemon.refuseUpgrades.reset();
  daemon.onSocket = [](QWebSocket* socket) {
    socket->sendTextMessage(QString::fromStdString(HubrinFakeDaemon::snapshot(10, 1, 1)));
    socket->flush();  // an abort drops what is still buffered
    socket->abort();
  };
  clock.advance(16s);
  // The dropped connection shows as a socket error or as an end without a close frame.
  ASSERT_TRUE(test::waitUntil([&] { return snapshots.size() == 1 && pump->reconnectPending(); }));
  // Either report is accepted, but the sum must be 1: a single drop may not be handled as two
  // failures.
  EXPECT_EQ(logged("ws error: ") + logged("ws closed by peer (code=(null/RST))"), 1u);
  // The snapshot set the count to 0 and the drop raised it to 1.
  EXPECT_EQ(pump->reconnectAttempts(), 1);

  // Now six failures without a snapshot: 1, 2, 4, 8, 16 s, then polling for good.
  daemon.refuseUpgrades = 503;
  for (int n = 1; n <= 5; ++n) {
    clock.advance(HubrinTrafficPump::reconnectDelay(n));
    // The first loop already logged four refusals, so round n waits for 4 + n. The drop above was
    // failure 1 and these are failures 2 to 6; the sixth exceeds the limit of 5.
    ASSERT_TRUE(waitLogged("ws attach failed: ", static_cast<std::size_t>(4 + n))) << n;
  }
  EXPECT_TRUE(pump->pollingForGood());
  EXPECT_EQ(logged("[HubrinClient] ws permafail after 6 attempts \xE2\x80\x94 falling back to polling for the rest of the stream"), 1u);
  EXPECT_EQ(logged("[HubrinClient] polling fallback active (1Hz)"), 1u);
  const int upgradesBefore = daemon.upgrades;
  daemon.answer = [] { return HubrinFakeDaemon::Answer{200, HubrinFakeDaemon::snapshot(20, 5, 5)}; };
  clock.advance(1s);
  ASSERT_TRUE(test::waitUntil([&] { return snapshots.size() == 2; }));
  // Each poll is answered before the next second; a jump of many seconds at once would time
  // the early polls out before loopback answers them.
  for (std::size_t n = 3; n <= 12; ++n) {
    // Ten more polls, one per second, bring the snapshots from 2 to 12.
    clock.advance(1s);
    ASSERT_TRUE(test::waitUntil([&] { return snapshots.size() == n; })) << n;
  }
  EXPECT_EQ(daemon.upgrades, upgradesBefore);  // no WebSocket any more
  EXPECT_EQ(errors, std::vector<std::string>{});
}

TEST_F(PumpFixture, ACloseWith1000PollsAtOnceAndFiveFailedPollsEndTheStream) {
  daemon.onSocket = [](QWebSocket* socket) {
    socket->sendTextMessage(QString::fromStdString(HubrinFakeDaemon::snapshot(1, 1, 1)));
    socket->sendBinaryMessage(QByteArray::fromStdString(HubrinFakeDaemon::snapshot(2, 2, 2)));
    // The byte 0xff cannot occur in UTF-8, so this frame fails before any JSON is parsed. The text
    // frame after it is valid JSON, but holds a string as its byte total.
    socket->sendBinaryMessage(QByteArray("{\"per_tag\":\"\xff\"}"));
    socket->sendTextMessage(QStringLiteral("{\"total_upload_bytes\":\"9\"}"));
  };
  startStream();
  // This text does not match the binary error, whose line reads "ws decode error (binary): ". The
  // match is therefore the text frame, which was sent last, so all four frames have been handled
  // by now.
  ASSERT_TRUE(test::waitUntil([&] { return logged("ws decode error: ") == 1; }));
  ASSERT_EQ(snapshots.size(), 2u);
  EXPECT_EQ(snapshots[1].snapshotAtUnix, 2);
  EXPECT_EQ(logged("[HubrinClient] ws decode error (binary): FormatException: binary snapshot frame is not valid UTF-8"), 1u);
  EXPECT_EQ(logged("[HubrinClient] ws attached"), 1u);

  daemon.sockets.back()->close(QWebSocketProtocol::CloseCodeNormal);
  ASSERT_TRUE(waitLogged("[HubrinClient] ws closed gracefully (code=1000) \xE2\x80\x94 kernel-initiated shutdown; falling back to polling", 1));
  EXPECT_TRUE(pump->pollingForGood());
  // A close with 1000 goes straight to polling and is not counted as a failed connection.
  EXPECT_EQ(pump->reconnectAttempts(), 0);
  EXPECT_EQ(logged("[HubrinClient] polling fallback active (1Hz)"), 1u);

  // A good poll resets the failure count; five bad ones in a row end the stream once.
  daemon.answer = [] { return HubrinFakeDaemon::Answer{503, "down"}; };
  clock.advance(1s);
  ASSERT_TRUE(waitLogged("[HubrinClient] poll failure 1/5: HubrinFailure(hubrin HTTP error [503]: down)", 1));
  daemon.answer = [] { return HubrinFakeDaemon::Answer{200, HubrinFakeDaemon::snapshot(3, 3, 3)}; };
  clock.advance(1s);
  ASSERT_TRUE(test::waitUntil([&] { return snapshots.size() == 3; }));
  EXPECT_EQ(pump->pollFailures(), 0);
  daemon.answer = [] { return HubrinFakeDaemon::Answer{503, "down"}; };
  for (int n = 1; n <= 5; ++n) {
    clock.advance(1s);
    // "poll failure 1/5" was already logged once before the good poll, so the first round has to
    // wait for its second occurrence; the other numbers are new.
    ASSERT_TRUE(waitLogged("poll failure " + std::to_string(n) + "/5", n == 1 ? 2 : 1)) << n;
  }
  ASSERT_TRUE(test::waitUntil([&] { return pump->closed(); }));
  EXPECT_EQ(logged("[HubrinClient] poll giving up after 5 failures \xE2\x80\x94 closing stream"), 1u);
  // The first four failures are only logged; the handler gets the fifth alone.
  EXPECT_EQ(errors, std::vector<std::string>{"HubrinFailure(hubrin HTTP error [503]: down)"});
  EXPECT_EQ(ends, 1);
  const int gets = daemon.gets;
  // Five more seconds without a single request show that the poll timer is gone.
  clock.advance(5s);
  test::drainEvents();
  EXPECT_EQ(daemon.gets, gets);
}

TEST_F(PumpFixture, PollsDoNotWaitForEachOtherAndCountInCompletionOrder) {
  daemon.refuseUpgrades = 503;
  daemon.onSocket = nullptr;
  startStream();
  ASSERT_TRUE(waitLogged("ws attach failed: ", 1));
  // The first refusal and these five make the six failures that switch the stream to polling.
  for (int n = 1; n <= 5; ++n) {
    clock.advance(HubrinTrafficPump::reconnectDelay(n));
    ASSERT_TRUE(waitLogged("ws attach failed: ", static_cast<std::size_t>(n + 1)));
  }
  ASSERT_TRUE(pump->pollingForGood());
  daemon.holdAnswers = true;
  for (int tick = 1; tick <= 3; ++tick) {
    clock.advance(1s);
    // The second and third requests arrive while the first is still unanswered. The first was sent
    // at second 1 and the clock stops at second 3, so it has waited 2 s, within its 3 s limit.
    ASSERT_TRUE(test::waitUntil([&] { return daemon.heldCount() == static_cast<std::size_t>(tick); })) << tick;
  }
  daemon.answer = [] { return HubrinFakeDaemon::Answer{500, "x"}; };
  daemon.releaseHeld();
  // The three held requests fail together and are counted 1, 2, 3, below the limit of 5, so the
  // stream stays open.
  ASSERT_TRUE(waitLogged("poll failure 3/5", 1));
  EXPECT_EQ(logged("poll failure 1/5"), 1u);
  EXPECT_EQ(logged("poll failure 2/5"), 1u);
  EXPECT_FALSE(pump->closed());
}

TEST_F(PumpFixture, AnUnsupportedCoreEndsTheStreamAtOnceAndAClosedPumpNeverStarts) {
  daemon.supported = false;
  startStream();
  EXPECT_EQ(ends, 0);  // the start is a later step of the event loop
  ASSERT_TRUE(test::waitUntil([&] { return ends == 1; }));
  EXPECT_EQ(errors, std::vector<std::string>{"HubrinFailure(embedded hubrin capability missing)"});

  daemon.supported = true;
  errors.clear();
  ends = 0;
  startStream();
  // close() sets its flag before waitFor runs the event loop, so the queued start finds the pump
  // closed and returns.
  test::waitFor(pump->close());
  test::drainEvents();
  // Long enough for both a first reconnect and several polls, had either timer been armed.
  clock.advance(10s);
  test::drainEvents();
  EXPECT_EQ(daemon.upgrades, 0);
  EXPECT_EQ(ends, 0);
  EXPECT_TRUE(errors.empty());
  // Attempt 5 is 2^4 = 16 s. Attempt 7 would be 64 s and is held at 30 s, and an attempt below 1
  // still waits 1 s.
  EXPECT_EQ(HubrinTrafficPump::reconnectDelay(5), 16s);
  EXPECT_EQ(HubrinTrafficPump::reconnectDelay(7), 30s);
  EXPECT_EQ(HubrinTrafficPump::reconnectDelay(0), 1s);
}

TEST_F(PumpFixture, ClosingTheStreamClosesItsSocketWith1000) {
  std::optional<int> seenCode;
  daemon.onSocket = [&](QWebSocket* socket) {
    // Read on the daemon's side, so the code is the one the client really sent.
    QObject::connect(socket, &QWebSocket::disconnected, socket, [&seenCode, socket] { seenCode = socket->closeCode(); });
  };
  startStream();
  ASSERT_TRUE(waitLogged("[HubrinClient] ws attached", 1));
  test::waitFor(pump->close());
  ASSERT_TRUE(test::waitUntil([&] { return seenCode.has_value(); }));
  EXPECT_EQ(*seenCode, 1000);
  // The pump disconnects its handlers before it closes the socket, so its own close must not look
  // like a dropped connection.
  EXPECT_EQ(logged("scheduling reconnect"), 0u);
}

}  // namespace
}  // namespace kq
