// The lane monitors of a lane split session on the stand-in core, end to end: a pooled node whose
// pool has two loopback vmess servers per lane (each with its own access log), connected through
// the connection service's own connect steps, the entry pool and the lane health monitor as the
// lanes wiring fills them. The entry pool's panel answer is scripted; the service's timers run on
// the fake clock, paced so that its wall time never runs behind the engine's own flow times.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/connection/testing/connect_stack.h"
#include "client/connection/testing/personal_subscription.h"
#include "client/lanes/entry_pool.h"
#include "client/lanes/lane_split.h"
#include "client/lanes/testing/entry_pool_fixture.h"
#include "client/lanes/wiring/lane_health_monitor.h"
#include "client/lanes/wiring/lane_rules_scheduler.h"
#include "client/lanes/wiring/late_lane_plan_check.h"
#include "client/nodes/latency_test.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using namespace zuv::testing;

constexpr const char* kOrigin = "origin.kq.test";
constexpr std::int64_t kTransfer = 16 * 1024;

struct Record {
  std::string code;
  Json extras;
};

class LaneMonitorEndToEnd : public ::testing::Test, protected test::ConnectStack {
 protected:
  void SetUp() override {
    side.clock.setNow(std::chrono::system_clock::now());
    ASSERT_EQ(prepare(), "");  // the first dedicated member on serverPort
    std::set<int> taken{serverPort, socksPort, httpPort};
    for (auto* port : {&dedicatedPort2, &publicPort1, &publicPort2}) {
      do *port = freeLoopbackPort();
      while (!taken.insert(*port).second);
    }
    dedicated2 = test::startVmessServer(dedicatedPort2);
    public1 = test::startVmessServer(publicPort1);
    public2 = test::startVmessServer(publicPort2);
    for (const auto* peer : {dedicated2.get(), public1.get(), public2.get()}) ASSERT_TRUE(peer->ready()) << peer->output();

    const std::vector<ServerNode> fetched = subscription.fetch({test::vmessShareLink(serverPort, "pooled", kOrigin)});
    ASSERT_EQ(fetched.size(), 1u);
    node = fetched[0];

    // The members' liveness probes go through the core's own dial to a loopback 204 target.
    const auto shipped = probeDir.path() / "data" / "plomtar_assets" / "assets" / "bin";
    std::filesystem::create_directories(shipped);
    std::ofstream(shipped / "ping_targets.dat")
        << Json{{"targets", {{{"url", "http://127.0.0.1:" + std::to_string(probeTarget.port()) + "/generate_204"},
                              {"label", "lo"}}}}}.dump();
    EntryPoolParts parts = side.parts();
    parts.probeLiveness = [this](ServerNode member) { return latency->probeLiveness(std::move(member)); };
    pool = std::make_unique<EntryPool>(parts);
    const auto member = [](int port, int priority) { return test::EntryPoolFixture::member("127.0.0.1", priority, port); };
    const auto laneMember = [](int port, const char* lane) { return Json{{"a", "127.0.0.1"}, {"p", port}, {"l", lane}}; };
    Json lanes = Json::object();
    lanes["v"] = 1;
    lanes["unlabelled"] = "d";
    lanes["types"] = Json::array({Json{{"id", "d"}, {"kind", "dedicated"}, {"fallback", "p"}},
                                  Json{{"id", "p"}, {"kind", "public"}, {"fallback", "d"}}});
    lanes["download_rules"] = Json::array(
        {Json{{"domain", "dl.kq.test"}, {"match_kind", "suffix"}, {"ports", Json::array({443})}}});
    lanes["members"]["p1"] = Json::array({laneMember(serverPort, "d"), laneMember(dedicatedPort2, "d"),
                                          laneMember(publicPort1, "p"), laneMember(publicPort2, "p")});
    answer = Json::object();
    answer["version"] = "v1";
    answer["pools"]["p1"] = Json::array({member(serverPort, 40), member(dedicatedPort2, 30), member(publicPort1, 20),
                                         member(publicPort2, 10)});
    answer["hosts"][kOrigin] = "p1";
    answer["ext"]["lanes"] = lanes;
    side.panel.answer = [this](const std::string&, const Json&) { return answer; };
    test::waitFor(pool->refresh("timer"));
    ASSERT_EQ(laneSplitReadiness(*pool, *node, side.lanes.reasons).reason, "split_ready");

    test::waitFor(SettingsService::instance().setTunnelMode(TunnelMode::proxyOnly));
    Options options;
    options.clock = &side.clock;
    options.entryPool = pool.get();
    options.stageParts = [this](ConnectStageParts& stage) {
      subscription.wireChainExit(stage);
      // As the lanes wiring plans a connect's split, over this test's pool.
      stage.planLaneSplit = [this](const ServerNode& dialled, TunnelMode, const std::optional<Json>& capabilities,
                                   bool chainHostOwned) {
        return decideLaneSplit(*pool, *core, side.lanes.reasons, dialled, capabilities.value_or(Json::object()), {},
                               chainHostOwned);
      };
    };
    wire(*node, options);
    LatencyTestSetup probes;
    probes.core = core.get();
    probes.executableDir = probeDir.path();
    probes.appSupportDir = [this] { return probeDir.path() / "support"; };
    probes.resolver.systemResolve = [](std::string) -> QCoro::Task<std::vector<std::string>> { co_return {}; };
    latency = std::make_unique<LatencyTest>(probes);
    mird->hooks().recordLaneDiagnostic = [this](const std::string& code, const Json& extras) {
      records.push_back({code, extras});
    };
    monitor = std::make_unique<LaneHealthMonitor>(*mird, *pool, side.lanes.reasons);
    monitor->install();
    rules = std::make_unique<LaneRulesScheduler>(*mird, *pool, side.lanes.reasons);
    rules->install();
  }

  void TearDown() override { shutDown(); }

  // Runs `task` while the fake clock follows real time.
  template <typename T>
  T paced(QCoro::Task<T> task) {
    bool done = false;
    auto wrapped = flagged(std::move(task), done);
    for (int i = 0; i < 6000 && !done; ++i) {
      test::drainEvents();
      if (done) break;
      std::this_thread::sleep_for(5ms);
      side.clock.advance(5ms);
    }
    return test::waitFor(std::move(wrapped));
  }
  template <typename T>
  static QCoro::Task<T> flagged(QCoro::Task<T> task, bool& done) {
    struct Set {
      bool& flag;
      ~Set() { flag = true; }
    } set{done};
    co_return co_await task;
  }

  NodeSwitchOutcome connect() {
    const RouteMode route = SettingsService::instance().isGlobalRoute() ? RouteMode::global : RouteMode::rule;
    return paced(tunnel->connect(*node, std::nullopt, true, route));
  }
  bool fetch(const std::string& host) {
    FetchOptions options;
    options.host = host;
    return fetchViaHttpProxy(mird->session.httpPort, target.port(), kTransfer, options) == kTransfer;
  }
  bool carried(const PeerProcess& peer, const std::string& host, std::optional<int> port = std::nullopt) const {
    return peer.output().find("tcp:" + host + ":" + std::to_string(port.value_or(target.port()))) != std::string::npos;
  }
  // Download rules name ports 80 and 443 only, where nothing listens here: such a request fails
  // behind the member, whose access log still tells which lane it took.
  void download(const std::string& host) {
    FetchOptions options;
    options.host = host;
    (void)fetchViaHttpProxy(mird->session.httpPort, 443, kTransfer, options);
  }
  // Health ticks, 5 s of fake time apart, until `done` or `limit` ticks; the core's answers come in
  // real time.
  bool ticksUntil(const std::function<bool()>& done, int limit = 12) {
    for (int i = 0; i < limit; ++i) {
      if (done()) return true;
      side.clock.advance(5s);
      test::waitUntil([&] { return !mird->lanes.laneHealthTickRunning; }, 10s);
      test::drainEvents();
    }
    return done();
  }
  std::vector<std::string> codes() const {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.code);
    return out;
  }
  bool recorded(const std::string& code) const {
    for (const auto& r : records)
      if (r.code == code) return true;
    return false;
  }
  std::string flows() { return mird->pendingFlows(200).value_or("none"); }

  // Connected through the first dedicated member, whose server then dies: its failing flows make
  // the health tick move the lane to the next member in place, and the next fetch goes through
  // that member on the same engine.
  void swapAwayFromADeadDedicatedMember() {
    const NodeSwitchOutcome connected = connect();
    ASSERT_TRUE(connected.targetConnected) << allLines();
    ASSERT_TRUE(mird->lanes.laneState.pinned) << allLines();
    ASSERT_TRUE(mird->lanes.laneHealthTimer.active());
    enginePidAtConnect = enginePid();
    EXPECT_TRUE(fetch("before.kq.test"));
    EXPECT_TRUE(test::waitUntil([&] { return carried(*server, "before.kq.test"); }, 5s)) << server->output();

    server.reset();
    for (const char* host : {"a.kq.test", "b.kq.test", "c.kq.test"}) EXPECT_FALSE(fetch(host));
    const auto wallAtThirdFailure = std::chrono::steady_clock::now();
    const auto fakeAtThirdFailure = side.clock.now();
    ASSERT_TRUE(ticksUntil([&] { return recorded("lane_swap_ok"); })) << testing::PrintToString(codes()) << "\n" << flows();
    EXPECT_EQ(codes().front(), "lane_fail_dedicated");
    EXPECT_EQ(mird->lanes.laneState.dedicatedNode->port(), dedicatedPort2);
    EXPECT_TRUE(fetch("after.kq.test"));
    // The recovery time is only reported: the fake ticks it took, and the real time the ticks'
    // core answers, the swap and the fetch took (wall time varies too much to assert on here).
    const auto ms = [](auto span) { return std::chrono::duration_cast<std::chrono::milliseconds>(span).count(); };
    RecordProperty("third_failure_to_next_member_tick_ms", std::to_string(ms(side.clock.now() - fakeAtThirdFailure)));
    RecordProperty("third_failure_to_next_member_wall_ms",
                   std::to_string(ms(std::chrono::steady_clock::now() - wallAtThirdFailure)));
    EXPECT_TRUE(test::waitUntil([&] { return carried(*dedicated2, "after.kq.test"); }, 5s)) << dedicated2->output();
    EXPECT_EQ(enginePid(), enginePidAtConnect) << "no reconnect";
    EXPECT_FALSE(recorded("lane_swap_state_unknown"));
  }


  test::EntryPoolFixture side;
  test::TempDir probeDir;
  ProbePeer probeTarget{ProbePeer::Mode::NoContent};
  std::unique_ptr<LatencyTest> latency;
  test::PersonalSubscription subscription;
  std::unique_ptr<EntryPool> pool;
  std::unique_ptr<LaneHealthMonitor> monitor;
  std::unique_ptr<LaneRulesScheduler> rules;
  Json answer;
  std::optional<ServerNode> node;
  int dedicatedPort2 = 0;
  int publicPort1 = 0;
  int publicPort2 = 0;
  std::unique_ptr<PeerProcess> dedicated2;
  std::unique_ptr<PeerProcess> public1;
  std::unique_ptr<PeerProcess> public2;
  std::vector<Record> records;
  int enginePidAtConnect = 0;
};

TEST_F(LaneMonitorEndToEnd, ADeadDedicatedMemberIsSwappedInPlaceForTheNextOne) { swapAwayFromADeadDedicatedMember(); }

// When the dead member answers again, its lane goes back to it in place once its probes
// succeeded three times and the lane's last swap is a minute old; running transfers stay.
TEST_F(LaneMonitorEndToEnd, AReturningDedicatedMemberTakesItsLaneBackInPlace) {
  swapAwayFromADeadDedicatedMember();
  if (HasFatalFailure()) return;
  server = test::startVmessServer(serverPort);
  ASSERT_TRUE(server->ready()) << server->output();
  // The status polls' liveness probes lead to the lane's failback probes.
  for (int i = 0; i < 120 && !recorded("lane_failback"); ++i) {
    side.clock.advance(30s);
    test::waitUntil([&] { return !mird->lanes.laneHealthTickRunning && !mird->liveness.livenessProbeRunning; }, 20s);
    test::drainEvents();
  }
  ASSERT_TRUE(recorded("lane_failback")) << testing::PrintToString(codes()) << "\nprobes " << livenessProbes << "\n"
                                         << allLines();
  EXPECT_EQ(mird->lanes.laneState.dedicatedNode->port(), serverPort);
  EXPECT_TRUE(fetch("back.kq.test"));
  EXPECT_TRUE(test::waitUntil([&] { return carried(*server, "back.kq.test"); }, 5s)) << server->output();
  EXPECT_EQ(enginePid(), enginePidAtConnect) << "no reconnect";
  EXPECT_FALSE(recorded("lane_swap_state_unknown"));
}

// The download rules change while connected: the routing is reloaded in the running engine, and
// the new rules' hosts go through the public lane from then on without a reconnect.
TEST_F(LaneMonitorEndToEnd, NewLaneRulesWhileConnectedAreReloadedWithoutAReconnect) {
  ASSERT_TRUE(connect().targetConnected) << allLines();
  ASSERT_TRUE(mird->lanes.laneState.pinned) << allLines();
  const int enginePidBefore = enginePid();
  download("file.dl.kq.test");
  EXPECT_TRUE(test::waitUntil([&] { return carried(*public1, "file.dl.kq.test", 443); }, 5s)) << public1->output();
  download("file.big.kq.test");
  EXPECT_TRUE(test::waitUntil([&] { return carried(*server, "file.big.kq.test", 443); }, 5s)) << server->output();

  answer["version"] = "v2";
  answer["ext"]["lanes"]["download_rules"].push_back(
      Json{{"domain", "big.kq.test"}, {"match_kind", "suffix"}, {"ports", Json::array({443})}});
  paced(pool->refresh("timer"));
  ASSERT_TRUE(test::waitUntil(
      [&] {
        side.clock.advance(1s);
        return mird->lanes.laneState.plan && mird->lanes.laneState.plan->downloadRules.size() == 2;
      },
      20s))
      << allLines();
  download("next.big.kq.test");
  EXPECT_TRUE(test::waitUntil([&] { return carried(*public1, "next.big.kq.test", 443); }, 5s)) << public1->output();
  EXPECT_FALSE(carried(*server, "next.big.kq.test", 443));
  EXPECT_EQ(enginePid(), enginePidBefore) << "no reconnect";
}

}  // namespace
}  // namespace kq
