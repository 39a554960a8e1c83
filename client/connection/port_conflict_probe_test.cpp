// The port conflict probe: real listeners in this and in other processes (the engine program among
// them), the owner lookup of the system, and a fake clock for its 18 s wait.
#include "client/connection/port_conflict_probe.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "client/connection/testing/port_holders.h"
#include "native/zuvavoroz/testing/test_peers.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using std::chrono::milliseconds;
using Outcome = PortPreflightOutcome;
// Passing false selects loopback, so the child below holds the port on an address of the kind the
// default probe tests.
const PortProbeBindAddress kLoopback = portProbeBindAddresses(false).front();

// Started by PortHoldingProcess::selfCopy: this program holding a port until it is ended.
TEST(PortHolderChild, HoldsAPortUntilEnded) {
  // An ordinary test run has no such variable and skips here; otherwise this test would block on
  // standard input.
  const char* port = std::getenv(test::kHoldPortVariable);
  if (!port) GTEST_SKIP() << "runs only as the port holder of another test";
  // The listener must stay in scope until the read loop ends, since the open socket is what keeps
  // the port busy.
  auto listener = bindPortProbeSocket(kLoopback, std::atoi(port));
  // std::endl flushes, so the line goes out at once even when standard output is a pipe.
  std::cout << "holding" << std::endl;
  std::string ignored;
  // Blocks until standard input closes, so the child ends on its own if nobody holds the other
  // end; a terminate signal ends it earlier.
  while (std::getline(std::cin, ignored)) {
  }
}

// Scripted probes: each port answers the entries of its list in turn (the last one repeats).
struct ScriptedPorts {
  // Every port a test requests needs a list with at least one entry: at() throws for an unknown
  // port, and the index below is taken from size() - 1.
  std::map<int, std::vector<PortProbeEntry>> script;
  // Counts survive between runs, so a test that changes the script must clear them to start again
  // at the first entry.
  std::map<int, std::size_t> calls;
  std::vector<std::pair<int, bool>> asked;
  PortProbeEntry operator()(int port, bool needsUdp) {
    asked.emplace_back(port, needsUdp);
    auto& list = script.at(port);
    const auto n = calls[port]++;
    // With four entries, calls 0 to 3 return them in turn and call 4 returns entry 3 again, so one
    // entry is enough for a port that never changes.
    return list[std::min(n, list.size() - 1)];
  }
};

// No error code is set, which is how an entry says that the bind worked.
PortProbeEntry freeEntry(int port) { return {.port = port}; }
// 98 is EADDRINUSE on Linux. The udp flag marks a conflict found by the UDP bind, which decides
// how the owner is looked up.
PortProbeEntry inUse(int port, bool udp = false) { return {.port = port, .errorCode = 98, .bind = "loopback_v4", .udp = udp}; }
// 10013 is the Winsock access-denied code. It is ambiguous: the probe needs an owner before it
// counts the port as occupied.
PortProbeEntry denied(int port) { return {.port = port, .errorCode = 10013, .bind = "loopback_v4"}; }

// Replaces the system around the probe with recorders and fixed answers, so an 18 s wait passes in
// fake time and invented pids are never signalled. Tests on real listeners swap single parts back
// to the real ones.
struct ProbeFixture : ::testing::Test {
  test::FakeClock clock;
  std::vector<int> signalled;
  std::vector<std::pair<int, bool>> lookedUp;
  // The answer to every lookup, whatever the port; none stands for an owner that could not be
  // found.
  std::optional<PortOwner> owner;
  // Each publication in order, where an empty optional is the reset at the end of a wait.
  std::vector<std::optional<std::vector<int>>> published;
  // Shared because std::function copies its target: the probe's copy must use the same script and
  // counters the test reads and clears.
  std::shared_ptr<ScriptedPorts> ports = std::make_shared<ScriptedPorts>();

  PortProbeEnvironment environment(bool scripted = true) {
    PortProbeEnvironment env;
    env.clock = &clock;
    env.terminate = [this](int pid) { signalled.push_back(pid); };
    env.lookupOwner = [this](int port, bool udp) -> QCoro::Task<std::optional<PortOwner>> {
      lookedUp.emplace_back(port, udp);
      co_return owner;
    };
    // Left empty when not scripted, so that the probe falls back to real bind tests on its own
    // address.
    if (scripted) env.probePort = [p = ports](int port, bool udp) { return (*p)(port, udp); };
    // Together with the path and user below this is the identity that made-up owners are compared
    // with: pid 100 is this process, any other pid with the same path and user is a stale copy.
    env.selfPid = 100;
    env.selfExecutablePath = "/opt/bramo/bramo";
    env.selfUserId = 1000u;
    return env;
  }
  PortConflictProbeSetup setup(bool scripted = true) {
    PortConflictProbeSetup s;
    s.environment = environment(scripted);
    s.publishWaitingPorts = [this](std::optional<std::vector<int>> p) { published.push_back(std::move(p)); };
    return s;
  }
  PortPreflightResult run(PortConflictProbeSetup s, std::vector<int> requested, bool allowAutoPort,
                          PortSearch search = {}) {
    // The probe is a local that outlives the task, because driving the clock returns only when the
    // run has finished or thrown.
    PortConflictProbe probe(std::move(s));
    return test::driveWithFakeClock(clock, probe.run(std::move(requested), allowAutoPort, std::move(search)));
  }
};

TEST(PortOwnerClassTest, OnlyOurUserRunningOurExecutableOrOurEngineIsAStaleCopy) {
  const std::string self = "/opt/bramo/bramo";
  const std::string engine = "/opt/bramo/data/dravi-rt/xray";
  struct Case {
    std::optional<PortOwner> owner;
    PortOwnerClass expected;
  };
  // The dotted paths check that canonical paths are compared: /opt/bramo/./lib/../bramo comes down
  // to /opt/bramo/bramo. Rows that differ from a stale copy only in user, path or a missing value
  // must all be external.
  const Case cases[] = {
      {std::nullopt, PortOwnerClass::unknown},
      {PortOwner{100, "bramo", self, 1000u}, PortOwnerClass::self},
      {PortOwner{200, "bramo", self, 1000u}, PortOwnerClass::selfStale},
      {PortOwner{200, "bramo", "/opt/bramo/./lib/../bramo", 1000u}, PortOwnerClass::selfStale},
      {PortOwner{200, "bramo", self, 1001u}, PortOwnerClass::external},          // another user's copy
      {PortOwner{200, "bramo", self, std::nullopt}, PortOwnerClass::external},   // user unknown
      {PortOwner{200, "bramo", "/home/u/bramo", 1000u}, PortOwnerClass::external},  // same name elsewhere
      {PortOwner{200, "bramo", std::nullopt, 1000u}, PortOwnerClass::external},  // a name is not enough
      {PortOwner{200, "BRAMO", std::string(), 1000u}, PortOwnerClass::external},
      {PortOwner{0, "", std::nullopt, 33u}, PortOwnerClass::external},           // another user's socket
      {PortOwner{300, "xray", engine, 1000u}, PortOwnerClass::selfStale},        // our engine, its host gone
      {PortOwner{300, "xray", "/opt/bramo/data/../data/dravi-rt/xray", 1000u}, PortOwnerClass::selfStale},
      {PortOwner{300, "xray", engine, 65534u}, PortOwnerClass::external},        // our engine, another user's
      {PortOwner{300, "xray", "/usr/local/bin/xray", 1000u}, PortOwnerClass::external},  // another engine
      {PortOwner{300, "xray", std::nullopt, 1000u}, PortOwnerClass::external},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyPortOwner(c.owner, self, 100, 1000u, engine), c.expected)
        << (c.owner ? c.owner->name + " " + c.owner->path.value_or("-") : "none");
  }
  // If our own path or our own user is unknown, nothing can be shown to be ours, so an otherwise
  // perfect match stays external.
  EXPECT_EQ(classifyPortOwner(PortOwner{200, "bramo", self, 1000u}, "", 100, 1000u, engine), PortOwnerClass::external);
  EXPECT_EQ(classifyPortOwner(PortOwner{200, "bramo", self, 1000u}, self, 100, std::nullopt, engine),
            PortOwnerClass::external);
  // Without a known engine program no engine is ours.
  EXPECT_EQ(classifyPortOwner(PortOwner{300, "xray", engine, 1000u}, self, 100, 1000u, std::nullopt),
            PortOwnerClass::external);
  // An empty engine path counts as no path.
  EXPECT_EQ(classifyPortOwner(PortOwner{300, "xray", engine, 1000u}, self, 100, 1000u, std::string()),
            PortOwnerClass::external);
}

TEST_F(ProbeFixture, RealPortsFreeAtOnce) {
  const int base = test::freePortRun(2, 21580);
  // The base port is given twice to cover dropped duplicates. All ports bind in the first pass, so
  // no time passes and no waiting ports are published.
  const auto r = run(setup(false), {base, base + 1, base}, true);
  EXPECT_EQ(r.outcome, Outcome::ready);
  EXPECT_EQ(r.action, "none");
  EXPECT_EQ(r.attempts, 1);
  EXPECT_EQ(r.elapsed, milliseconds(0));
  EXPECT_TRUE(published.empty());
  EXPECT_FALSE(r.errorCode);
}

TEST_F(ProbeFixture, WaitsTheFullTimeForAForeignListenerThenRemaps) {
  // Three ports in a row are needed: base is held, base + 1 is requested but free, and base + 2 is
  // the expected replacement.
  const int base = test::freePortRun(3, 21090);  // 21080 is the pre-check test's
  auto holder = test::PortHoldingProcess::python(base);
  ASSERT_TRUE(holder);
  auto s = setup(false);
  // Makes base need UDP as well, so its replacement has to bind for both protocols.
  s.udpPort = base;
  s.environment.lookupOwner = [](int port, bool udp) -> QCoro::Task<std::optional<PortOwner>> {
    PortOwnerLookup lookup;  // the system's tools on real time
    co_return co_await lookup.lookup(port, udp);
  };
  const auto r = run(std::move(s), {base + 1, base}, true);
  EXPECT_EQ(r.outcome, Outcome::autoPorted);
  EXPECT_EQ(r.action, "auto_port");
  // One pass at once and one after each of the 18 one-second polls: 1 + 18 = 19, with 18 x 1000 ms
  // elapsed.
  EXPECT_EQ(r.attempts, 19);
  EXPECT_EQ(r.elapsed, milliseconds(18000));
  EXPECT_EQ(r.remap, (std::map<int, int>{{base, base + 2}}));  // the requested base+1 is skipped
  EXPECT_EQ(r.occupiedPorts, std::vector<int>{base});
  EXPECT_EQ(r.errorCode, 98);
  EXPECT_EQ(r.bind, "loopback_v4");
  ASSERT_TRUE(r.owner);
  EXPECT_EQ(r.owner->pid, holder->pid());
  EXPECT_EQ(r.ownerClass, PortOwnerClass::external);
  EXPECT_TRUE(signalled.empty());
  // 1 before the wait, 18 for the passes before the last of 19, and 1 reset make 20.
  EXPECT_EQ(published.size(), 20u);  // before the wait, after each pass but the last, and none
  EXPECT_EQ(published.front(), std::vector<int>{base});
  EXPECT_EQ(published.back(), std::nullopt);
}

TEST_F(ProbeFixture, EndsAStaleCopyOfThisProgram) {
  const int port = test::freePortRun(1, 21680);
  auto holder = test::PortHoldingProcess::selfCopy(port);
  ASSERT_TRUE(holder);
  // Read before the run, which ends the process.
  const int holderPid = holder->pid();
  auto s = setup(false);
  s.environment.lookupOwner = [](int p, bool udp) -> QCoro::Task<std::optional<PortOwner>> {
    PortOwnerLookup lookup;
    co_return co_await lookup.lookup(p, udp);
  };
  // This very program, as the system names it.
  s.environment.selfPid = currentProcessId();
  // The child runs the same test binary, so its path and user match ours and only the pid differs;
  // that makes it a stale copy.
  s.environment.selfExecutablePath = currentExecutablePath();
  s.environment.selfUserId = currentUserId();
  s.environment.terminate = [&](int pid) {
    signalled.push_back(pid);
    terminateProcess(pid);
    // Fake seconds pass at once, so without this real wait the 3 s settle time could run out
    // before the system has released the port. ASSERT_TRUE returns from the enclosing function, so
    // the lambda must return void.
    ASSERT_TRUE(holder->waitForExit());  // the real end, before fake time moves on
  };
  const auto r = run(std::move(s), {port}, true);
  EXPECT_EQ(r.outcome, Outcome::ready);
  EXPECT_EQ(r.action, "killed_stale_self");
  EXPECT_EQ(r.ownerClass, PortOwnerClass::selfStale);
  ASSERT_TRUE(r.owner);
  EXPECT_EQ(r.owner->pid, holderPid);
  EXPECT_EQ(signalled, std::vector<int>{holderPid});
  // No engine path is set, so nothing is ended early: 19 passes fill the 18 s wait, then the
  // signal and one more poll make 20 passes and 19 s.
  EXPECT_EQ(r.attempts, 20);
  EXPECT_EQ(r.elapsed, milliseconds(19000));
}

// Runs one permanently busy port through the full wait and varies only the owner, the permission
// to change ports and the search result.
TEST_F(ProbeFixture, OutcomesAfterTheWait) {
  struct Case {
    const char* name;
    std::optional<PortOwner> owner;
    bool allowAutoPort;
    bool searchFinds;
    Outcome outcome;
    const char* action;
    std::optional<PortOwnerClass> ownerClass;
    int attempts;
    bool prompt;
  };
  // Replacement ports are taken only for an external owner. Without an owner, or when the owner is
  // this process, the run times out although changing ports is allowed. The stale copy that stays
  // has 22 passes: 19 in the wait and 3 one-second polls after the signal.
  const Case cases[] = {
      {"foreign, auto", PortOwner{7, "nginx", "/usr/sbin/nginx", 0u}, true, true, Outcome::autoPorted, "auto_port",
       PortOwnerClass::external, 19, false},
      {"foreign, no auto", PortOwner{7, "nginx", "/usr/sbin/nginx", 0u}, false, true, Outcome::inUse, "prompt_user",
       PortOwnerClass::external, 19, true},
      {"foreign, no free port", PortOwner{7, "nginx", "/usr/sbin/nginx", 0u}, true, false, Outcome::inUse,
       "prompt_user", PortOwnerClass::external, 19, true},
      {"same name elsewhere", PortOwner{8, "bramo", "/tmp/bramo", 1000u}, false, true, Outcome::inUse, "prompt_user",
       PortOwnerClass::external, 19, true},
      {"no owner", std::nullopt, true, true, Outcome::inUse, "timed_out", PortOwnerClass::unknown, 19, false},
      {"this process", PortOwner{100, "bramo", "/opt/bramo/bramo", 1000u}, true, true, Outcome::inUse, "timed_out",
       PortOwnerClass::self, 19, false},
      {"stale copy that stays", PortOwner{9, "bramo", "/opt/bramo/bramo", 1000u}, true, true, Outcome::inUse,
       "timed_out", PortOwnerClass::selfStale, 22, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ports->script = {{21081, {freeEntry(21081)}}, {21080, {inUse(21080)}}};
    // The script object is shared by all cases, so its counters must start again for each.
    ports->calls.clear();
    signalled.clear();
    owner = c.owner;
    std::vector<std::tuple<int, std::set<int>, bool>> searches;
    PortSearch search = [&](int port, const std::set<int>& excluded, bool udp) -> std::optional<int> {
      searches.emplace_back(port, excluded, udp);
      // Finding nothing turns an allowed change of ports into a prompt for the user.
      return c.searchFinds ? std::optional<int>(21082) : std::nullopt;
    };
    auto s = setup();
    // The busy port is also the UDP port, so the search must be asked with needsUdp set.
    s.udpPort = 21080;
    const auto r = run(std::move(s), {21081, 21080}, c.allowAutoPort, search);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.action, c.action);
    EXPECT_EQ(r.ownerClass, c.ownerClass);
    EXPECT_EQ(r.owner, c.owner);
    EXPECT_EQ(r.attempts, c.attempts);
    EXPECT_EQ(r.promptUser, c.prompt);
    EXPECT_EQ(r.occupiedPorts, std::vector<int>{21080});
    // Pid 9 gets exactly one signal even though it keeps the port; the settle polls do not repeat
    // it.
    EXPECT_EQ(signalled, c.ownerClass == PortOwnerClass::selfStale ? std::vector<int>{9} : std::vector<int>{});
    if (c.outcome == Outcome::autoPorted) {
      EXPECT_EQ(r.remap, (std::map<int, int>{{21080, 21082}}));
      ASSERT_EQ(searches.size(), 1u);
      // Both requested ports are excluded, including the free 21081, or the replacement could
      // collide with another port of the same connect.
      EXPECT_EQ(searches[0], std::make_tuple(21080, std::set<int>{21080, 21081}, true));
    } else {
      EXPECT_TRUE(r.remap.empty());
    }
  }
}

TEST_F(ProbeFixture, AccessDeniedIsAConflictOnlyWithAnOwner) {
  ports->script = {{21080, {denied(21080)}}};
  owner = std::nullopt;
  // With no owner, access denied is final: the run stops after one pass and never starts to wait.
  auto r = run(setup(), {21080}, true);
  EXPECT_EQ(r.outcome, Outcome::bindError);
  EXPECT_EQ(r.action, "bind_error");
  EXPECT_EQ(r.errorCode, 10013);
  EXPECT_EQ(r.bind, "loopback_v4");
  EXPECT_EQ(r.attempts, 1);
  EXPECT_TRUE(published.empty());

  // An owner makes it occupied in every pass; then it is released.
  ports->script = {{21080, {denied(21080), denied(21080), denied(21080), freeEntry(21080)}}};
  // Starts the new script at its first entry; the first run has already counted one call.
  ports->calls.clear();
  owner = PortOwner{7, "svc.exe"};
  r = run(setup(), {21080}, true);
  EXPECT_EQ(r.outcome, Outcome::ready);
  EXPECT_EQ(r.action, "waited");
  // Three denied passes and the free fourth one.
  EXPECT_EQ(r.attempts, 4);
  // The list covers both runs, so each made one lookup. In the second run that one answer serves
  // all three denied passes.
  EXPECT_EQ(lookedUp.size(), 2u);
}

TEST_F(ProbeFixture, BindErrorWhileWaiting) {
  // The third pass meets a different error with no owner known, which must end the wait early
  // instead of being polled to the end.
  ports->script = {{21080, {inUse(21080), inUse(21080), {.port = 21080, .errorCode = 13, .bind = "loopback_v4"}}}};
  const auto r = run(setup(), {21080}, true);
  EXPECT_EQ(r.outcome, Outcome::bindError);
  EXPECT_EQ(r.attempts, 3);
  EXPECT_EQ(r.errorCode, 13);
  // Only conflicts of the last pass are listed, and a bind error is not a conflict, so the earlier
  // busy passes leave nothing here.
  EXPECT_EQ(r.occupiedPorts, std::vector<int>{});
  EXPECT_EQ(published.back(), std::nullopt);
}

TEST_F(ProbeFixture, UdpConflictLooksTheOwnerUpOverUdp) {
  ports->script = {{21081, {freeEntry(21081)}}, {21080, {inUse(21080, true)}}};
  owner = std::nullopt;
  auto s = setup();
  s.udpPort = 21080;
  (void)run(std::move(s), {21081, 21080}, true);
  // A single lookup over UDP, although the port stays busy for the whole run.
  EXPECT_EQ(lookedUp, (std::vector<std::pair<int, bool>>{{21080, true}}));
  // Ports are probed in the caller's order, not sorted, and only the one named as the UDP port is
  // asked for UDP.
  EXPECT_EQ(ports->asked.front(), std::make_pair(21081, false));
  EXPECT_EQ(ports->asked[1], std::make_pair(21080, true));
}

// While the in-process engine may hold the ports, each further pass depends on a successful
// settle; a refusal aborts the run instead of waiting on.
TEST_F(ProbeFixture, EngineSettling) {
  struct Case {
    std::vector<bool> settles;  // answers of the settle, in turn
    Outcome outcome;
    const char* action;
    int attempts;
    int settleCalls;
  };
  const Case cases[] = {
      {{false}, Outcome::aborted, "reclaim_failed", 1, 1},
      {{true}, Outcome::ready, "waited", 2, 1},          // settled and free at once
      {{true, true, false}, Outcome::aborted, "reclaim_failed", 3, 3},  // settled again before each poll
  };
  for (const auto& c : cases) {
    // The second pass finds the port free only in the case with a single true answer; in the
    // others it stays busy, so the settle answers decide the end.
    ports->script = {{21080, {inUse(21080), c.settles.size() == 1 && c.settles[0] ? freeEntry(21080) : inUse(21080)}}};
    ports->calls.clear();
    published.clear();
    int settleCalls = 0;
    auto s = setup();
    s.engineHoldsListeners = [] { return true; };
    // The last answer repeats. For true, true, false: passes 1 and 2 each lead to a successful
    // settle, and the refusal after pass 3 aborts, giving three passes and three settles.
    s.settleEngine = [&]() -> QCoro::Task<bool> { co_return c.settles[std::min<std::size_t>(settleCalls++, c.settles.size() - 1)]; };
    const auto r = run(std::move(s), {21080}, true);
    EXPECT_EQ(r.outcome, c.outcome) << c.action;
    EXPECT_EQ(r.action, c.action);
    EXPECT_EQ(r.attempts, c.attempts);
    EXPECT_EQ(settleCalls, c.settleCalls);
    // A run may abort before it publishes anything; once it has published, the last value must be
    // the reset.
    if (!published.empty()) {
      EXPECT_EQ(published.back(), std::nullopt);
    }
  }
}

TEST_F(ProbeFixture, AnErrorEndsTheWaitAndClearsThePublishedPorts) {
  int calls = 0;
  auto s = setup();
  s.publishWaitingPorts = {};  // the process-wide value
  s.environment.probePort = [&](int port, bool) -> PortProbeEntry {
    // One port means one call per pass, so the third call fails in the third pass, while the ports
    // are published. A logic error is not a socket error and must reach the caller.
    if (++calls == 3) throw std::logic_error("probe broke");
    return inUse(port);
  };
  std::vector<std::optional<std::vector<int>>> seen;
  auto subscription = portsAwaitingRelease().subscribe([&](const auto& v) { seen.push_back(v); });
  EXPECT_THROW(run(std::move(s), {21080}, true), std::logic_error);
  // Observers see one change to the waiting port and one reset, without a repeat for later passes
  // that publish the same ports.
  EXPECT_EQ(seen, (std::vector<std::optional<std::vector<int>>>{std::vector<int>{21080}, std::nullopt}));
  EXPECT_EQ(portsAwaitingRelease().value(), std::nullopt);
}

// Engines left holding ports, found by the system's tools, ended by the real signal; fake time
// moves on only once a signalled holder has really ended.
struct EngineProbeFixture : ProbeFixture {
  // Kept in the fixture so that the terminate callback can find the process behind a pid and wait
  // for its real end.
  std::vector<std::unique_ptr<test::PortHoldingProcess>> holders;

  PortConflictProbeSetup engineSetup() {
    auto s = setup(false);
    s.environment.lookupOwner = [](int port, bool udp) -> QCoro::Task<std::optional<PortOwner>> {
      PortOwnerLookup lookup;
      co_return co_await lookup.lookup(port, udp);
    };
    s.environment.selfPid = currentProcessId();
    s.environment.selfExecutablePath = currentExecutablePath();
    s.environment.selfUserId = currentUserId();
    // Setting the engine program is what lets the probe recognise an engine of ours and end it
    // before the wait.
    s.environment.enginePath = [] { return std::optional<std::string>(zuv::testing::engineProgram()); };
    s.environment.terminate = [this](int pid) {
      signalled.push_back(pid);
      terminateProcess(pid);
      for (auto& holder : holders) {
        // A pid that belongs to no holder is still recorded and signalled, but not waited for.
        if (holder && holder->pid() == pid) {
          ASSERT_TRUE(holder->waitForExit());
        }
      }
    };
    return s;
  }
  // Signal 0 delivers nothing and only checks that the process exists and may be signalled, so a
  // failure can also mean missing permission.
  bool running(const test::PortHoldingProcess& holder) const { return ::kill(holder.pid(), 0) == 0; }
};

TEST_F(EngineProbeFixture, EndsEnginesOfOursAtOnceWithoutTheWait) {
  struct Case {
    const char* name;
    std::vector<std::vector<int>> engines;  // ports of each engine, as offsets from the base
  };
  const Case cases[] = {
      {"one engine on the SOCKS port", {{1}}},
      {"one engine on both ports", {{0, 1}}},
      {"two engines, one on each port", {{0}, {1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int base = test::freePortRun(2, 21780);
    // Drops the previous case's processes before new ones are started.
    holders.clear();
    signalled.clear();
    std::vector<int> expectedSignals;
    for (const auto& offsets : c.engines) {
      std::vector<int> held;
      for (int offset : offsets) held.push_back(base + offset);
      holders.push_back(test::PortHoldingProcess::engine(zuv::testing::engineProgram(), held));
      ASSERT_TRUE(holders.back());
      // Holders are started in port order, so this is also the order in which the probe should
      // meet and signal them.
      expectedSignals.push_back(holders.back()->pid());
    }
    const auto r = run(engineSetup(), {base, base + 1}, true);
    EXPECT_EQ(r.outcome, Outcome::ready);
    EXPECT_EQ(r.action, "killed_stale_self");
    EXPECT_EQ(r.ownerClass, PortOwnerClass::selfStale);
    ASSERT_TRUE(r.owner);
    // With two engines ended, the result names the first.
    EXPECT_EQ(r.owner->pid, expectedSignals.front());
    EXPECT_EQ(r.owner->path, zuv::testing::engineProgram());
    // An engine on both ports is found twice but must get only one signal, so duplicate owners
    // have to be merged.
    EXPECT_EQ(signalled, expectedSignals);
    EXPECT_TRUE(r.remap.empty());          // the configured ports are the connect's
    EXPECT_EQ(r.elapsed, milliseconds(1000));  // one poll after the signal, no 18 s wait
    // The first pass finds the conflict and the second, after the signal, finds the ports free.
    EXPECT_EQ(r.attempts, 2);
    // Binds the real ports again, so the result does not rest on the probe's own report.
    EXPECT_TRUE(probeLocalPort(base, false, false).isFree());
    EXPECT_TRUE(probeLocalPort(base + 1, false, false).isFree());
  }
}

TEST_F(EngineProbeFixture, AnotherProgramOnThePortIsNeverEnded) {
  const int base = test::freePortRun(3, 21880);
  holders.push_back(test::PortHoldingProcess::python(base));
  ASSERT_TRUE(holders.back());
  // The engine path is known here too, so this shows that the early ending picks by owner and
  // leaves a foreign program to the normal wait.
  const auto r = run(engineSetup(), {base, base + 1}, true);
  EXPECT_EQ(r.outcome, Outcome::autoPorted);
  EXPECT_EQ(r.action, "auto_port");
  EXPECT_EQ(r.ownerClass, PortOwnerClass::external);
  EXPECT_EQ(r.attempts, 19);  // today's wait
  EXPECT_TRUE(signalled.empty());
  EXPECT_TRUE(running(*holders.back()));
  EXPECT_FALSE(probeLocalPort(base, false, false).isFree());
}

TEST_F(EngineProbeFixture, OurEngineRunByAnotherUserIsNeverEnded) {
  // Only root can start a process as a different user.
  if (::geteuid() != 0) GTEST_SKIP() << "running the engine as another user needs root";
  const int base = test::freePortRun(3, 21980);
  holders.push_back(test::PortHoldingProcess::engine(zuv::testing::engineProgram(), {base}, true));
  ASSERT_TRUE(holders.back());
  // Changing ports is not allowed here, so the external owner leads to a prompt rather than a
  // replacement.
  const auto r = run(engineSetup(), {base, base + 1}, false);
  EXPECT_EQ(r.outcome, Outcome::inUse);
  EXPECT_EQ(r.action, "prompt_user");
  EXPECT_EQ(r.ownerClass, PortOwnerClass::external);
  ASSERT_TRUE(r.owner);
  EXPECT_EQ(r.owner->path, zuv::testing::engineProgram());
  // The path is exactly our engine's, so the user id alone keeps this process from being
  // signalled.
  EXPECT_EQ(r.owner->userId, 65534u);
  EXPECT_TRUE(signalled.empty());
  EXPECT_TRUE(running(*holders.back()));
  EXPECT_FALSE(probeLocalPort(base, false, false).isFree());
}

TEST_F(EngineProbeFixture, TheStartUpSweepEndsOnlyEnginesOfOurs) {
  const int base = test::freePortRun(2, 22080);
  holders.push_back(test::PortHoldingProcess::python(base));
  holders.push_back(test::PortHoldingProcess::engine(zuv::testing::engineProgram(), {base + 1}));
  ASSERT_TRUE(holders[0] && holders[1]);
  const int enginePid = holders[1]->pid();
  PortConflictProbe probe(engineSetup());
  // Unlike a run, the sweep neither waits for the foreign holder nor picks other ports.
  const auto ended = test::driveWithFakeClock(clock, probe.endStaleEngines({base, base + 1}));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->action, "killed_stale_self");
  // Ready although the other program still holds base: the sweep's success covers the ports of the
  // engines it ended, not every port passed in.
  EXPECT_EQ(ended->outcome, Outcome::ready);
  ASSERT_TRUE(ended->owner);
  EXPECT_EQ(ended->owner->pid, enginePid);
  EXPECT_EQ(signalled, std::vector<int>{enginePid});
  EXPECT_TRUE(probeLocalPort(base + 1, false, false).isFree());
  EXPECT_TRUE(running(*holders[0]));  // the other program is the connect's to judge

  // Nothing of ours left: nothing to report.
  signalled.clear();
  PortConflictProbe again(engineSetup());
  // The foreign holder is still on base, yet the result is empty, because only engines of ours
  // count.
  EXPECT_FALSE(test::driveWithFakeClock(clock, again.endStaleEngines({base, base + 1})));
  EXPECT_TRUE(signalled.empty());
}

}  // namespace
}  // namespace kq
