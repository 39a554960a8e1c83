// The bypass lists of a desktop TUN start: the control-plane hosts in use resolved into the first
// list (or the full enumeration), the REALITY entries, the node host pinned once, the DNS servers,
// and the list cleaning, over scripted resolvers in fake time.
#include <gtest/gtest.h>

#include <map>

#include "client/connection/testing/mird_core_fixture.h"
#include "client/connection/testing/port_holders.h"
#include "client/connection/tun_bypass.h"
#include "client/foundation/async/async.h"
#include "client/foundation/log/diag_breadcrumbs.h"
#include "tools/test_support/log_capture.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using RealityEntries = std::vector<std::pair<std::string, Strings>>;

// A resolver scripted by host: its addresses, a failure, or a lookup that never answers.
struct ScriptedResolver {
  // A host with no entry here answers with an empty list, which differs from a failed lookup.
  std::map<std::string, Strings> answers;
  std::set<std::string> failing;
  std::set<std::string> hanging;
  // Filled before the outcome is chosen, so failing and hanging lookups are counted too, in call
  // order.
  Strings asked;
  // Keeps the unanswered lookups within reach, so a test can complete them at its end or deliver
  // an answer after the time limit.
  std::vector<std::shared_ptr<Completer<Strings>>> held;

  QCoro::Task<Strings> lookup(std::string host) {
    asked.push_back(host);
    if (failing.count(host)) throw std::runtime_error("lookup refused");
    if (hanging.count(host)) {
      auto wait = std::make_shared<Completer<Strings>>();
      held.push_back(wait);
      auto future = wait->future();
      co_return co_await future;
    }
    const auto it = answers.find(host);
    co_return it == answers.end() ? Strings{} : it->second;
  }
};

// The hooks read these fields when they are called, not when they are installed, so a test may
// change most of them after start(). The exception is pool, which is looked at only while the
// hooks are being installed.
struct BypassFixture : test::MirdCoreFixture {
  MirdCore& start() {
    moreHooks = [this](MirdCoreHooks& hooks) {
      hooks.middlewareCurrentUrl = [this] {
        if (middlewareThrows) throw StateError("relay list not loaded");
        return middlewareUrl;
      };
      hooks.apiCurrentDomain = [this] { return apiDomain; };
      hooks.builtInApiEndpoint = [this] { return builtInEndpoint; };
      hooks.controlPlaneUrls = [this] { return allUrls; };
      hooks.apiRealityEntries = [this] { return reality; };
      hooks.systemLookup = [this](std::string host) { return system.lookup(std::move(host)); };
      hooks.appResolve = [this](std::string host) { return app.lookup(std::move(host)); };
      // One usable address, one host name and one fake-IP address; the DNS test expects only the
      // first to survive.
      hooks.customDnsServers = [] { return Strings{"9.9.9.9", "dns.example.test", "198.18.0.53"}; };
      hooks.airportDnsList = [] { return Strings{"tls://149.112.112.112:853", "9.9.9.9"}; };
      if (pool) hooks.entryPoolRedirect = pool;
    };
    return make("none");
  }

  std::optional<std::string> middlewareUrl;
  std::optional<std::string> apiDomain;
  std::string builtInEndpoint;
  bool middlewareThrows = false;
  Strings allUrls;
  RealityEntries reality;
  ScriptedResolver system;
  ScriptedResolver app;
  std::function<QCoro::Task<std::optional<ServerNode>>(ServerNode)> pool;
};

// --- first control-plane list ---

struct InitialCase {
  const char* name;
  std::optional<std::string> middleware;
  std::optional<std::string> domain;
  std::string builtIn;
  RealityEntries reality;
  // Compared as a vector, so the order of the addresses is part of the expectation.
  Strings expected;
  Strings asked;  // the hosts the system resolver was asked, in order
  // May be just a fragment of the log line; it has to be found exactly once.
  const char* line;
};
// GoogleTest calls this to print a parameter, so a failure shows the case's name instead of raw
// bytes.
void PrintTo(const InitialCase& c, std::ostream* os) { *os << c.name; }

struct InitialBypassTest : BypassFixture, ::testing::WithParamInterface<InitialCase> {};

TEST_P(InitialBypassTest, ResolvesTheHostsInUse) {
  const InitialCase& c = GetParam();
  middlewareUrl = c.middleware;
  apiDomain = c.domain;
  builtInEndpoint = c.builtIn;
  reality = c.reality;
  allUrls = {"https://api-a.example.test/v1", "https://relay.example.test", "https://203.0.113.77"};
  system.answers = {{"relay.example.test", {"203.0.113.1", "203.0.113.2"}},
                    {"api.example.test", {"203.0.113.3", "203.0.113.1"}},
                    {"faked.example.test", {"198.18.3.4"}},
                    {"api-a.example.test", {"203.0.113.50"}},
                    {"entry.example.test", {"192.0.2.8"}}};
  MirdCore& mird = start();
  EXPECT_EQ(test::waitFor(mird.initialControlPlaneBypass()), c.expected);
  EXPECT_EQ(system.asked, c.asked);
  EXPECT_EQ(logged(c.line), 1u) << ::testing::PrintToString(lines);
  // Control-plane hosts go to the system resolver alone; the app's own resolver serves the node
  // lookups tested further down.
  EXPECT_TRUE(app.asked.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InitialBypassTest,
    ::testing::Values(
        InitialCase{"SameHostOnce", "https://relay.example.test/api", "https://relay.example.test:8443", "", {},
                    {"203.0.113.1", "203.0.113.2"}, {"relay.example.test"},
                    "[MirdCore] Initial control-plane bypass resolved 1 host(s) plus signed API REALITY entries to 2 "
                    "IP(s); full list will reconcile after start"},
        InitialCase{"UnionWithoutRepeatsThenReality", "https://relay.example.test", "https://api.example.test",
                    "https://198.51.100.4/api", {{"203.0.113.9", {}}, {"entry.example.test", {}}, {"hinted.test", {"192.0.2.7"}}},
                    {"203.0.113.1", "203.0.113.2", "203.0.113.3", "198.51.100.4", "203.0.113.9", "192.0.2.7", "192.0.2.8"},
                    {"relay.example.test", "api.example.test", "entry.example.test"},
                    "resolved 3 host(s) plus signed API REALITY entries to 7 IP(s)"},
        InitialCase{"FakeIpContributesNothing", "https://faked.example.test", std::nullopt, "", {}, {},
                    {"faked.example.test"}, "resolved 1 host(s) plus signed API REALITY entries to 0 IP(s)"},
        InitialCase{"NothingInUseEnumeratesEverything", std::nullopt, std::nullopt, "", {},
                    {"203.0.113.50", "203.0.113.1", "203.0.113.2", "203.0.113.77"},
                    {"api-a.example.test", "relay.example.test"},
                    "[MirdCore] Initial control-plane bypass has no active hosts; falling back to full control-plane "
                    "enumeration"}),
    [](const auto& info) { return std::string(info.param.name); });

// Three sources fail in different ways, by a throwing getter, a lookup that never answers and a
// lookup that throws, and the one working host must still supply its address.
TEST_F(BypassFixture, UnreadableSourcesAndSlowHostsAreSkipped) {
  middlewareThrows = true;
  apiDomain = "https://api.example.test";
  builtInEndpoint = "https://slow.example.test";
  reality = {{"broken.example.test", {}}};
  system.answers = {{"api.example.test", {"203.0.113.3"}}};
  system.hanging = {"slow.example.test"};
  system.failing = {"broken.example.test"};
  MirdCore& mird = start();
  EXPECT_EQ(test::driveWithFakeClock(clock, mird.initialControlPlaneBypass()), Strings{"203.0.113.3"});
  // The fake clock stops at 3 s because the one hanging host uses up its limit while the others
  // are already done; waits that ran one after another could add up to more.
  EXPECT_EQ(clock.monotonicNow().time_since_epoch(), 3s) << "each host within 3 s, side by side";
  EXPECT_EQ(logged("[MirdCore] MiddlewareManager.currentUrl not available for initial bypass: StateError: relay list not loaded"), 1u);
  EXPECT_EQ(logged("[MirdCore] Failed to resolve initial control-plane bypass IP for slow.example.test: "), 1u);
  // Two warnings, matching the two hosts that gave no address: the slow one and the broken entry.
  EXPECT_EQ(logged(" - middleware traffic for this host will tunnel through the exit node this session"), 2u);
  EXPECT_EQ(logged("[MirdCore] Failed to resolve API REALITY entries bypass IP for broken.example.test: lookup refused"), 1u);
  for (auto& held : system.held) held->complete(Strings{"203.0.113.99"});  // a late answer changes nothing
}

// --- the node ---

TEST_F(BypassFixture, NodeIsPinnedToOneIpv4AddressOnlyInTunMode) {
  app.answers = {{"node.example.test", {"198.18.0.9", "2001:db8::5", "203.0.113.5", "203.0.113.6"}},
                 {"v6only.example.test", {"2001:db8::7"}}};
  MirdCore& mird = start();
  const ServerNode named{"node.example.test", "n", 443, "trojan", json{{"security", "tls"}}};

  // Outside TUN mode the node comes back unchanged and no lookup is made.
  EXPECT_EQ(test::waitFor(mird.preResolveTunNode(named, TunnelMode::systemProxy)).server(), "node.example.test");
  EXPECT_TRUE(app.asked.empty());

  const ServerNode pinned = test::waitFor(mird.preResolveTunNode(named, TunnelMode::tun));
  EXPECT_EQ(pinned.server(), "203.0.113.5");
  EXPECT_EQ(pinned.port(), 443);
  EXPECT_EQ(pinned.settings().value("sni", ""), "node.example.test") << "the host stays the TLS server name";
  EXPECT_EQ(logged("[MirdCore] Desktop TUN pre-resolved node host node.example.test -> 203.0.113.5 (bypass_ips=2)"), 1u);
  EXPECT_EQ(test::waitFor(mird.resolveTunBypassHosts(pinned)), (Strings{"203.0.113.5", "203.0.113.6"}));

  const ServerNode literal{"192.0.2.1", "n", 443, "trojan", json::object()};
  EXPECT_EQ(test::waitFor(mird.preResolveTunNode(literal, TunnelMode::tun)).server(), "192.0.2.1");
  // An IPv6 address alone cannot be pinned, so this node keeps its host name and the skip is
  // logged.
  const ServerNode v6only{"v6only.example.test", "n", 443, "vmess", json::object()};
  const ServerNode kept = test::waitFor(mird.preResolveTunNode(v6only, TunnelMode::tun));
  EXPECT_EQ(kept.server(), "v6only.example.test");
  EXPECT_EQ(logged("[MirdCore] Desktop TUN node pre-resolve skipped: no IPs resolved for v6only.example.test"), 1u);
  EXPECT_EQ(app.asked, (Strings{"node.example.test", "v6only.example.test"})) << "addresses are never resolved";
}

// A lookup that never answers must not block the start: after the limit the node goes on with its
// host name.
TEST_F(BypassFixture, SlowNodeResolutionKeepsTheNodeAfterSixSeconds) {
  app.hanging = {"node.example.test"};
  MirdCore& mird = start();
  const ServerNode named{"node.example.test", "n", 443, "vmess", json::object()};
  EXPECT_EQ(test::driveWithFakeClock(clock, mird.preResolveTunNode(named, TunnelMode::tun)).server(), "node.example.test");
  EXPECT_EQ(clock.monotonicNow().time_since_epoch(), 6s);
  EXPECT_EQ(logged("[MirdCore] Failed to resolve TUN bypass IPs for node.example.test: "), 1u);
  // Lets the suspended lookup coroutine run to its end before the test returns.
  for (auto& held : app.held) held->complete(Strings{});
}

TEST_F(BypassFixture, EntryPoolRedirectionComesFirst) {
  app.answers = {{"entry.example.test", {"203.0.113.40"}}};
  pool = [](ServerNode node) -> QCoro::Task<std::optional<ServerNode>> {
    co_return ServerNode::withEntryEndpoint(node, "entry.example.test", 8443);
  };
  MirdCore& mird = start();
  const ServerNode named{"node.example.test", "n", 443, "vmess", json::object()};
  EXPECT_EQ(test::waitFor(mird.preResolveTunNode(named, TunnelMode::systemProxy)).server(), "entry.example.test");
  const ServerNode pinned = test::waitFor(mird.preResolveTunNode(named, TunnelMode::tun));
  EXPECT_EQ(pinned.server(), "203.0.113.40");
  EXPECT_EQ(pinned.port(), 8443);
}

// --- list cleaning and DNS ---

TEST(BypassLists, CleaningTables) {
  struct Case {
    Strings in;
    Strings pruned;    // MirdCore::pruneFakeIpBypass
    // The stricter list: private, loopback, link-local, 100.64.x, IPv6 and CIDR entries are
    // dropped as well.
    Strings filtered;  // filterBypassEntries
  };
  const Case cases[] = {
      {{"198.18.0.1", "203.0.113.1", " 203.0.113.1 ", "not-an-ip", "2001:db8::1", "10.0.0.1", "203.0.113.0/24"},
       {"203.0.113.1", "2001:db8::1", "10.0.0.1", "203.0.113.0/24"},
       {"203.0.113.1"}},
      {{"198.19.255.255", "198.20.0.1", "[2001:db8::2]", "172.16.5.5", "172.32.0.1", "fd00::1", "fe80::1", "127.0.0.1",
        "100.64.1.1", "169.254.9.9", "192.168.1.1"},
       {"198.20.0.1", "[2001:db8::2]", "172.16.5.5", "172.32.0.1", "fd00::1", "fe80::1", "127.0.0.1", "100.64.1.1",
        "169.254.9.9", "192.168.1.1"},
       {"198.20.0.1", "172.32.0.1"}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(MirdCore::pruneFakeIpBypass(c.in, "test"), c.pruned);
    EXPECT_EQ(filterBypassEntries(c.in, "test"), c.filtered);
  }
}

// Scheme, user part, port, path, IPv6 brackets and surrounding blanks all have to go, and input
// without a scheme is still read as a host.
TEST(BypassLists, EndpointHosts) {
  const std::pair<const char*, const char*> cases[] = {
      {" https://relay.example.test:8443/api ", "relay.example.test"},
      {"https://user@[2001:db8::1]:443/x", "2001:db8::1"},
      {"api.example.test/v1", "api.example.test"},
      {"203.0.113.1", "203.0.113.1"},
      {"", ""},
  };
  for (const auto& [in, host] : cases) EXPECT_EQ(endpointHost(in), host) << in;
}

TEST_F(BypassFixture, DnsBypassTakesPublicResolversThenTheConfiguredAddresses) {
  MirdCore& mird = start();
  const Strings ips = mird.tunDnsBypassIps();
  // An ASSERT, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(ips.size(), 12u);
  EXPECT_EQ(ips.front(), "223.5.5.5");
  EXPECT_EQ(ips[9], "8.8.4.4");
  EXPECT_EQ(ips[10], "9.9.9.9");
  EXPECT_EQ(ips[11], "149.112.112.112");
}

// The domain source throws between two working ones, which shows that one failed installation does
// not stop those after it.
TEST_F(BypassFixture, ReconcileListenersThatCannotBeInstalledAreLoggedAndTheOthersStay) {
  ChangeCounter relays;
  ChangeCounter reality;
  moreHooks = [&](MirdCoreHooks& hooks) {
    hooks.middlewareChanges = [&]() -> const ChangeCounter& { return relays; };
    hooks.apiDomainChanges = []() -> const ChangeCounter& { throw StateError("domains not ready"); };
    hooks.apiRealityChanges = [&]() -> const ChangeCounter& { return reality; };
  };
  MirdCore* core = &make("none");
  core->session.isRunning = true;
  core->installBypassReconcileListeners();
  core->installBypassReconcileListeners();  // again: the first registrations go
  // Counted twice because the installation ran twice and tried the failing source each time.
  EXPECT_EQ(logged("[MirdCore] Bypass reconcile: failed to install ApiDomainManager listener: StateError: domains not ready"), 2u);
  // The counter hooked after the failing one still triggers a reconcile.
  reality.bump();
  EXPECT_TRUE(core->bypass.reconcileScheduled());
  // Resetting removes the registrations too: the bumps that follow must schedule nothing.
  core->bypass.reset();
  relays.bump();
  reality.bump();
  EXPECT_FALSE(core->bypass.reconcileScheduled());
}

// --- live reconcile ---

// A native TUN session on 198.51.100.7 whose core confirmed `baseline`; the core's bypass updates
// are recorded and answered with `updateRc`.
struct ReconcileFixture : BypassFixture {
  // Builds a fresh core on each call and puts it into a running native TUN session. The baseline
  // is what the core is taken to have confirmed, and nodePart is the share of it that came from
  // node addresses.
  MirdCore& running(BypassSet baseline, BypassSet nodePart = {}) {
    allUrls = {"https://api.example.test"};
    builtInEndpoint = "https://api.example.test";
    system.answers = {{"api.example.test", {"203.0.113.3"}}};
    MirdCore& mird = start();
    // Set on the finished core so that updates land in this vector instead of the native library.
    // The code is read at call time, so changing updateRc affects the next update.
    mird.hooks().updateTunBypass = [this](Strings list) -> QCoro::Task<std::int64_t> {
      updates.push_back(std::move(list));
      co_return updateRc;
    };
    // Fills the reconcile and lane hooks with the real implementations, which makes retries and
    // lane swaps run the code under test.
    mird.useOwnTunBypassReconcile();
    mird.session.isRunning = true;
    mird.session.activeMode = TunnelMode::tun;
    mird.session.nativeTunActive = true;
    mird.session.activeNode = ServerNode("198.51.100.7", "n", 443, "vmess", json::object());
    mird.bypass.beginSession(std::move(baseline), std::move(nodePart), {});
    return mird;
  }
  // Runs one reconcile to its end in fake time.
  void reconcile(MirdCore& mird, std::string reason) {
    test::driveWithFakeClock(clock, finished(mird.runTunBypassReconcile(std::move(reason))));
  }
  // Gives a task without a result a value to return, so it can be driven like the tasks that have
  // one.
  static QCoro::Task<bool> finished(QCoro::Task<void> task) {
    co_await std::move(task);
    co_return true;
  }
  // Breadcrumbs live in one shared instance and may hold entries from earlier cases, so callers
  // compare the count before and after.
  static std::size_t crumbs(const std::string& message) {
    std::size_t n = 0;
    for (const auto& crumb : DiagBreadcrumbs::instance().entries()) n += crumb.message == message;
    return n;
  }
  std::vector<Strings> updates;
  std::int64_t updateRc = 0;
  test::LogCapture appLines;  // the reconciler's own lines
};

TEST_F(ReconcileFixture, AppliesOnlyTheDifferenceAndKeepsNodeAddressesForTheSession) {
  MirdCore& mird = running({"192.0.2.99"}, {"192.0.2.99"});
  reconcile(mird, "MiddlewareManager");
  ASSERT_EQ(updates.size(), 1u);
  const BypassSet applied = *mird.bypass.bypassList();
  // The hook receives the whole new set, and the stored baseline must equal it exactly.
  EXPECT_EQ(Strings(applied.begin(), applied.end()), updates[0]) << "the whole set, in ascending order";
  for (const char* address : {"198.51.100.7", "192.0.2.99", "203.0.113.3", "9.9.9.9", "149.112.112.112"})
    EXPECT_TRUE(applied.contains(address)) << address;
  EXPECT_EQ(logged("[MirdCore] Bypass reconcile (MiddlewareManager): live update applied add="), 1u);
  EXPECT_FALSE(mird.lifecycleLockHeld());

  // Unchanged inputs: nothing goes to the core.
  reconcile(mird, "ApiDomainManager");
  EXPECT_EQ(updates.size(), 1u);
  EXPECT_EQ(logged("[MirdCore] Bypass reconcile (ApiDomainManager): no bypass changes (baseline=" +
                   std::to_string(applied.size()) + ", new=" + std::to_string(applied.size()) + ", diff=0)"),
            1u);

  // A control-plane host that does not answer keeps its last address; a lane entry joins.
  system.hanging = {"api.example.test"};
  // Inserted directly, as ensureLaneBypass would do, so the reconcile has a real addition and must
  // send a second update although DNS failed.
  mird.bypass.laneEntryBypass().insert("203.0.113.40");
  reconcile(mird, "lane");
  EXPECT_EQ(logged("[MirdCore] Bypass reconcile (lane): control-plane DNS was incomplete; retaining the last applied "
                   "control-plane routes"),
            1u);
  ASSERT_EQ(updates.size(), 2u);
  for (const char* address : {"203.0.113.3", "203.0.113.40", "192.0.2.99"})
    EXPECT_TRUE(mird.bypass.bypassList()->contains(address)) << address;
  for (auto& held : system.held) held->complete(Strings{});
}

// Runs once with a code that cannot have changed the core's routes and once with one that may
// have. Both must lead to the same handling and differ only in the logged flag.
TEST_F(ReconcileFixture, ARefusedUpdateKeepsTheConfirmedSetAndRetriesWithBackOff) {
  struct Case {
    std::int64_t rc;
    const char* mutated;
  };
  for (const Case c : {Case{-2, "false"}, Case{7, "true"}}) {
    SCOPED_TRACE(c.rc);
    const std::string reason = "refused " + std::to_string(c.rc);
    const std::string prefix = "[MirdCore] Bypass reconcile (" + reason + "): ";
    updates.clear();
    updateRc = c.rc;
    MirdCore& mird = running({});
    const auto before = mird.bypass.bypassList();
    const std::size_t crumbsBefore = crumbs("tun_bypass_rollback_unconfirmed");
    reconcile(mird, reason);
    EXPECT_EQ(updates.size(), 1u);
    // Taking over the wanted set after a refusal would make the retry find no difference and never
    // reach the core again.
    EXPECT_EQ(mird.bypass.bypassList(), before) << "the applied set stays the core's confirmed one";
    EXPECT_EQ(logged(prefix + "live FFI apply returned " + std::to_string(c.rc) + " (may_have_mutated=" + c.mutated + ")"), 1u);
    EXPECT_EQ(crumbs("tun_bypass_rollback_unconfirmed"), crumbsBefore + 1);
    EXPECT_EQ(appLines.count(prefix + "scheduling zero-disruption retry in 30s"), 1u);
    EXPECT_FALSE(mird.lifecycleLockHeld());
    clock.advance(30s);  // the retry is refused again: the next one waits 60 s
    // The retry runs on its own once the timer fires, so the test polls for the second update
    // instead of awaiting a task.
    EXPECT_TRUE(test::waitUntil([&] { return updates.size() == 2; }));
    EXPECT_EQ(appLines.count(prefix + "scheduling zero-disruption retry in 60s"), 1u);
    // Ends the pending 60 s retry, so that it cannot add an update to the next case.
    mird.bypass.reset();
  }
}

// Proves the check after the control-plane wait: the session was running when the reconcile began
// and is gone when the lookup gives up.
TEST_F(ReconcileFixture, ASessionThatEndsWhileItResolvesLeavesTheCoreAlone) {
  MirdCore& mird = running({});
  system.hanging = {"api.example.test"};
  // A QCoro task starts at once and runs up to its first real suspension, so the opening checks
  // have passed before isRunning turns false on the next line.
  auto pending = finished(mird.runTunBypassReconcile("MiddlewareManager"));
  mird.session.isRunning = false;
  test::driveWithFakeClock(clock, std::move(pending));
  EXPECT_TRUE(updates.empty());
  EXPECT_EQ(appLines.count("[MirdCore] Bypass reconcile (MiddlewareManager): stale result at control-plane resolve; "
                           "ignoring without reconnect (running=false"),
            1u);
  for (auto& held : system.held) held->complete(Strings{});
}

TEST_F(ReconcileFixture, ALaneSwapBypassIsConfirmedOnlyForAddressHostsAndLeavesTheCallersLock) {
  struct Case {
    const char* name;
    Strings hosts;
    bool tun;
    bool confirmed;
    std::size_t updates;
  };
  // An address is confirmed even when it is private. A host name spoils the whole request,
  // including the address beside it, and a blank host counts as none; both are refused before any
  // update is sent.
  const Case cases[] = {
      {"outside TUN", {"edge.example.net"}, false, true, 0},
      {"an address", {"203.0.113.21"}, true, true, 1},
      {"a session-private address", {"10.1.2.3"}, true, true, 1},
      {"a host name beside an address", {"edge.example.net", "203.0.113.21"}, true, false, 0},
      {"no host", {" "}, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    updates.clear();
    MirdCore& mird = running({});
    if (!c.tun) mird.session.activeMode = TunnelMode::systemProxy;
    std::vector<ServerNode> nodes;
    for (const auto& host : c.hosts) nodes.emplace_back(host, "lane", 443, "vmess", json::object());
    // Plays the part of the lane swap, which already owns the lock. A reconcile that tried to take
    // the lock itself would wait for this test.
    test::waitFor(mird.acquireLifecycleLock());
    auto ensuring = mird.hooks().laneSwapBypass(nodes);
    EXPECT_EQ(test::driveWithFakeClock(clock, std::move(ensuring)), c.confirmed);
    EXPECT_EQ(updates.size(), c.updates);
    // The guard inside the reconcile must not release a lock that it did not take.
    EXPECT_TRUE(mird.lifecycleLockHeld());
    mird.releaseLifecycleLock();
    mird.bypass.reset();
  }
}

// Shows that shared addresses are counted per measurement: .6 is used by both runs and may go only
// when the last of them ends.
TEST_F(BypassFixture, OverlappingMeasurementsEachKeepTheirAddressesBypassedUntilTheyEnd) {
  std::vector<std::pair<std::string, std::set<std::string>>> reconciles;  // label, extras at that moment
  // Assigned after the hooks are built. The closures capture the pointer by reference and read it
  // only when a reconcile runs.
  MirdCore* mird = nullptr;
  moreHooks = [&](MirdCoreHooks& hooks) {
    hooks.reconcileTunBypass = [&](std::string label) -> QCoro::Task<void> {
      reconciles.emplace_back(label, mird->latencyBypassExtras());
      co_return;
    };
  };
  mird = &make("none");
  // With a null hold the measurement ends at once; with a completer it stays open until the test
  // completes it, which is how two of them overlap.
  auto measure = [](MirdCore& core, Strings addresses, std::shared_ptr<Completer<void>> hold) {
    return core.withLatencyBypassExtension(std::move(addresses), [hold]() -> QCoro::Task<void> {
      if (hold) {
        auto wait = hold->future();
        co_await wait;
      }
    });
  };
  // Outside a native TUN session nothing is added.
  test::waitFor(measure(*mird, {"203.0.113.5"}, nullptr));
  EXPECT_TRUE(reconciles.empty());

  mird->session.activeMode = TunnelMode::tun;
  mird->session.nativeTunActive = true;
  mird->bypass.installSwitchedBaseline({"198.51.100.1"});
  // Private, fake-IP, baseline and host-name entries are not added.
  test::waitFor(measure(*mird, {"10.0.0.1", "198.18.0.7", "198.51.100.1", "node.example"}, nullptr));
  EXPECT_TRUE(reconciles.empty());

  auto first = std::make_shared<Completer<void>>();
  // The task runs up to the hold straight away, so its addresses are in force before the second
  // measurement starts.
  auto running = measure(*mird, {"203.0.113.5", "203.0.113.6"}, first);
  EXPECT_EQ(mird->latencyBypassExtras(), (std::set<std::string>{"203.0.113.5", "203.0.113.6"}));
  test::waitFor(measure(*mird, {"203.0.113.6", "203.0.113.7"}, nullptr));
  EXPECT_EQ(mird->latencyBypassExtras(), (std::set<std::string>{"203.0.113.5", "203.0.113.6"}))
      << "the first measurement still runs through .6";
  first->complete();
  test::waitFor(std::move(running));
  EXPECT_TRUE(mird->latencyBypassExtras().empty());
  // In order: the first enters, the second enters, the second exits, the first exits.
  ASSERT_EQ(reconciles.size(), 4u);
  EXPECT_EQ(reconciles[0].first, "latency-batch-enter");
  // By the time the second exit asks for a reconcile, .7 is already gone from the extras. Asking
  // before the removal would leave its route in place.
  EXPECT_EQ(reconciles[2], (std::pair<std::string, std::set<std::string>>{"latency-batch-exit", {"203.0.113.5", "203.0.113.6"}}));
  EXPECT_EQ(reconciles[3].first, "latency-batch-exit");
}

TEST_F(BypassFixture, AMeasurementThatThrowsStillLeavesTheBypass) {
  MirdCore& mird = make("none");
  mird.session.activeMode = TunnelMode::tun;
  mird.session.nativeTunActive = true;
  mird.bypass.installSwitchedBaseline({});
  // The co_return after the throw is never reached, but either co_ keyword is what makes the
  // lambda a coroutine.
  auto failing = mird.withLatencyBypassExtension({"203.0.113.5"}, []() -> QCoro::Task<void> {
    throw std::runtime_error("probe failed");
    co_return;
  });
  // The probe's own error reaches the caller, and the clean-up has run by then, as the next check
  // shows.
  EXPECT_THROW(test::waitFor(std::move(failing)), std::runtime_error);
  EXPECT_TRUE(mird.latencyBypassExtras().empty());
}

}  // namespace
}  // namespace kq
