// The latency test: its result rules, real probes through the stand-in core to a v2ray vmess
// server and microsocks, the name pre-resolution against dnsmasq and a broken responder, and the
// batch limit against a core that hangs.
#include "client/nodes/latency_test.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>

#include <QtNetwork/QUdpSocket>

#include "client/core/zuvavoroz.h"
#include "native/zuvavoroz/testing/protocol_cases.h"
#include "native/zuvavoroz/testing/test_peers.h"
#include "tools/test_support/dnsmasq.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The node carries no result fields yet, so a test sets just those it is about. The small port
// numbers in the rule tests are never dialled.
ServerNode socksNode(const std::string& name, int port) {
  return ServerNode("127.0.0.1", name, port, "socks", json::object());
}

TEST(LatencyTestRules, DisplayedLatencyAndBestNode) {
  struct Case {
    std::optional<int> latency;
    std::optional<double> multiplier;
    std::optional<int> shown;
  };
  // 101 x 1.5 = 151.5 and 3 x 0.5 = 1.5 pin the rounding of halves upwards, to 152 and 2. A
  // measured 0 is raised to 1, a failed -1 is not multiplied, and a multiplier of 0 or -2 counts
  // as 1.
  const Case cases[] = {{101, 1.5, 152}, {0, 1.5, 1}, {-1, 1.5, -1}, {100, 0.0, 100}, {100, -2.0, 100},
                        {100, std::nullopt, 100}, {std::nullopt, 1.5, std::nullopt}, {3, 0.5, 2}};
  for (const Case& c : cases) {
    ServerNode node = socksNode("n", 1);
    node.latencyMs = c.latency;
    EXPECT_EQ(displayedLatency(node, c.multiplier), c.shown);
  }
  ServerNode a = socksNode("a", 1), b = socksNode("b", 2), d = socksNode("d", 3);
  a.latencyMs = 120;
  b.latencyMs = -1;
  d.latencyMs = 45;
  // A failed node has the lowest number but must not win: of 120, -1 and 45 the choice is 45.
  EXPECT_EQ(LatencyTest::pickBestNode({&a, &b, &d}), &d);
  // Now all three have failed, so only the degraded flag can decide, and it selects the last node
  // in the list.
  a.latencyMs = d.latencyMs = -1;
  d.latencyDegraded = true;
  EXPECT_EQ(LatencyTest::pickBestNode({&a, &b, &d}), &d);
  // A node that was never tested is no candidate, so a list of such nodes gives the same null as
  // an empty list.
  ServerNode fresh = socksNode("f", 4);
  EXPECT_EQ(LatencyTest::pickBestNode({&fresh}), nullptr);
  EXPECT_EQ(LatencyTest::pickBestNode({}), nullptr);
  // The argument is the longest worker's job count, since workers run side by side: 1 x 7500 +
  // 2000 = 9500 and 3 x 7500 + 2000 = 24500.
  EXPECT_EQ(LatencyTest::batchLimit(1), 9500ms);
  EXPECT_EQ(LatencyTest::batchLimit(3), 24500ms);
}

TEST(LatencyTestRules, AppliesResultsAndResolvedHosts) {
  ServerNode node = socksNode("n", 1);
  // The warm time becomes the latency, ahead of both the returned 80 and the cold 90.
  LatencyTest::applyResult(node, CorePingResult::parse(std::string_view(R"({"ok":true,"returned_ms":80,"cold_ms":90,"warm_ms":35})")));
  EXPECT_EQ(node.latencyMs, 35);
  EXPECT_EQ(node.coldMs, 90);
  // The same node is reused on purpose: each result must also clear what the previous one left,
  // here the cold time of 90.
  LatencyTest::applyResult(node, CorePingResult::parse(std::string_view(R"({"ok":false,"failure_stage":"tls_handshake"})")));
  EXPECT_EQ(node.latencyMs, -1);
  EXPECT_EQ(node.coldMs, std::nullopt);
  EXPECT_FALSE(node.targetSideFailure);
  // The degraded flag is accepted as text in upper case too, and this stage counts as a failure
  // behind a working proxy.
  LatencyTest::applyResult(node, CorePingResult::parse(std::string_view(R"({"ok":false,"failure_stage":"target_http","degraded":"TRUE"})")));
  EXPECT_TRUE(node.targetSideFailure);
  EXPECT_EQ(node.latencyDegraded, true);
  // A missing result has to reset both flags that the step before switched on.
  LatencyTest::applyResult(node, std::nullopt);
  EXPECT_FALSE(node.targetSideFailure);
  EXPECT_EQ(node.latencyDegraded, false);

  // One name stands in all three places that can be rewritten, b.test has no entry in the map and
  // must survive, and the endpoint has no "ip" key at all, which counts as empty.
  json outbound = {{"s", {{"address", "a.test"}, {"vn", {{{"a", "a.test"}}, {{"a", "b.test"}}}}, {"endpoint", {{"domain", "a.test"}}}}}};
  EXPECT_TRUE(LatencyTest::applyResolvedHosts(outbound, {{"a.test", "192.0.2.1"}}));
  EXPECT_EQ(outbound["s"]["address"], "192.0.2.1");
  EXPECT_EQ(outbound["s"]["vn"][0]["a"], "192.0.2.1");
  EXPECT_EQ(outbound["s"]["vn"][1]["a"], "b.test");
  EXPECT_EQ(outbound["s"]["endpoint"]["ip"], "192.0.2.1");
  EXPECT_FALSE(LatencyTest::applyResolvedHosts(outbound, {}));
}

// The stand-in core with its data folder pointing the probe at a loopback 204 target.
class LatencyTestOnStandInCore : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so the target already has its port and the
  // temporary folder exists when the target list is written. The core library comes from the build
  // folder, but the data folder belongs to the temporary one.
  LatencyTestOnStandInCore() {
    ZuvavOrozSetup coreSetup;
    coreSetup.executableDir = KQ_BUILD_BIN_DIR;
    coreSetup.log = [](std::string_view) {};
    core_ = std::make_unique<ZuvavOroz>(coreSetup);
    const auto shipped = exe_.path() / "data" / "plomtar_assets" / "assets" / "bin";
    std::filesystem::create_directories(shipped);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a test can start the core.
    std::ofstream(shipped / "ping_targets.dat")
        << json{{"targets", {{{"url", "http://127.0.0.1:" + std::to_string(target_.port()) + "/generate_204"}, {"label", "lo"}}}}}.dump();
  }
  // The lambda for the support folder holds this fixture, so a LatencyTest made from the setup
  // must not outlive it. The resolver stub answers with nothing, which keeps the tests off the
  // machine's own name service.
  LatencyTestSetup setup() {
    LatencyTestSetup s;
    s.core = core_.get();
    s.executableDir = exe_.path();
    s.appSupportDir = [this] { return support_.path(); };
    s.resolver.systemResolve = [](std::string) -> QCoro::Task<std::vector<std::string>> { co_return {}; };
    return s;
  }

  zuv::testing::ProbePeer target_{zuv::testing::ProbePeer::Mode::NoContent};
  test::TempDir exe_, support_;
  // Declared last and therefore destroyed first, while the folders and the probe target still
  // exist.
  std::unique_ptr<ZuvavOroz> core_;
};

TEST_F(LatencyTestOnStandInCore, MeasuresV2rayAndMicrosocksFailsADeadPortAndSkipsAnUnbuildableNode) {
  const int vmessPort = zuv::testing::freeLoopbackPort();
  auto v2ray = zuv::testing::protocolCase("vmess_to_v2ray").upstream(vmessPort, {}, json::object());
  const int socksPort = zuv::testing::freeLoopbackPort();
  auto microsocks = zuv::testing::startMicrosocks(socksPort);
  ASSERT_TRUE(v2ray->ready() && microsocks->ready());
  ServerNode vmess("127.0.0.1", "vmess", vmessPort, "vmess", json::object(), zuv::testing::kCaseUuid, "0");
  ServerNode socks = socksNode("socks", socksPort);
  // Nothing listens on this port, so the dial itself fails.
  ServerNode dead = socksNode("dead", zuv::testing::freeLoopbackPort());
  ServerNode unbuildable("127.0.0.1", "odd", 1, "carrier-pigeon", json::object());
  // An earlier value that must still be there afterwards: a node without an outbound is left out
  // of the batch, not marked as failed.
  unbuildable.latencyMs = 77;
  LatencyTest test(setup());
  std::map<std::string, std::optional<int>> calls;
  test::waitFor(test.runBatch({&vmess, &socks, &dead, &unbuildable},
                              [&](const ServerNode& node, std::optional<int> ms) { calls[node.name()] = ms; }));
  ASSERT_TRUE(test.coreReady);
  for (ServerNode* node : {&vmess, &socks}) {
    SCOPED_TRACE(node->name());
    ASSERT_TRUE(node->latencyMs && *node->latencyMs >= 0);
    EXPECT_TRUE(node->coldMs && node->warmMs);
    // Loopback can measure 0 ms, hence the check for at least 0 above; the latency is the warm
    // time, as in the rule test.
    EXPECT_EQ(node->latencyMs, node->warmMs);
    EXPECT_EQ(node->probeTargetLabel, "lo");
  }
  EXPECT_EQ(dead.latencyMs, -1);
  EXPECT_FALSE(dead.targetSideFailure);  // the proxy itself could not be dialled
  EXPECT_EQ(unbuildable.latencyMs, 77);
  // The dead node is reported as well; only the skipped one gets no callback.
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls.count("odd"), 0u);
}

TEST_F(LatencyTestOnStandInCore, TheLivenessProbeHearsALiveNodeAndNotADeadOne) {
  const int socksPort = zuv::testing::freeLoopbackPort();
  auto microsocks = zuv::testing::startMicrosocks(socksPort);
  ASSERT_TRUE(microsocks->ready());
  LatencyTest test(setup());
  const LivenessProbeOutcome live = test::waitFor(test.probeLiveness(socksNode("socks", socksPort)));
  EXPECT_TRUE(live.ok);
  EXPECT_TRUE(live.returnedMs && *live.returnedMs >= 0);
  const LivenessProbeOutcome dead = test::waitFor(test.probeLiveness(socksNode("dead", zuv::testing::freeLoopbackPort())));
  EXPECT_FALSE(dead.ok);
  EXPECT_FALSE(dead.inconclusive);  // the proxy itself could not be dialled
}

TEST_F(LatencyTestOnStandInCore, WithoutAnAbsoluteLibraryPathEveryJobFails) {
  // No path at all, then a bare file name, which is not absolute.
  for (std::optional<std::filesystem::path> path : {std::optional<std::filesystem::path>{},
                                                    std::optional<std::filesystem::path>{"zuvavoroz.dll"}}) {
    LatencyTest test(setup());
    // Marking the core as ready beforehand keeps the batch from filling in a usable path itself.
    test.coreReady = true;
    test.coreLibraryPath = path;
    ServerNode a = socksNode("a", 1), b = socksNode("b", 2);
    a.latencyMs = 10;
    int calls = 0;
    test::waitFor(test.runBatch({&a, &b}, [&](const ServerNode&, std::optional<int>) { ++calls; }));
    // The earlier 10 is overwritten: a job that could not run counts as a failure, unlike a node
    // that was skipped.
    EXPECT_EQ(a.latencyMs, -1);
    EXPECT_EQ(b.latencyMs, -1);
    EXPECT_EQ(calls, 2);
  }
}

// Answers every datagram with a header that claims an answer but is cut short.
class BrokenResponder {
 public:
  BrokenResponder() {
    // Port 0 lets the system choose a free port, which port() then reads back.
    socket_.bind(QHostAddress::LocalHost, 0);
    QObject::connect(&socket_, &QUdpSocket::readyRead, &socket_, [this] {
      while (socket_.hasPendingDatagrams()) {
        QByteArray in(static_cast<int>(socket_.pendingDatagramSize()), '\0');
        QHostAddress from;
        quint16 port = 0;
        socket_.readDatagram(in.data(), in.size(), &from, &port);
        // The first 12 bytes are the DNS header. Keeping them preserves the query's id, so the
        // reply matches the question and must be rejected for its content; byte 2 then marks it as
        // a response and byte 7 is the low byte of the answer count.
        QByteArray out = in.left(12);
        out[2] = char(0x81);
        out[7] = 1;  // one answer, never written
        socket_.writeDatagram(out, from, port);
      }
    });
  }
  std::uint16_t port() const { return socket_.localPort(); }

 private:
  QUdpSocket socket_;
};

TEST(LatencyHostResolverTest, DirectQueriesTakeDnsmasqsAnswerAndIgnoreBrokenOnes) {
  test::Dnsmasq dns({"node.test,192.0.2.44"});
  BrokenResponder broken;
  LatencyHostResolverSetup setup;
  // The system resolver sees only a TUN fake address: the direct stage must answer.
  setup.systemResolve = [](std::string) -> QCoro::Task<std::vector<std::string>> { co_return {"198.18.0.7"}; };
  // The first stage can only give a broken reply, so the second must be reached, and there the
  // good answer has to win although the broken server replies too.
  setup.directStages = {{{"127.0.0.1", broken.port()}}, {{"127.0.0.1", broken.port()}, {"127.0.0.1", dns.port}}};
  LatencyHostResolver resolver(setup);
  // The padded name and its duplicate merge into one trimmed key, an address maps to itself, and
  // the empty and the unknown name are left out.
  const auto map = test::waitFor(resolver.resolveAll({" node.test ", "node.test", "10.1.2.3", "", "nobody.test"}));
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"10.1.2.3", "10.1.2.3"}, {"node.test", "192.0.2.44"}}));
}

using HangHook = void (*)();
using HangCount = int (*)();

TEST(LatencyTestBatchLimit, AHangingCoreIsAbandonedAtTheLimitAndItsLateResultDropped) {
  // Opening the same path again gives the library already loaded in the process, so these hooks
  // see the state of the copy that the worker opens.
  void* hanging = ::dlopen(KQ_HANGING_CORE, RTLD_NOW);
  ASSERT_NE(hanging, nullptr);
  auto reset = reinterpret_cast<HangHook>(::dlsym(hanging, "hang_reset"));
  auto release = reinterpret_cast<HangHook>(::dlsym(hanging, "hang_release"));
  auto waiting = reinterpret_cast<HangCount>(::dlsym(hanging, "hang_waiting"));
  reset();
  test::FakeClock clock;
  LatencyTestSetup setup;
  setup.clock = &clock;
  setup.resolver.systemResolve = [](std::string) -> QCoro::Task<std::vector<std::string>> { co_return {}; };
  LatencyTest test(setup);
  test.coreReady = true;
  test.coreLibraryPath = KQ_HANGING_CORE;
  ServerNode node = socksNode("stuck", 1);
  node.latencyMs = 55;
  int calls = 0;
  auto batch = test.runBatch({&node}, [&](const ServerNode&, std::optional<int>) { ++calls; });
  // The clock may move only once the worker is inside the core call; otherwise the limit would not
  // be tested against a busy worker.
  ASSERT_TRUE(test::waitUntil([&] { return waiting() == 1; }));
  // One job gives a limit of 9500 ms, so this stops one millisecond short.
  clock.advance(9499ms);
  EXPECT_EQ(waiting(), 1);
  clock.advance(1ms);   // the batch limit: the worker is told to stop
  clock.advance(300ms);  // and abandoned
  // The batch ends while the worker still hangs, since the release comes only afterwards.
  test::waitFor(std::move(batch));
  release();
  ASSERT_TRUE(test::waitUntil([&] { return waiting() == 0; }));
  (void)test::waitUntil([] { return false; }, 300ms);  // the late replies reach the UI thread
  // Neither the abandonment nor the late reply counts as a failure: the old value stays and no
  // callback runs.
  EXPECT_EQ(node.latencyMs, 55);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace kq
