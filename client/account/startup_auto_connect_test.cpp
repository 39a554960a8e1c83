// Start-up auto-connect under the fake clock with a real intent registry and claims: every end of
// an attempt as exactly one connection-session event, the claim as the only fence, the entry-pool
// bracket with its bounded busy checks, the egress recovery check and the auto-connect window.
#include "client/account/startup_auto_connect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/foundation/classify/request_ids.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/debug_console.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using Type = ConnectionSessionEventType;

// The id shows up in the host and in the stable node id: node("HK 1", 2) has host h2.example and
// is reported as hubrin_id:2.
ServerNode node(const std::string& name, int id) {
  return ServerNode("h" + std::to_string(id) + ".example", name, 443, "VLESS", json{{"hubrin_id", id}});
}

// Waits in fake time, so the task finishes only once a test advances the clock by the delay.
QCoro::Task<bool> after(Clock& clock, std::chrono::milliseconds delay, bool value) {
  co_await clock.sleep(delay);
  co_return value;
}

// An event cut down to type and reason, so that a whole attempt compares as one list; intents,
// times and durations are checked separately.
struct Seen {
  Type type;
  std::string reason;
  bool operator==(const Seen&) const = default;
};

// Lets a failed comparison print readable text, the type's name, a colon and the reason.
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << enumName(seen.type) << ":" << seen.reason;
}

// The members are public because the case table changes them through a reference to this base
// class, which protected access would not allow from a test body. The fields are the inputs of the
// parts and are read when a step runs, so a test may change them after the parts are built.
class StartupAutoConnectTest : public ::testing::Test {
 public:
  // Declared before the registry, which is built from it; in the same way the claims must come
  // before the first claim.
  test::FakeClock clock;
  ConnectIntentRegistry intents{clock};
  AutoConnectClaims claims;
  int claim = claims.claim();

  bool autoConnect = true;
  std::optional<std::string> lastNode = "HK 1";
  RouteMode route = RouteMode::global;
  std::function<QCoro::Task<bool>()> paused = [] { return answer(false); };
  // The two nodes named "HK 1" show which of them is picked, and "JP 1" in front keeps the right
  // answer from being simply the first entry.
  std::vector<ServerNode> nodes{node("JP 1", 1), node("HK 1", 2), node("HK 1", 3)};
  // Runs when the fetch's two seconds are over but before the list is returned; a hook that throws
  // makes the fetch fail.
  std::function<void()> duringFetch = [] {};
  std::function<QCoro::Task<bool>()> recovery = [] { return answer(true); };
  bool tunnelActive = false;
  std::function<void()> duringPreflight = [] {};
  std::function<QCoro::Task<bool>()> connectResult = [] { return answer(true); };

  std::vector<ConnectionSessionEvent> events;
  std::vector<std::string> calls;  // what reached the entry pool and the tunnel, in order

  static QCoro::Task<bool> answer(bool value) { co_return value; }

  // What a manual connect, a sign-out or a new check does.
  void releaseClaim() {
    // Releasing empties the optional it is given, so a copy is passed; the field keeps the number
    // and the attempt still runs under the released claim.
    std::optional<int> held = claim;
    claims.release(held);
  }

  StartupAutoConnectParts parts() {
    // Filled by position, so the order has to follow the members of StartupAutoConnectParts.
    return {
        [this] { return autoConnect; },
        [this] { return lastNode; },
        [this] { return route; },
        [] { return TunnelMode::tun; },
        [this] { return paused(); },
        [this]() -> QCoro::Task<std::vector<ServerNode>> {
          // These two seconds are the source of the durations the tests expect, for example 2000
          // ms for a connect that answers at once.
          co_await clock.sleep(2s);
          duringFetch();
          std::vector<ServerNode> list = nodes;  // g++ 12 would move the member out
          co_return list;
        },
        [this](std::vector<ServerNode>) { return recovery(); },
        [this] { return tunnelActive; },
        [] { return false; },
        [this](bool active) { calls.push_back(active ? "flag on" : "flag off"); },
        [this](bool skip) {
          // Noted before the hook runs, so a hook that throws still leaves its trace in the list.
          calls.push_back(skip ? "preflight skip" : "preflight");
          duringPreflight();
          return answer(true);
        },
        [this](ServerNode target, std::string intentId, RouteMode mode) {
          calls.push_back("connect " + target.stableNodeId() + " " + intentId + " " + std::string(enumName(mode)));
          return connectResult();
        },
        intents,
        [this](ConnectionSessionEvent event) { events.push_back(std::move(event)); },
        claims,
        clock,
    };
  }

  // The task starts running at the call and stops at the fetch's sleep. Advancing ten seconds
  // covers the fetch and the slowest connect used here, so afterwards the clock stands ten seconds
  // past the start of the attempt, wherever in between it ended.
  void runAttempt() {
    StartupAutoConnect autoConnectUnit(parts());
    auto task = autoConnectUnit.autoConnectOnLaunch(claim);
    clock.advance(10s);
    test::waitFor(std::move(task));
  }

  std::vector<Seen> seen() const {
    std::vector<Seen> out;
    for (const auto& e : events) out.push_back({e.type, e.reason});
    return out;
  }

  // True once the connect step was reached, whatever its result; a connect that fails or throws
  // counts too.
  bool connected() const {
    return std::any_of(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("connect ", 0) == 0; });
  }
};

TEST_F(StartupAutoConnectTest, EachEndOfAnAttemptIsOneEvent) {
  const std::vector<Seen> started{{Type::start, "startup_auto_connect"}};
  const auto failedWith = [&](const std::string& reason) {
    auto out = started;
    out.push_back({Type::failed, reason});
    return out;
  };
  struct Case {
    std::string name;
    std::function<void(StartupAutoConnectTest&)> setup;
    std::vector<Seen> events;
    bool connects;
  };
  // The first six cases stop before an intent is registered and so expect no event at all. The
  // later ones have a start event, followed by one end, or by none when a sign-out drained the
  // intent.
  const std::vector<Case> cases = {
      {"auto-connect off", [](auto& t) { t.autoConnect = false; }, {}, false},
      {"no last-used node", [](auto& t) { t.lastNode.reset(); }, {}, false},
      {"blank last-used node", [](auto& t) { t.lastNode = ""; }, {}, false},
      {"claim released before the start", [](auto& t) { t.releaseClaim(); }, {}, false},
      {"administrator pause in force", [](auto& t) { t.paused = [] { return answer(true); }; }, {}, false},
      {"administrator pause unknown",
       [](auto& t) { t.paused = []() -> QCoro::Task<bool> { throw UnimplementedError("not available"); }; }, {}, false},
      {"manual connect during the node fetch",
       [](auto& t) { t.duringFetch = [&t] { t.releaseClaim(); }; }, failedWith("startup_auto_connect_superseded"), false},
      {"node fetch fails",
       [](auto& t) { t.duringFetch = [] { throw UnimplementedError("not available"); }; },
       failedWith("startup_auto_connect_exception"), false},
      {"egress recovery unresolved", [](auto& t) { t.recovery = [] { return answer(false); }; },
       failedWith("startup_egress_recovery_blocked"), false},
      {"egress recovery fails",
       [](auto& t) { t.recovery = []() -> QCoro::Task<bool> { throw UnimplementedError("not available"); }; },
       failedWith("startup_auto_connect_exception"), false},
      {"last-used node gone", [](auto& t) { t.lastNode = "SG 1"; }, failedWith("startup_last_node_missing"), false},
      {"name differs in case only", [](auto& t) { t.lastNode = "hk 1"; }, failedWith("startup_last_node_missing"), false},
      {"already connected", [](auto& t) { t.tunnelActive = true; }, failedWith("startup_already_connected"), false},
      {"claim released during the preflight", [](auto& t) { t.duringPreflight = [&t] { t.releaseClaim(); }; },
       failedWith("startup_auto_connect_superseded"), false},
      {"connect fails", [](auto& t) { t.connectResult = [] { return answer(false); }; },
       failedWith("startup_auto_connect_failed"), true},
      {"connect throws",
       [](auto& t) { t.connectResult = []() -> QCoro::Task<bool> { throw std::runtime_error("core refused"); }; },
       failedWith("startup_auto_connect_exception"), true},
      {"connected", [](auto&) {}, {{Type::start, "startup_auto_connect"}, {Type::connected, "startup_auto_connect"}},
       true},
      {"sign-out drained the intent during the fetch", [](auto& t) { t.duringFetch = [&t] { t.intents.drain(); }; },
       started, false},
      {"sign-out drained the intent during the connect",
       [](auto& t) {
         // The connect itself reports success, yet no connected event may follow, because the
         // intent is no longer pending when the attempt looks for it.
         t.connectResult = [&t] {
           t.intents.drain();
           return answer(true);
         };
       },
       started, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartupAutoConnectTest& t = *this;
    // One fixture serves all cases, so each input that a case changes is put back before the next
    // setup runs.
    t.autoConnect = true;
    t.lastNode = "HK 1";
    t.paused = [] { return answer(false); };
    t.duringFetch = [] {};
    t.recovery = [] { return answer(true); };
    t.tunnelActive = false;
    t.duringPreflight = [] {};
    t.connectResult = [] { return answer(true); };
    t.events.clear();
    t.calls.clear();
    t.intents.drain();
    // A new claim for each case; a number released by an earlier case would stop this one at its
    // first check.
    t.claim = t.claims.claim();
    c.setup(t);

    runAttempt();
    EXPECT_EQ(seen(), c.events);
    EXPECT_EQ(connected(), c.connects);
    // With no events the loop body does not run, so front() is not called on an empty list.
    for (const auto& e : events) EXPECT_EQ(e.intent.id, events.front().intent.id);
    // The attempt leaves no pending intent behind, whatever its end.
    EXPECT_TRUE(intents.drain().pending.empty());
  }
}

TEST_F(StartupAutoConnectTest, ConnectsTheFirstNodeOfTheNameAndClaimsItsIntent) {
  // The timeline in seconds: manual-1 is registered at 0 and claimed at 5, the attempt starts at
  // 10, its fetch ends at 12 and it claims its intent then, and the clock stops at 20. The checks
  // below are differences between these points.
  const ConnectIntent before = intents.registerIntent("linux", "rule", "system_proxy", nullptr, "manual-1");
  clock.advance(5s);
  intents.claim(before.id);
  clock.advance(5s);

  runAttempt();
  ASSERT_EQ(seen(), (std::vector<Seen>{{Type::start, "startup_auto_connect"},
                                       {Type::ended, "replaced_by_startup_auto_connect"},
                                       {Type::connected, "startup_auto_connect"}}));
  const ConnectIntent& started = events[0].intent;
  EXPECT_EQ(started.platform, "linux");
  EXPECT_EQ(started.routeMode, "global");
  EXPECT_EQ(started.tunnelMode, "tun");
  // The event holds a copy of the intent from before the node was looked up, so a later update of
  // the registry does not show here.
  EXPECT_EQ(started.nodeId, "pending");
  EXPECT_EQ(events[0].durationMs, std::nullopt);

  EXPECT_EQ(events[1].intent.id, "manual-1");
  EXPECT_EQ(events[1].durationMs, 7000);  // since it was claimed: 5 s, then the 2 s fetch

  const ConnectIntent& claimed = events[2].intent;
  EXPECT_EQ(claimed.id, started.id);
  EXPECT_EQ(claimed.nodeId, "hubrin_id:2");
  EXPECT_EQ(claimed.protocol, "vless");
  // The attempt ran for ten seconds of clock time and claimed its intent two seconds in, which
  // leaves eight.
  EXPECT_EQ(claimed.claimedAt, clock.now() - 8s);
  ASSERT_TRUE(claimed.opId);
  EXPECT_TRUE(isLowerHex(*claimed.opId, 10)) << *claimed.opId;
  // Counted from the registration of this intent at 10 to its claim at 12, not from the start of
  // the test.
  EXPECT_EQ(events[2].durationMs, 2000);
  EXPECT_EQ(intents.active()->id, started.id);

  // The last entry is "flag off" although the connect succeeded, because the settling check asks
  // the fake tunnel, which still says inactive.
  EXPECT_EQ(calls, (std::vector<std::string>{"preflight", "flag on", "connect hubrin_id:2 " + started.id + " global",
                                             "flag off"}));
}

TEST_F(StartupAutoConnectTest, FailedEventCarriesTheNodeAndTheTimeSinceTheStart) {
  route = RouteMode::rule;
  // Two seconds of fetch and three of connect give the 5000 ms below. The event falls five seconds
  // into the ten that the run advances, hence five seconds before the clock's present time.
  connectResult = [this] { return after(clock, 3s, false); };
  runAttempt();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].intent.routeMode, "rule");
  // The failed event names the node because the intent is read again from the registry, after the
  // node was set.
  EXPECT_EQ(events[1].intent.nodeId, "hubrin_id:2");
  EXPECT_EQ(events[1].durationMs, 5000);
  EXPECT_EQ(events[1].at, clock.now() - 5s);
  // A failed attempt is withdrawn without having been claimed, so no intent becomes active.
  EXPECT_EQ(intents.active(), std::nullopt);
}

// Tests the bracket alone, without intents or claims: the guard is a plain bool that any step can
// flip, and the list shows which steps ran and in which order.
class EntryPreflightTest : public ::testing::Test {
 protected:
  test::FakeClock clock;
  std::vector<std::string> calls;
  bool guard = true;
  std::function<QCoro::Task<bool>()> busy = [] { return answer(false); };
  std::function<void()> duringPreflight = [] {};
  std::function<QCoro::Task<bool>()> connect = [] { return answer(true); };

  static QCoro::Task<bool> answer(bool value) { co_return value; }

  QCoro::Task<std::optional<bool>> run() {
    EntryPreflightSteps steps{
        [this](bool active) { calls.push_back(active ? "flag on" : "flag off"); },
        [this] { return busy(); },
        [this](bool skip) {
          calls.push_back(skip ? "preflight skip" : "preflight");
          duringPreflight();
          return answer(true);
        },
        [this] { return guard; },
        [this] {
          calls.push_back("connect");
          return connect();
        },
    };
    return runWithEntryPreflight(std::move(steps), clock);
  }
};

TEST_F(EntryPreflightTest, NotBusyRefreshesThePoolAndSettlesTheFlag) {
  // The closing "flag off" comes from the second busy check, which answers false here, and not
  // from the connect's result.
  EXPECT_EQ(test::waitFor(run()), true);
  EXPECT_EQ(calls, (std::vector<std::string>{"preflight", "flag on", "connect", "flag off"}));
}

TEST_F(EntryPreflightTest, ABusyCheckThatHangsOrFailsCountsAsBusy) {
  // Would answer false after ten seconds, so each "busy" outcome below can come only from the 500
  // ms bound.
  busy = [this] { return after(clock, 10s, false); };
  auto task = run();
  clock.advance(499ms);
  // One millisecond short of the bound nothing has run: the preflight needs the busy answer as its
  // argument.
  EXPECT_TRUE(calls.empty());
  clock.advance(1ms);  // the first check's bound
  // The connect answers at once, so the settling check starts at this same moment and has a bound
  // of its own.
  EXPECT_EQ(calls, (std::vector<std::string>{"preflight skip", "flag on", "connect"}));
  clock.advance(500ms);  // the settling check's bound
  EXPECT_EQ(test::waitFor(std::move(task)), true);
  EXPECT_EQ(calls, (std::vector<std::string>{"preflight skip", "flag on", "connect", "flag on"}));
  clock.advance(10s);  // the checks that outlived their bound end harmlessly

  calls.clear();
  // A check that throws needs no clock advance: the error ends it at once, with the same calls as
  // the time-out.
  busy = []() -> QCoro::Task<bool> { throw std::runtime_error("no answer"); };
  EXPECT_EQ(test::waitFor(run()), true);
  EXPECT_EQ(calls, (std::vector<std::string>{"preflight skip", "flag on", "connect", "flag on"}));
}

TEST_F(EntryPreflightTest, AGuardThatFailsBeforeTheConnectGivesNone) {
  guard = false;
  EXPECT_EQ(test::waitFor(run()), std::nullopt);
  // The busy check comes before the first question to the guard, but it leaves no entry in the
  // list.
  EXPECT_TRUE(calls.empty());

  guard = true;
  duringPreflight = [this] { guard = false; };
  EXPECT_EQ(test::waitFor(run()), std::nullopt);
  // The claim is lost inside the preflight, so the flag is not raised and there is nothing to
  // settle.
  EXPECT_EQ(calls, std::vector<std::string>{"preflight"});
}

TEST_F(EntryPreflightTest, SettlesAfterAThrowingConnectAndRethrows) {
  connect = [this]() -> QCoro::Task<bool> {
    co_await clock.sleep(1s);
    throw std::runtime_error("core refused");
    co_return false;
  };
  auto task = run();
  clock.advance(1s);
  EXPECT_THROW(test::waitFor(std::move(task)), std::runtime_error);
  // "flag off" is in the list although the call threw: the flag is settled before the error goes
  // on to the caller.
  EXPECT_EQ(calls, (std::vector<std::string>{"preflight", "flag on", "connect", "flag off"}));

  // The claim lost during the connect: the flag is left to whoever took over.
  calls.clear();
  connect = [this] {
    guard = false;
    return answer(false);
  };
  // The result is false and not none, since none is kept for a guard that failed before the
  // connect.
  EXPECT_EQ(test::waitFor(run()), false);
  EXPECT_EQ(calls, (std::vector<std::string>{"preflight", "flag on", "connect"}));
}

TEST_F(EntryPreflightTest, APreflightErrorDoesNotStopTheConnect) {
  // Throws from the call itself, before there is a task to await; the bracket's try covers the
  // call as well as the wait.
  duringPreflight = [] { throw std::runtime_error("pool refresh failed"); };
  EXPECT_EQ(test::waitFor(run()), true);
  EXPECT_EQ(calls, (std::vector<std::string>{"preflight", "flag on", "connect", "flag off"}));
}

TEST(AutoConnectClaimsTest, AStaleReleaseLeavesTheNewerClaimActive) {
  AutoConnectClaims claims;
  std::optional<int> none;
  claims.release(none);  // nothing held: nothing happens

  std::optional<int> first = claims.claim();
  // A newer claim takes over without a release of the older one, which simply stops being active.
  std::optional<int> second = claims.claim();
  EXPECT_FALSE(claims.isActive(*first));
  EXPECT_TRUE(claims.isActive(*second));

  // Copied because the release empties the optional, and the number is needed again for the checks
  // further down.
  const int stale = *first;
  claims.release(first);
  EXPECT_EQ(first, std::nullopt);
  EXPECT_TRUE(claims.isActive(*second));

  const int released = *second;
  claims.release(second);
  EXPECT_EQ(second, std::nullopt);
  EXPECT_FALSE(claims.isActive(released));
  EXPECT_FALSE(claims.isActive(stale));

  const int third = claims.claim();
  // Numbers keep growing after a release, so a holder of an old number cannot find it active
  // again.
  EXPECT_GT(third, released);
  EXPECT_TRUE(claims.isActive(third));
}

TEST_F(StartupAutoConnectTest, EgressRecoveryCheckNeverFailsAndRedactsItsError) {
  StartupAutoConnect unit(parts());
  test::DebugConsole console;
  const auto check = [&] {
    auto task = unit.checkEgressRecovery();
    clock.advance(2s);
    test::waitFor(std::move(task));
  };

  // With the default answers the recovery is resolved, and that outcome writes nothing to the
  // console.
  check();
  EXPECT_TRUE(console.lines().empty());

  recovery = [] { return answer(false); };
  check();
  EXPECT_EQ(console.lines(), std::vector<std::string>{
                                 "[AuthGate] Desktop transactional egress recovery is blocked; connection actions "
                                 "remain fail-closed"});

  console.clear();
  // The message carries a made-up host and token. The checks below want the line's fixed beginning
  // kept and both of these gone from the rest.
  duringFetch = [] { throw std::runtime_error("fetch https://sub.example/s?token=k3y failed"); };
  check();
  ASSERT_EQ(console.lines().size(), 1u);
  EXPECT_EQ(console.lines()[0].rfind("[AuthGate] Desktop transactional egress recovery failed closed: ", 0), 0u);
  EXPECT_EQ(console.lines()[0].find("sub.example"), std::string::npos) << console.lines()[0];
  EXPECT_EQ(console.lines()[0].find("k3y"), std::string::npos) << console.lines()[0];
}

TEST_F(StartupAutoConnectTest, WindowClosesAfterThreeMinutesUnlessClosedFirst) {
  StartupAutoConnect unit(parts());
  int elapsed = 0;
  EXPECT_FALSE(unit.autoConnectWindowOpen());

  unit.openAutoConnectWindow([&] { ++elapsed; });
  clock.advance(120s);
  EXPECT_TRUE(unit.autoConnectWindowOpen());  // a late acceptance at 2 minutes may still connect
  // Brings the total to exactly 180 seconds, the length of the window, so the timer fires on this
  // step.
  clock.advance(60s);
  EXPECT_FALSE(unit.autoConnectWindowOpen());
  EXPECT_EQ(elapsed, 1);
  clock.advance(60s);  // at 4 minutes it stays closed
  EXPECT_FALSE(unit.autoConnectWindowOpen());

  unit.openAutoConnectWindow([&] { ++elapsed; });
  clock.advance(100s);
  unit.openAutoConnectWindow([&] { ++elapsed; });  // restarts
  // The replaced timer would have fired 80 seconds after the restart; that the window is still
  // open at 100 shows it was cancelled.
  clock.advance(100s);
  EXPECT_TRUE(unit.autoConnectWindowOpen());
  unit.closeAutoConnectWindow();
  EXPECT_FALSE(unit.autoConnectWindowOpen());
  // Well past the 180 seconds of the restarted window. The count stays at 1, so neither the
  // replaced callback nor the one cancelled by closing has run.
  clock.advance(200s);
  EXPECT_EQ(elapsed, 1);
}

}  // namespace
}  // namespace kq
