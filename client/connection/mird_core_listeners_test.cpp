// After the core start: the listeners the core reports, the bounded listener health check with its
// early abort, and the desktop TUN start (leak guard, pre-flight, asynchronous and blocking start,
// bypass bookkeeping) against the scripted cores, in fake time.
#include <gtest/gtest.h>

#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>

#include "client/connection/testing/mird_core_fixture.h"
#include "client/connection/testing/port_holders.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

// A listener on 127.0.0.1 that accepts and keeps the connections.
struct LocalListener {
  // Port 0 lets the system pick a free port, so tests don't collide with each other or with a
  // service on the machine.
  LocalListener() { EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0)); }
  int port() const { return server.serverPort(); }
  QTcpServer server;
};

// Starts a task and keeps its result once it ends.
template <typename T>
QCoro::Task<void> keepResult(std::shared_ptr<std::optional<T>> slot, QCoro::Task<T> task) {
  *slot = co_await task;
}
// Starts a task without waiting for it, for cases that must move the fake clock while it runs. The
// slot stays empty until the task ends; the test and the running coroutine share it, so either may
// let go first.
template <typename T>
std::shared_ptr<std::optional<T>> begin(QCoro::Task<T> task) {
  auto slot = std::make_shared<std::optional<T>>();
  (void)keepResult(slot, std::move(task));
  return slot;
}

// A loopback port nothing listens on.
int closedPort() {
  // The server closes when the function returns, which leaves a valid port number that was free a
  // moment ago.
  QTcpServer server;
  EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  return server.serverPort();
}

// Sets up a MirdCore over a scripted core with fixed resolver answers, and records lookups,
// reconcile reasons and failure reports. Tests call start() first and script the core afterwards,
// since start() resets the fake's TUN state and error text.
struct ListenerFixture : test::MirdCoreFixture {
  MirdCore& start(const std::string& variant = "scripted") {
    // Has to be assigned before make() builds the service. The hooks hold a pointer to the
    // fixture, so a test can change a member such as fingerprint later and the service sees the
    // new value.
    moreHooks = [this](MirdCoreHooks& hooks) {
      // The relay's host is the sole control-plane name here; the three hooks after it supply
      // nothing. That gives one lookup per resolution and the single control-plane address the
      // tests expect.
      hooks.middlewareCurrentUrl = [] { return std::optional<std::string>("https://relay.example.test/api"); };
      hooks.apiCurrentDomain = [] { return std::optional<std::string>(); };
      hooks.builtInApiEndpoint = [] { return std::string(); };
      hooks.apiRealityEntries = [] { return std::vector<std::pair<std::string, std::vector<std::string>>>{}; };
      hooks.controlPlaneFingerprint = [this] { return fingerprint; };
      hooks.systemLookup = [this](std::string host) -> QCoro::Task<std::vector<std::string>> {
        // The number of entries tells whether a start resolved the control plane again or reused
        // earlier addresses.
        lookups.push_back(host);
        co_return std::vector<std::string>{"203.0.113.9"};
      };
      hooks.appResolve = [](std::string) -> QCoro::Task<std::vector<std::string>> {
        co_return std::vector<std::string>{"198.51.100.20"};
      };
      hooks.customDnsServers = [] { return std::vector<std::string>{}; };
      hooks.airportDnsList = [] { return std::vector<std::string>{}; };
      // The explicit reference return type matters: without it the lambda would hand back a copy,
      // and a later bump() on the fixture's counter would go unseen.
      hooks.middlewareChanges = [this]() -> const ChangeCounter& { return relayChanges; };
      hooks.apiDomainChanges = [this]() -> const ChangeCounter& { return domainChanges; };
      hooks.apiRealityChanges = [this]() -> const ChangeCounter& { return realityChanges; };
      // Stands in for the real reconcile, so a test sees just that it was asked for and with which
      // reason.
      hooks.reconcileTunBypass = [this](std::string reason) -> QCoro::Task<void> {
        reconciles.push_back(reason);
        co_return;
      };
    };
    MirdCore& mird = make(variant);
    made = &mird;
    // The "none" core serves the case without TUN functions and is left unscripted. For the others
    // the reset makes counts such as sync_start begin at zero.
    if (variant != "none") {
      script<void (*)()>("fake_tun_reset")();
      lastError("");  // no core error unless a case scripts one
    }
    return mird;
  }
  void TearDown() override {
    // Comes first, because a held worker is still inside the core and its result must be back
    // before the fixture is taken apart.
    settleBlockingStarts();
    if (made) made->bypass.reset();  // the change counters below go before the service does
    test::MirdCoreFixture::TearDown();
  }
  // Releases a held blocking start and lets every blocking start's worker hand its late result
  // back before the core binding goes away.
  void settleBlockingStarts() {
    // Nothing to do unless a test has marked a start as held, which also makes a second call from
    // TearDown harmless after a test has settled by itself.
    if (!heldSync) return;
    // The second argument is the hold: 1 keeps a blocking start inside the core, 0 lets it return.
    // The first is the status it returns.
    script<void (*)(int, int)>("fake_tun_sync")(0, 0);
    heldSync = false;
    EXPECT_TRUE(test::waitUntil([this] { return tunCount("sync_done") == tunCount("sync_start"); }));
    // The condition can't become true, so this spends the full 100 ms handling events; the false
    // result is expected and ignored.
    test::waitUntil([] { return false; }, 100ms);  // the workers' completions reach the UI thread
  }
  int tunCount(const char* name) { return script<int (*)(const char*)>("fake_tun_count")(name); }
  std::string lastBypass() { return script<const char* (*)()>("fake_tun_last_bypass")(); }
  // Lists the failure types in the order they were reported. A report without one shows up as an
  // empty string, so it still upsets an exact comparison.
  std::vector<std::string> failureTypes() const {
    std::vector<std::string> out;
    for (const auto& report : crashes.reports) out.push_back(report.extra.value("failure_type", ""));
    return out;
  }

  std::string fingerprint = "fp-1";
  std::vector<std::string> lookups;
  std::vector<std::string> reconciles;
  ChangeCounter relayChanges;
  ChangeCounter domainChanges;
  ChangeCounter realityChanges;
  bool heldSync = false;
  // Stays null when a test ends before start(), and TearDown checks for that.
  MirdCore* made = nullptr;
  const ServerNode node{"198.51.100.20", "n", 443, "trojan", json::object()};
};

// --- listeners ---

TEST_F(ListenerFixture, ReadsOnlyWellFormedActiveListeners) {
  MirdCore& mird = start();
  // One good entry and two bad ones: port 70000 is out of range, and "21081" is a string instead
  // of a number. A bad entry is dropped by itself and doesn't cost the good one.
  script<void (*)(const char*)>("fake_script_capabilities")(
      R"({"inbound_family":{"active_listeners":[)"
      R"({"tag":"socks","protocol":"socks","addr":"127.0.0.1","port":21080,"udp":true,"security":"none"},)"
      R"({"tag":"http","protocol":"http","addr":"127.0.0.1","port":70000,"udp":false,"security":"none"},)"
      R"({"tag":"x","protocol":"http","addr":"127.0.0.1","port":"21081","udp":false,"security":"none"}]}})");
  const auto listeners = mird.readInboundListeners();
  ASSERT_EQ(listeners.size(), 1u);
  EXPECT_EQ(listeners[0].tag, "socks");
  EXPECT_TRUE(listeners[0].udp);

  // An answer without inbound_family and no answer at all both have to read as an empty list.
  script<void (*)(const char*)>("fake_script_capabilities")(R"({"geo":{}})");
  EXPECT_TRUE(mird.readInboundListeners().empty());
  script<void (*)(const char*)>("fake_script_capabilities")(nullptr);
  EXPECT_TRUE(mird.readInboundListeners().empty());
}

// --- health check ---

TEST_F(ListenerFixture, HealthCheckPassesOnRequiredOrOptionalPortsAndFailsFastWithoutPorts) {
  MirdCore& mird = start();
  engine(1);
  LocalListener http;
  LocalListener socks;
  // The socks port is in both lists and the zeros are invalid. The two required ports remain and
  // the optional list is logged as "[]".
  EXPECT_TRUE(test::driveWithFakeClock(clock, mird.healthCheckPorts({socks.port(), 0}, {http.port(), socks.port(), 0})));
  EXPECT_EQ(logged("[MirdCore] Health check passed on required ports [" + std::to_string(http.port()) + ", " +
                   std::to_string(socks.port()) + "] (attempt 1, 0ms, optional=[])"),
            1u);

  // Nothing valid required: the first optional port that answers ends the check.
  const int closed = closedPort();
  // 0 and 70000 are filtered out, so no required port remains and the optional mode applies. The
  // closed port comes first to show that one silent optional port doesn't fail the round.
  EXPECT_TRUE(test::driveWithFakeClock(clock, mird.healthCheckPorts({closed, socks.port()}, {0, 70000})));
  EXPECT_EQ(logged("[MirdCore] Health check passed on optional port " + std::to_string(socks.port()) + " (attempt 1"), 1u);

  const auto before = clock.monotonicNow();
  // Run without driving the fake clock: the check has to end by itself, and the unchanged time
  // afterwards proves that it didn't sleep.
  EXPECT_FALSE(test::waitFor(mird.healthCheckPorts({-1, 65536}, {0})));
  EXPECT_EQ(clock.monotonicNow(), before);
  EXPECT_EQ(logged("[MirdCore] Health check called with no valid ports — failing fast"), 1u);
}

// One state of engine and errors, with the expected outcome: an abort in the first round or the
// full wait.
struct AbortCase {
  const char* name;
  // 1 is a running engine, 0 a stopped one.
  int engineState;
  const char* runtimeStatus;
  const char* coreError;
  bool abortsAtOnce;
  const char* line;  // the closing log line's start
};
// GoogleTest finds this by name and prints the case's name in failure messages instead of the
// struct's raw bytes.
void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.name; }

struct HealthAbortTest : ListenerFixture, ::testing::WithParamInterface<AbortCase> {};

TEST_P(HealthAbortTest, AbortsOnlyWhileTheEngineIsDownWithAnErrorBehind) {
  const AbortCase& c = GetParam();
  MirdCore& mird = start();
  engine(c.engineState);
  runtimeStatus(c.runtimeStatus);
  lastError(c.coreError);
  // Nothing accepts on the required port, so the check can't pass and each case ends either in the
  // early abort or when the budget runs out.
  const int port = closedPort();
  const auto before = clock.monotonicNow();
  EXPECT_FALSE(test::driveWithFakeClock(clock, mird.healthCheckPorts({}, {port})));
  const auto waited = clock.monotonicNow() - before;
  EXPECT_EQ(logged(c.line), 1u) << ::testing::PrintToString(lines);
  if (c.abortsAtOnce) {
    EXPECT_EQ(waited, 0ms);
  } else {
    // The wait is measured in fake time. The lower bound shows that the whole budget was used, the
    // upper one that the last sleep didn't run far past it.
    EXPECT_GE(waited, 10s);
    EXPECT_LT(waited, 11s);
    EXPECT_EQ(logged("aborted early"), 0u);
  }
}

// The first three classes abort without any message, while "transient" needs the runtime message
// beside it. In NoErrorInformation the empty message and the "null" core error both count as none,
// so the wait goes on. RunningEngineIsWaitedFor has a fatal class and a core error, yet a running
// engine isn't judged by them.
INSTANTIATE_TEST_SUITE_P(
    Cases, HealthAbortTest,
    ::testing::Values(
        AbortCase{"FatalConfig", 0, R"({"last_error_class":"fatal_config"})", "", true,
                  "[MirdCore] Health check aborted early: class=fatal_config "},
        AbortCase{"CapabilityMissing", 0, R"({"last_error_class":"capability_missing"})", "", true,
                  "[MirdCore] Health check aborted early: class=capability_missing "},
        AbortCase{"AuthOrPolicy", 0, R"({"last_error_class":"auth_or_policy"})", "", true,
                  "[MirdCore] Health check aborted early: class=auth_or_policy "},
        AbortCase{"RuntimeMessage", 0, R"({"last_error_class":"transient","last_error_message":"bind refused"})", "",
                  true, "[MirdCore] Health check aborted early: class=transient runtime_error=bind refused "},
        AbortCase{"CoreErrorText", 0, R"({"state":"idle"})", "engine exited", true,
                  "[MirdCore] Health check aborted early: class=null ffi_error=engine exited"},
        AbortCase{"NoErrorInformation", 0, R"({"last_error_class":"transient","last_error_message":""})", "null",
                  false, "[MirdCore] Health check FAILED after "},
        AbortCase{"RunningEngineIsWaitedFor", 1, R"({"last_error_class":"fatal_config"})", "engine exited", false,
                  "[MirdCore] Health check FAILED after "}),
    [](const auto& info) { return std::string(info.param.name); });

// --- IPv6 leak guard ---

struct GuardCase {
  const char* name;
  int setResult;
  // What the core reports on read-back: 1 on, 0 off, -1 no usable answer.
  int effective;
  TunIpv6LeakGuardRequest outcome;
  const char* line;
};
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

struct LeakGuardTest : ListenerFixture, ::testing::WithParamInterface<GuardCase> {};

TEST_P(LeakGuardTest, RequestsTheGuardAndReportsWhatTheCoreDid) {
  const GuardCase& c = GetParam();
  MirdCore& mird = start();
  // Scripts both halves at once: the result of the request and the state read back after it.
  script<void (*)(int, int)>("fake_tun_guard")(c.setResult, c.effective);
  EXPECT_EQ(mird.requestIpv6LeakGuard(), c.outcome);
  EXPECT_EQ(logged(c.line), 1u) << ::testing::PrintToString(lines);
}

// OverriddenOff expects "applied" because the request itself succeeded; the difference shows in
// the log line. For Absent and Refused the read-back value plays no part, as the method returns
// before asking for it.
INSTANTIATE_TEST_SUITE_P(
    Cases, LeakGuardTest,
    ::testing::Values(
        GuardCase{"On", 0, 1, TunIpv6LeakGuardRequest::applied, "[MirdCore] IPv6 leak guard requested on (effective=true)"},
        GuardCase{"Unknown", 0, -1, TunIpv6LeakGuardRequest::applied,
                  "[MirdCore] IPv6 leak guard requested on (effective=unknown)"},
        GuardCase{"OverriddenOff", 0, 0, TunIpv6LeakGuardRequest::applied,
                  "[MirdCore] IPv6 leak guard requested on, but the core reports it off"},
        GuardCase{"Absent", -2, 0, TunIpv6LeakGuardRequest::unsupported,
                  "[MirdCore] IPv6 leak guard API not available in this core"},
        GuardCase{"Refused", -1, 0, TunIpv6LeakGuardRequest::failed,
                  "[MirdCore] IPv6 leak guard request returned -1; starting TUN with the core default"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- native TUN start ---

struct TunCase {
  const char* name;
  const char* probe;  // nullptr: the probe answers nothing
  // The id the core hands out; zero stands for a refused start.
  std::int64_t task;
  int pollsBeforeTerminal;  // -1: never terminal
  int terminalStatus;
  const char* coreError;
  const char* errorText;  // the last error text afterwards
  const char* failureType;  // the recorded core failure, or ""
  // 1 for each case in which the core accepted a task, 0 where the start ended before that. This
  // checks that an accepted task is released exactly once.
  int forgets;
};
void PrintTo(const TunCase& c, std::ostream* os) { *os << c.name; }

struct TunStartTest : ListenerFixture, ::testing::WithParamInterface<TunCase> {};

TEST_P(TunStartTest, FailedAsyncStartsLeaveTextAndNoSessionState) {
  const TunCase& c = GetParam();
  MirdCore& mird = start();
  script<void (*)(const char*)>("fake_tun_probe")(c.probe);
  script<void (*)(std::int64_t, int, int)>("fake_tun_async")(c.task, c.pollsBeforeTerminal, c.terminalStatus);
  // Set after start(), which clears the core's error text.
  lastError(c.coreError);
  EXPECT_FALSE(test::driveWithFakeClock(clock, mird.startNativeTun(node, 3, {}, std::nullopt)));
  EXPECT_EQ(mird.session.lastErrorMessage.value_or(""), c.errorText);
  EXPECT_EQ(tunCount("forget"), c.forgets);
  EXPECT_EQ(failureTypes(), std::string(c.failureType).empty() ? std::vector<std::string>{}
                                                                : std::vector<std::string>{c.failureType});
  EXPECT_FALSE(mird.session.nativeTunActive);
  EXPECT_EQ(mird.tunStartCount(), 0);
  // No bypass session may begin for a tunnel that didn't come up, so the list is still absent.
  EXPECT_EQ(mird.bypass.bypassList(), nullptr);
  // The log shows -1 in all cases, even for a terminal status of 5, because the asynchronous path
  // folds its failures into one code.
  EXPECT_EQ(logged("[MirdCore] Native desktop TUN start failed: -1"), 1u);
}

// Both probe refusals are scripted with a task that would succeed (id 7, status 1), so their
// failure shows that the probe's answer stopped the start. CoreError has no probe answer at all
// and still reaches the polling, which shows that a silent probe doesn't block.
INSTANTIATE_TEST_SUITE_P(
    Cases, TunStartTest,
    ::testing::Values(
        TunCase{"ProbeDenies", R"({"can_start":false,"errors":["no wintun","not elevated"]})", 7, 0, 1, "",
                "TUN pre-flight failed: no wintun; not elevated", "native_tun_probe_blocked", 0},
        TunCase{"ProbeDeniesWithoutErrors", R"({"can_start":false})", 7, 0, 1, "",
                "TUN pre-flight failed (probe reported can_start=false with no errors)", "native_tun_probe_blocked", 0},
        TunCase{"TaskRefused", R"({"can_start":true})", 0, 0, 1, "",
                "TUN async start refused (task_id=0; check bypass JSON or core version)", "", 0},
        TunCase{"CoreError", nullptr, 9, 2, -1, "route table busy", "TUN async start failed: route table busy", "", 1},
        TunCase{"UnknownTask", R"({"can_start":true})", 9, 1, -2, "",
                "TUN async start failed: invalid task_id (forgotten or never accepted)", "", 1},
        TunCase{"OtherStatus", R"({"can_start":true})", 9, 0, 5, "", "TUN async start failed (status=5)", "", 1},
        TunCase{"NeverTerminal", R"({"can_start":true})", 9, -1, 0, "",
                "TUN startup polling timed out after 30s (async path; cleanup requested)", "native_tun_start_timeout", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ListenerFixture, AsyncStartRecordsTheBypassSessionAndReconcilesTwoSecondsLater) {
  MirdCore& mird = start();
  script<void (*)(const char*)>("fake_tun_probe")(R"({"can_start":true})");
  // Task 11 stays pending for three polls and then succeeds. The sleeps in between are 20, 40 and
  // 80 ms, 140 ms of fake time, well inside the bound checked below.
  script<void (*)(std::int64_t, int, int)>("fake_tun_async")(11, 3, 1);
  script<void (*)(int, int)>("fake_tun_guard")(0, 1);
  mird.session.isRunning = true;  // the connect has the core up by now
  const auto started = clock.monotonicNow();
  ASSERT_TRUE(test::driveWithFakeClock(clock, mird.startNativeTun(node, 3, {"192.0.2.44", "10.1.2.3"}, std::nullopt)));
  EXPECT_LE(clock.monotonicNow() - started, 2s);
  EXPECT_TRUE(mird.session.nativeTunActive);
  EXPECT_EQ(mird.tunStartCount(), 1);
  EXPECT_EQ(tunCount("guard_set"), 1);
  EXPECT_EQ(tunCount("forget"), 1);
  EXPECT_EQ(tunCount("sync_start"), 0);
  // Node, extra entry (the private one dropped), control plane, then the DNS servers.
  const std::string sent = lastBypass();
  // rfind with position 0 and result 0 is a prefix test. It fixes the order of the first four
  // entries and leaves the rest of the DNS list open.
  EXPECT_EQ(sent.rfind(R"(["198.51.100.20","192.0.2.44","203.0.113.9","223.5.5.5")", 0), 0u) << sent;
  EXPECT_EQ(sent.find("10.1.2.3"), std::string::npos);
  ASSERT_NE(mird.bypass.bypassList(), nullptr);
  EXPECT_TRUE(mird.bypass.bypassList()->count("8.8.4.4"));
  // The private address is still here although the core didn't get it: the node set is recorded
  // unfiltered.
  EXPECT_EQ(mird.bypass.bypassNodeAddresses(), (BypassSet{"198.51.100.20", "192.0.2.44", "10.1.2.3"}));
  EXPECT_EQ(mird.bypass.bypassControlPlaneEntries(), BypassSet{"203.0.113.9"});
  EXPECT_EQ(mird.bypass.bypassEpoch(), std::optional<std::int64_t>(3)) << "the connect's captured epoch";
  EXPECT_EQ(logged("[MirdCore] Native desktop TUN started successfully"), 1u);
  // These counts are taken before filtering. The node's address and the two extras make 3, and
  // with 1 and 10 the sum is 14, one more than was sent.
  EXPECT_EQ(logged("(node=3, control_plane=1, dns=10)"), 1u);

  // The reconcile listeners are in place, and the first full reconcile follows 2 s after the start.
  relayChanges.bump();
  // The bump has scheduled a reconcile but not run it, so the list of reasons is still empty.
  EXPECT_TRUE(mird.bypass.reconcileScheduled());
  EXPECT_TRUE(reconciles.empty());
  clock.advance(2s);
  test::drainEvents();
  // Exactly one reason is expected, that of the timer set at the start; the relay change adds none
  // of its own by this time.
  EXPECT_EQ(reconciles, std::vector<std::string>{"initial_full_control_plane"});

  // A finished session's reset takes the listeners away.
  mird.bypass.reset();
  // Two other counters are bumped this time. With the listeners gone, neither may schedule
  // anything.
  domainChanges.bump();
  realityChanges.bump();
  EXPECT_FALSE(mird.bypass.reconcileScheduled());
}

TEST_F(ListenerFixture, ControlPlaneAddressesAreReusedOnlyWhenFreshUnderTheSameFingerprint) {
  MirdCore& mird = start();
  script<void (*)(const char*)>("fake_tun_probe")(nullptr);
  // Terminal at the first poll, so a start uses no fake time and the ages set below stay exact.
  script<void (*)(std::int64_t, int, int)>("fake_tun_async")(11, 0, 1);
  const auto fresh = test::waitFor(mird.preResolveControlPlane());
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(fresh.addresses, std::vector<std::string>{"203.0.113.9"});
  EXPECT_EQ(fresh.fingerprint, std::optional<std::string>("fp-1"));

  // 4 s is still within the reuse period, and the fingerprint hasn't changed, so the lookup count
  // must stay at 1.
  clock.advance(4s);
  EXPECT_TRUE(test::driveWithFakeClock(clock, mird.startNativeTun(node, 3, {}, fresh)));
  EXPECT_EQ(lookups.size(), 1u) << "reused";

  auto stale = fresh;
  // Back-dated to an age of 6 s under the same fingerprint, so age alone decides this case.
  stale.resolvedAt = clock.monotonicNow() - 6s;
  EXPECT_TRUE(test::driveWithFakeClock(clock, mird.startNativeTun(node, 4, {}, stale)));
  EXPECT_EQ(lookups.size(), 2u) << "too old";

  auto other = fresh;
  // Given an age of zero, so that the changed fingerprint is the one reason left for a new lookup.
  other.resolvedAt = clock.monotonicNow();
  fingerprint = "fp-2";
  EXPECT_TRUE(test::driveWithFakeClock(clock, mird.startNativeTun(node, 5, {}, other)));
  EXPECT_EQ(lookups.size(), 3u) << "other fingerprint";
  EXPECT_EQ(mird.tunStartCount(), 3);
}

TEST_F(ListenerFixture, BlockingStartOfAnOlderCore) {
  // This core lacks the asynchronous functions, so launchNativeTun takes the blocking path; the
  // zero counts for async_start and probe below confirm it.
  MirdCore& mird = start("scripted_tunsync");
  // The start runs on a worker in real time; fake time stands still meanwhile.
  EXPECT_TRUE(test::waitFor(mird.startNativeTun(node, 3, {}, std::nullopt)));
  EXPECT_EQ(tunCount("sync_start"), 1);
  EXPECT_EQ(tunCount("async_start"), 0);
  EXPECT_EQ(tunCount("probe"), 0);

  // A start that hangs is given up after 30 s; its call goes on in its worker.
  script<void (*)(int, int)>("fake_tun_sync")(0, 1);
  // Set before the start, so that TearDown releases the worker even if an ASSERT ends the test
  // early.
  heldSync = true;
  auto hung = begin(mird.startNativeTun(node, 4, {}, std::nullopt));
  // Waits in real time until the worker is inside the core. Moving the fake clock earlier could
  // spend the 30 s before the call had begun.
  ASSERT_TRUE(test::waitUntil([this] { return tunCount("sync_start") == 2; }));
  // Stops one second short of the limit to show that the start isn't given up early; the further
  // second below then reaches exactly 30 s.
  clock.advance(29s);
  test::drainEvents();
  EXPECT_FALSE(hung->has_value());
  clock.advance(1s);
  ASSERT_TRUE(test::waitUntil([&] { return hung->has_value(); }));
  EXPECT_FALSE(**hung);
  EXPECT_EQ(failureTypes(), std::vector<std::string>{"native_tun_start_timeout"});
  // An ASSERT, because the next check indexes the first report.
  ASSERT_EQ(crashes.reports.size(), 1u);
  // The 12 entries are one node address, one control-plane address and ten DNS servers.
  EXPECT_EQ(crashes.reports[0].errorMessage,
            "startNativeTun did not return within 30s for trojan://198.51.100.20:443 (bypass=12 IPs, sync path)");
  EXPECT_EQ(mird.session.lastErrorMessage.value_or("").rfind("TUN startup timed out after 30s.", 0), 0u);
  // Still the one successful start from above; a start that timed out isn't counted.
  EXPECT_EQ(mird.tunStartCount(), 1);
  // Lets the held call finish before the fake is scripted anew, so that its late result can't mix
  // with the next start.
  settleBlockingStarts();

  // A core refusal keeps the core's own error text.
  script<void (*)(int, int)>("fake_tun_sync")(-3, 0);
  lastError("adapter busy");
  // The timeout text from the previous start is still stored when this one begins. The blocking
  // path writes no text for a plain refusal, so the old one must give way to the core's "adapter
  // busy".
  EXPECT_FALSE(test::waitFor(mird.startNativeTun(node, 5, {}, std::nullopt)));
  EXPECT_EQ(mird.session.lastErrorMessage, std::optional<std::string>("Failed to start desktop TUN mode: adapter busy"));
  EXPECT_EQ(logged("[MirdCore] Native desktop TUN start failed: -3 | core_error=adapter busy"), 1u);
}

TEST_F(ListenerFixture, CoreWithoutTunFunctionsRefusesAtOnce) {
  MirdCore& mird = start("none");
  EXPECT_FALSE(test::waitFor(mird.startNativeTun(node, 3, {}, std::nullopt)));
  EXPECT_EQ(mird.session.lastErrorMessage,
            std::optional<std::string>("Desktop TUN is not available in this app version. Update the app and try again."));
  EXPECT_EQ(logged("[MirdCore] Native desktop TUN requested, but current core has no TUN FFI"), 1u);
  // The refusal comes before any resolving, so not even the control-plane host was looked up.
  EXPECT_TRUE(lookups.empty());
}

}  // namespace
}  // namespace kq
