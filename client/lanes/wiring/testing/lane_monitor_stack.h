#pragma once
// A lane split session as the app runs it, for the lane monitors' end-to-end tests and benchmarks:
// the connect stack's stand-in core and connection service, a pooled node whose pool has two
// loopback vmess servers per lane (each with its own access log), the entry pool over a scripted
// panel answer, and the entry pool hooks, the lane health monitor and the lane rules scheduler as
// the lanes wiring fills them; on demand also the lane rule set service with a scripted blob
// fetcher, the lane artefacts' session steps and the late entry pool. The service's timers run on
// the fake clock, paced so that its wall time never runs behind the engine's own flow times. Free
// of GoogleTest: set-up failures come back as text.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/connection/testing/connect_stack.h"
#include "client/connection/testing/personal_subscription.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/sha256_text.h"
#include "client/lanes/entry_pool.h"
#include "client/lanes/lane_descriptors.h"
#include "client/lanes/lane_rule_set.h"
#include "client/lanes/lane_split.h"
#include "client/lanes/testing/entry_pool_fixture.h"
#include "client/lanes/testing/lane_artefact_fixture.h"
#include "client/lanes/wiring/entry_pool_hooks.h"
#include "client/lanes/wiring/lane_artefact_sessions.h"
#include "client/lanes/wiring/lane_health_monitor.h"
#include "client/lanes/wiring/lane_rules_scheduler.h"
#include "client/lanes/wiring/late_lane_plan_check.h"
#include "client/lanes/wiring/late_lane_wiring.h"
#include "client/nodes/latency_test.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq::test {

class LaneMonitorStack : public ConnectStack {
 public:
  using Json = nlohmann::ordered_json;
  static constexpr const char* kOrigin = "origin.kq.test";
  static constexpr std::int64_t kTransfer = 16 * 1024;

  struct Record {
    std::string code;
    Json extras;
    std::chrono::system_clock::time_point at;  // on the fake clock
  };

  // Empty text: ready, with the pool split into its two lanes (the first dedicated member on
  // serverPort) and nothing connected.
  std::string setUp() {
    using namespace zuv::testing;
    side.clock.setNow(std::chrono::system_clock::now());
    if (auto failed = prepare(); !failed.empty()) return failed;
    std::set<int> taken{serverPort, socksPort, httpPort};
    for (auto* port : {&dedicatedPort2, &publicPort1, &publicPort2}) {
      do *port = freeLoopbackPort();
      while (!taken.insert(*port).second);
    }
    dedicated2 = startVmessServer(dedicatedPort2);
    public1 = startVmessServer(publicPort1);
    public2 = startVmessServer(publicPort2);
    for (const auto* peer : {dedicated2.get(), public1.get(), public2.get()})
      if (!peer->ready()) return "a member's vmess server did not start: " + peer->output();

    const std::vector<ServerNode> fetched = subscription.fetch({vmessShareLink(serverPort, "pooled", kOrigin)});
    if (fetched.size() != 1) return "the subscription did not give one node";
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
    const auto member = [](int port, int priority) { return EntryPoolFixture::member("127.0.0.1", priority, port); };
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
    kq::test::waitFor(pool->refresh("timer"));
    if (const auto reason = laneSplitReadiness(*pool, *node, side.lanes.reasons).reason; reason != "split_ready")
      return "the pool is not split: " + reason.value_or("no reason");

    kq::test::waitFor(SettingsService::instance().setTunnelMode(TunnelMode::proxyOnly));
    Options options;
    options.clock = &side.clock;
    options.entryPool = pool.get();
    options.stageParts = [this](ConnectStageParts& stage) {
      subscription.wireChainExit(stage);
      // As the lanes wiring plans a connect's split, over this stack's pool.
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
    wireEntryPoolHooks(*mird, *pool, *latency);
    mird->hooks().recordLaneDiagnostic = [this](const std::string& code, const Json& extras) {
      records.push_back({code, extras, side.clock.now()});
    };
    monitor = std::make_unique<LaneHealthMonitor>(*mird, *pool, side.lanes.reasons);
    monitor->install();
    rules = std::make_unique<LaneRulesScheduler>(*mird, *pool, side.lanes.reasons);
    rules->install();
    // The set-up's own real time: the engine's flow times are real ones.
    side.clock.setNow(std::chrono::system_clock::now());
    return {};
  }

  // The lane rule set service on this stack's fake clock and in a folder of its own, its blob
  // fetcher serving `blobs`, with the lane artefacts' session steps and the late entry pool of the
  // service as the lanes wiring makes them (no lane IP set, no policy bundle).
  void wireLaneRuleSet() {
    ruleSet = std::make_unique<LaneRuleSet>(LaneRuleSet::Parts{
        &side.clock, [this] { return ruleSetDir.path() / "lane-rules"; }, &side.lanes.reasons, {}, [] { return true; }, {}, {}});
    ruleSet->setFetcher([this](LaneDownloadRequest request) -> QCoro::Task<std::string> {
      const auto it = blobs.find(request.gzSha256);
      if (it == blobs.end()) throw HttpException("no such lane blob");
      co_return it->second;
    });
    artefacts = std::make_unique<LaneArtefactSessions>(*mird, *pool, *ruleSet, nullptr);
    artefacts->install();
    latePool = std::make_unique<LateLanePoolWiring>(*mird, *pool, side.lanes.reasons, *ruleSet, [] { return false; });
  }
  // A published rule set of suffix rules for port 443: its blob is served, its descriptor returned
  // for a lanes document.
  Json publishRuleSet(std::int64_t generation, const std::vector<std::string>& suffixes) {
    std::string raw = "lrb1\n";
    for (const auto& suffix : suffixes) raw += "suffix\t" + suffix + "\t443\n";
    const std::string gz = gzipBytes(raw);
    const std::string sha = sha256Hex(gz);
    blobs[sha] = gz;
    return Json{{"format", "lrb1+gzip"},
                {"generation", generation},
                {"sha256", sha},
                {"raw_sha256", sha256Hex(raw)},
                {"bytes", gz.size()},
                {"raw_bytes", raw.size()},
                {"engine_bytes", 4096},
                {"counts", {{"exact", 0}, {"suffix", suffixes.size()}, {"regex", 0}}},
                {"path", std::string(kLaneArtefactPathPrefix) + sha + ".lrb"}};
  }
  // Downloads and lane service work in flight end before the stack goes.
  void settleLaneServices() {
    using namespace std::chrono_literals;
    if (ruleSet) ruleSet->clearPending();
    kq::test::waitUntil([] { return workersInFlight() == 0; }, 10s);
    kq::test::drainEvents();
  }

  // True once `done`, checked while the fake clock follows real time for at most `limit`.
  bool pacedUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    using namespace std::chrono_literals;
    using Steady = std::chrono::steady_clock;
    const auto deadline = Steady::now() + limit;
    auto followed = Steady::now();
    while (Steady::now() < deadline) {
      kq::test::drainEvents();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
      // By the real time that passed, so that the fake clock never falls behind the engine's.
      const auto step = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - followed);
      followed += step;
      side.clock.advance(step);
    }
    return done();
  }
  // Runs `task` while the fake clock follows real time.
  template <typename T>
  T paced(QCoro::Task<T> task) {
    bool done = false;
    auto wrapped = flagged(std::move(task), done);
    pacedUntil([&] { return done; });
    return kq::test::waitFor(std::move(wrapped));
  }

  NodeSwitchOutcome connect() {
    const RouteMode route = SettingsService::instance().isGlobalRoute() ? RouteMode::global : RouteMode::rule;
    return paced(tunnel->connect(*node, std::nullopt, true, route));
  }
  // A fetch of `bytes` from the loopback target as `host`, through the session's HTTP listener,
  // while the fake clock follows real time (the session's timers run meanwhile, as they would).
  bool fetch(const std::string& host, std::int64_t bytes = kTransfer) {
    using namespace std::chrono_literals;
    zuv::testing::FetchOptions options;
    options.host = host;
    auto fetched = std::async(std::launch::async, [port = mird->session.httpPort, targetPort = target.port(), bytes, options] {
      return zuv::testing::fetchViaHttpProxy(port, targetPort, bytes, options);
    });
    pacedUntil([&] { return fetched.wait_for(0s) == std::future_status::ready; }, 60s);
    return fetched.get() == bytes;
  }
  bool carried(const zuv::testing::PeerProcess& peer, const std::string& host, std::optional<int> port = std::nullopt) const {
    return peer.output().find("tcp:" + host + ":" + std::to_string(port.value_or(target.port()))) != std::string::npos;
  }
  // Download rules name ports 80 and 443 only, where nothing listens here: such a request fails
  // behind the member, whose access log still tells which lane it took.
  void download(const std::string& host) {
    zuv::testing::FetchOptions options;
    options.host = host;
    (void)zuv::testing::fetchViaHttpProxy(mird->session.httpPort, 443, kTransfer, options);
  }
  // The health ticks, 5 s of fake time apart, it took until `done` (limit + 1: not within
  // `limit`); the core's answers come in real time.
  int ticksUntil(const std::function<bool()>& done, int limit = 12) {
    using namespace std::chrono_literals;
    for (int i = 0; i < limit; ++i) {
      if (done()) return i;
      side.clock.advance(5s);
      kq::test::waitUntil([&] { return !mird->lanes.laneHealthTickRunning; }, 10s);
      kq::test::drainEvents();
    }
    return done() ? limit : limit + 1;
  }
  // Status polls, 30 s of fake time apart, until `done` or `limit` polls; what a poll starts (a
  // liveness probe and the lanes' failback, a recovery and its reconnect) runs with the fake clock
  // following real time.
  bool pollsUntil(const std::function<bool()>& done, int limit = 12) {
    const auto busy = [this] {
      return mird->liveness.livenessProbeRunning || mird->lanes.laneHealthTickRunning || mird->lifecycleLockHeld() ||
             mird->recovery.crashRecoveryActive;
    };
    for (int i = 0; i < limit && !done(); ++i) {
      side.clock.advance(MirdCore::kStatusPollInterval);
      pacedUntil([&] { return !busy(); });
    }
    return done();
  }
  std::vector<std::string> codes() const {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.code);
    return out;
  }
  bool recorded(const std::string& code) const { return recordedAt(code).has_value(); }
  // The fake time `code` was first recorded at.
  std::optional<std::chrono::system_clock::time_point> recordedAt(const std::string& code) const {
    for (const auto& r : records)
      if (r.code == code) return r.at;
    return std::nullopt;
  }
  std::string flows() { return mird->pendingFlows(200).value_or("none"); }

  EntryPoolFixture side;
  TempDir probeDir;
  zuv::testing::ProbePeer probeTarget{zuv::testing::ProbePeer::Mode::NoContent};
  std::unique_ptr<LatencyTest> latency;
  PersonalSubscription subscription;
  std::unique_ptr<EntryPool> pool;
  std::unique_ptr<LaneHealthMonitor> monitor;
  std::unique_ptr<LaneRulesScheduler> rules;
  Json answer;
  std::optional<ServerNode> node;
  int dedicatedPort2 = 0;
  int publicPort1 = 0;
  int publicPort2 = 0;
  std::unique_ptr<zuv::testing::PeerProcess> dedicated2;
  std::unique_ptr<zuv::testing::PeerProcess> public1;
  std::unique_ptr<zuv::testing::PeerProcess> public2;
  std::vector<Record> records;
  TempDir ruleSetDir;
  std::map<std::string, std::string> blobs;  // by gzip digest
  std::unique_ptr<LaneRuleSet> ruleSet;
  std::unique_ptr<LaneArtefactSessions> artefacts;
  std::unique_ptr<LateLanePoolWiring> latePool;

 private:
  template <typename T>
  static QCoro::Task<T> flagged(QCoro::Task<T> task, bool& done) {
    struct Set {
      bool& flag;
      ~Set() { flag = true; }
    } set{done};
    co_return co_await task;
  }
};

}  // namespace kq::test
