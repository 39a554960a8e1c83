// The in-place node switches of a running session over the scripted core: the transactional
// egress switch with its intent ledger and the TUN bypass steps it shares with the fast TUN swap,
// the fast swap's capability, epoch and rollback cases, and the lane split switch's preconditions.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <iostream>
#include <memory>

#include "client/connection/connect_stage_parts.h"
#include "client/connection/testing/mird_core_fixture.h"
#include "client/core/testing/fake_egress_hooks.h"
#include "client/foundation/async/worker.h"
#include "client/system_route/egress/egress_contract.h"

namespace kq {
namespace {

using test::FakeEgressHooks;
using test::MirdCoreFixture;

// Port, protocol and last argument are fixed, so nodes built here differ only in server, name and
// settings. The checks can then tell them apart by name or by address.
ServerNode tovaque(const std::string& server, const std::string& name, json settings = json::object()) {
  return ServerNode(server, name, 443, "tovaque", std::move(settings), "5d9a1c2e-3b4f-4e6a-8c7d-2f1e0a9b8c7d");
}

// Node A is what start() runs by default and node B is the usual target. Both are literal
// addresses, so a TUN switch to B works with nothing entered in `resolved`, unlike a host name.
const ServerNode kNodeA = tovaque("198.51.100.1", "A");
const ServerNode kNodeB = tovaque("198.51.100.2", "B");

// What a switch answered, in one comparable line.
std::string describe(const std::optional<NodeSwitchOutcome>& outcome) {
  // An empty answer means the in-place path declined and changed nothing it reports; the refusal
  // lines logged in these tests then name a full restart.
  if (!outcome) return "none";
  // The flags are tested in this order, so connected wins over retained and retained over
  // indeterminate. "neither" is a real expected result: the data-plane-unavailable case sets none
  // of the three.
  std::string text = outcome->targetConnected ? "connected" : outcome->previousRetained ? "retained"
                                                          : outcome->switchIndeterminate ? "indeterminate"
                                                                                         : "neither";
  // The suffix shows whether the outcome carries a switch status. A core that answers "failed"
  // gives "retained+failed", while an intent the journal refuses gives plain "retained".
  if (outcome->switchOutcome) text += "+" + std::string(enumName(outcome->switchOutcome->status));
  return text;
}

// Tests call start(), script the fakes, then run one of the switch helpers and compare what the
// hooks recorded. The recorders and result queues belong to the fixture and outlive each start(),
// so a test that starts several times has to clear the ones it compares.
class InPlaceSwitchTest : public MirdCoreFixture {
 protected:
  // Sets a session up as already running by writing its fields, without going through a connect.
  // It may be called repeatedly in one test: each call replaces the manager and the egress fake,
  // so anything scripted on `egress` or written to `mird` must come after it.
  MirdCore& start(TunnelMode mode = TunnelMode::systemProxy, ServerNode running = kNodeA) {
    storedMode = mode;
    parts->settings = [] { return ConnectSettingsSnapshot{}; };
    // Reads the fixture member at call time, so a case can flip it after start().
    parts->subscriptionsLoaded = [this] { return subscriptionsLoaded; };
    parts->chainExitIsHostOwned = [] { return false; };
    parts->buildProxyConfig = [](ProxyConfigInputs) -> QCoro::Task<std::string> { co_return std::string("{}"); };
    moreHooks = [this](MirdCoreHooks& hooks) {
      hooks.connectStages = parts;
      hooks.egressIdentity.accountScopeDigest = [] { return std::optional<std::string>("acct-digest"); };
      // This hook and currentAirportId read the same member on each call. Changing it after
      // start() therefore makes the manager see another scope than the one it was initialised
      // under.
      hooks.egressIdentity.airportId = [this] { return airport; };
      hooks.egressIdentity.deviceId = []() -> QCoro::Task<std::string> { co_return std::string("device-1"); };
      hooks.currentAirportId = [this] { return airport; };
      hooks.loginGeneration = [] { return std::optional<std::int64_t>(7); };
      // A returned node marks the server as a pool member. The switch is expected to decline in
      // that case, not to move to the redirected address.
      hooks.entryPoolRedirect = [this](ServerNode node) -> QCoro::Task<std::optional<ServerNode>> {
        if (poolMembers.count(node.server())) co_return tovaque("192.0.2.50", "pool");
        co_return std::nullopt;
      };
      // Indexing the map yields an empty list for a host that was never entered, which is how the
      // unresolved-target case comes about.
      hooks.appResolve = [this](std::string host) -> QCoro::Task<std::vector<std::string>> { co_return resolved[host]; };
      // The list is recorded first, then the callback runs, and only then is the result taken. A
      // test can thus change state while the update is still in flight, as the epoch case of the
      // fast swap does.
      hooks.updateTunBypass = [this](std::vector<std::string> list) -> QCoro::Task<std::int64_t> {
        bypassUpdates.push_back(list);
        if (onBypassUpdate) onBypassUpdate();
        std::int64_t result = 0;
        // One queued result is used up per call and an empty queue answers 0. {0, -1} therefore
        // confirms the widening and fails the restore that follows.
        if (!bypassResults.empty()) {
          result = bypassResults.front();
          bypassResults.pop_front();
        }
        co_return result;
      };
      // Keeps each swap document parsed, in call order, so that a rollback appears as a second
      // entry. Results are queued as for the bypass updates.
      hooks.swapOutbound = [this](const std::string& text) -> std::int64_t {
        swaps.push_back(json::parse(text));
        std::int64_t result = 0;
        if (!swapResults.empty()) {
          result = swapResults.front();
          swapResults.pop_front();
        }
        return result;
      };
      hooks.recordLaneDiagnostic = [this](const std::string& reason, const json&) { diagnostics.push_back(reason); };
      // Runs last, so a test's own hooks replace the defaults set above.
      if (extraHooks) extraHooks(hooks);
    };
    // Has to finish before the files are deleted and the manager is replaced below. On the first
    // start there is no manager yet and it returns at once.
    bridgeSettled();  // the previous manager's last log bridge pass
    // Every start is a fresh installation: no ledger, no core record.
    for (const auto& entry : std::filesystem::directory_iterator(appData.path())) std::filesystem::remove_all(entry);
    // `make` returns a reference, so this pointer does not own the manager and is pointed at the
    // new one on each start.
    mird = &make("scripted");
    // The capability document is in place before the core is initialised two lines below.
    script<void (*)(const char*)>("fake_script_capabilities")(capabilityDocument.c_str());
    // A new fake bound to this manager's library. The call counts the tests read are those of the
    // current start, which is why a case can expect 0 switches after an earlier case made one.
    egress = std::make_unique<FakeEgressHooks>(*mird->core().libraryPath());
    EXPECT_TRUE(test::waitFor(mird->ensureInitialized()));
    // Opens the recovery gate by hand. The fast swap declines while it is not complete.
    mird->egressRecovery().markComplete();
    mird->session.isRunning = true;
    mird->session.activeMode = mode;
    mird->session.activeNode = running;
    mird->session.effectiveNode = running;
    mird->session.connectionSessionId = "sess-1";
    if (mode == TunnelMode::tun) {
      mird->session.nativeTunActive = true;
      mird->bypass.beginSession({"1.1.1.1", running.server()}, {running.server()}, {"1.1.1.1"});
    }
    return *mird;
  }

  // Passes the session's current mode, so the same helper drives the system proxy and the TUN
  // variant. The defaults describe an accepted switch that keeps the running session id.
  std::optional<NodeSwitchOutcome> transactional(ServerNode node, std::optional<std::string> sessionId = "sess-1",
                                                 bool accepted = true, std::string attemptId = "plomtar-op-1") {
    return test::waitFor(mird->tryTransactionalSwitch(std::move(node), accepted, std::move(sessionId),
                                                      std::move(attemptId), mird->session.activeMode));
  }
  // The epoch is read once, as an argument. If it moves while the swap is under way, the swap
  // holds an outdated value and must notice.
  bool fastSwap(ServerNode node, std::optional<std::string> sessionId = "sess-2") {
    return test::waitFor(mird->tryFastTunSwap(std::move(node), mird->fences().connectEpoch, std::move(sessionId)));
  }
  // Reads the intents back through the journal of the manager's own contract. As start() empties
  // the data directory, the list holds only what the current start left behind.
  std::vector<EgressIntent> ledger() {
    auto recovery = test::waitFor(mird->transactionalEgressContract());
    return test::waitFor(recovery->journal().read());
  }
  int calls(const char* entryPoint) const { return egress->calls(entryPoint); }

  // The log bridge's pass of the core's initialisation runs on a worker of its own.
  void bridgeSettled() {
    // Waits for both conditions, since the pass being over does not by itself show that its worker
    // has ended.
    if (mird) test::waitUntil([this] { return !mird->logBridgePassInFlight() && workersInFlight() == 0; });
  }
  void TearDown() override {
    // The captured log is printed only for a failed test, which is where it helps to see why a
    // switch was refused.
    if (HasFailure()) {
      for (const auto& line : lines) std::cerr << line << "\n";
    }
    MirdCoreFixture::TearDown();
    bridgeSettled();
  }

  // The same object is handed to each manager, and start() sets the callbacks it needs again.
  std::shared_ptr<ConnectStageParts> parts = std::make_shared<ConnectStageParts>();
  std::string capabilityDocument = "{}";
  std::unique_ptr<FakeEgressHooks> egress;
  MirdCore* mird = nullptr;
  bool subscriptionsLoaded = true;
  std::string airport = "AIRPORT_0000000000C1";
  std::set<std::string> poolMembers;
  std::map<std::string, std::vector<std::string>> resolved;
  std::vector<std::vector<std::string>> bypassUpdates;
  // Empty means each update is answered with 0, the confirmed result.
  std::deque<std::int64_t> bypassResults;
  // Called on each bypass update, the restoring one included, so a test resets it once its case is
  // over.
  std::function<void()> onBypassUpdate;
  std::vector<json> swaps;
  std::deque<std::int64_t> swapResults;
  std::vector<std::string> diagnostics;
  std::function<void(MirdCoreHooks&)> extraHooks;  // set before start()
};

// --- transactional switch ---

TEST_F(InPlaceSwitchTest, TransactionalSwitchOutcomesAndTheirLedger) {
  // Each row gets a fresh start(), then its arrangement, then exactly one switch, so no row
  // inherits a ledger or a session from the one before.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    ServerNode node;
    std::optional<std::string> sessionId;
    bool accepted;
    std::string attemptId;
    std::string outcome;
    // Zero does not imply a refusal. When the arm step already answers already_committed, no
    // switch request is sent, yet the session moves to B and the ledger reads committed.
    int switches;                                // switch requests the core saw
    std::optional<std::string> ledgerPhase;      // the one intent left, none: no intent
    std::string activeNode;                      // the session's node afterwards
    std::string sessionIdAfter;
    // Turns false exactly in the rows that leave a committed intent. Rows with an armed intent or
    // none keep it true.
    bool recoveryComplete;                       // the gate's flag afterwards
  };
  // The ledger follows from how certain the result is. A commit leaves a committed intent and
  // moves the session to the target and its id. A definite superseded or failed answer removes the
  // intent and keeps A with sess-1. An unavailable data plane or a mismatched generation settles
  // nothing, so the intent stays armed while the session still names A.
  const std::vector<Case> cases = {
      {"gate refused", [] {}, kNodeB, "sess-2", false, "plomtar-op-1", "none", 0, std::nullopt, "A", "sess-1", true},
      {"exact no-op", [] {}, kNodeA, "sess-1", true, "plomtar-op-1", "connected", 0, std::nullopt, "A", "sess-1", true},
      {"same node, new session", [] {}, kNodeA, "sess-2", true, "plomtar-op-1", "connected+committed", 1, "committed",
       "A", "sess-2", false},
      {"committed", [] {}, kNodeB, "sess-2", true, "plomtar-op-1", "connected+committed", 1, "committed", "B", "sess-2",
       false},
      {"committed, not persisted", [this] { egress->script("*", "", "committed_but_not_persisted"); }, kNodeB, "sess-2",
       true, "plomtar-op-1", "connected+committedButNotPersisted", 1, "committed", "B", "sess-2", false},
      {"already committed at arm", [this] { egress->script("*", "already_committed", ""); }, kNodeB, "sess-2", true,
       "plomtar-op-1", "connected+committed", 0, "committed", "B", "sess-2", false},
      {"superseded", [this] { egress->script("*", "", "superseded"); }, kNodeB, "sess-2", true, "plomtar-op-1",
       "retained+superseded", 1, std::nullopt, "A", "sess-1", true},
      {"failed", [this] { egress->script("*", "", "failed"); }, kNodeB, "sess-2", true, "plomtar-op-1",
       "retained+failed", 1, std::nullopt, "A", "sess-1", true},
      {"data plane unavailable", [this] { egress->script("*", "", "data_plane_unavailable"); }, kNodeB, "sess-2", true,
       "plomtar-op-1", "neither+dataPlaneUnavailable", 1, "armed", "A", "sess-1", true},
      {"generation mismatch", [this] { egress->script("*", "", "", 1); }, kNodeB, "sess-2", true, "plomtar-op-1",
       "indeterminate", 1, "armed", "A", "sess-1", true},
      {"journal refuses the intent", [] {}, kNodeB, "sess-2", true, "not an operation id!", "retained", 0, std::nullopt,
       "A", "sess-1", true},
      {"entry-pool origin", [] {}, tovaque("198.51.100.2", "B", {{"entry_pool_origin_host", "pool.example"}}), "sess-2",
       true, "plomtar-op-1", "none", 0, std::nullopt, "A", "sess-1", true},
      {"entry-pool endpoint", [this] { poolMembers = {"198.51.100.2"}; }, kNodeB, "sess-2", true, "plomtar-op-1", "none",
       0, std::nullopt, "A", "sess-1", true},
      {"another scope than configured", [this] { airport = "AIRPORT_00000000000C2"; }, kNodeB, "sess-2", true,
       "plomtar-op-1", "none", 0, std::nullopt, "A", "sess-1", true},
      {"no proven preflight", [] {}, ServerNode("198.51.100.2", "B", 443, "vless", json::object(), "u"), "sess-2", true,
       "plomtar-op-1", "none", 0, std::nullopt, "A", "sess-1", true},
      {"subscriptions not loaded", [this] { subscriptionsLoaded = false; }, kNodeB, "sess-2", true, "plomtar-op-1",
       "none", 0, std::nullopt, "A", "sess-1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The arrangements change fixture members that survive start(). The airport must be back
    // before start(), because the new manager initialises under it.
    poolMembers.clear();
    airport = "AIRPORT_0000000000C1";
    subscriptionsLoaded = true;
    start();
    // Has to follow start(), which creates the egress fake that is scripted here and initialises
    // the scope that one row then changes.
    c.arrange();
    // Taken after start() so that identity requests made during initialisation do not count
    // against the switch.
    const int identitiesBefore = calls(kEgressIdentityEntryPoint);
    const auto outcome = transactional(c.node, c.sessionId, c.accepted, c.attemptId);
    EXPECT_EQ(describe(outcome), c.outcome);
    EXPECT_EQ(calls(kEgressSwitchEntryPoint), c.switches);
    // These rows must be settled by the host alone, without an identity or arm request. The exact
    // no-op needs naming because it answers "connected": target and session id both equal the
    // running ones, while the same node with sess-2 does go to the core.
    if (c.outcome == "none" || c.name == std::string("exact no-op")) {
      EXPECT_EQ(calls(kEgressIdentityEntryPoint), identitiesBefore) << "the core was asked";
      EXPECT_EQ(calls(kEgressArmEntryPoint), 0);
    }
    const std::vector<EgressIntent> intents = ledger();
    if (c.ledgerPhase) {
      // Stops the test here when the count is wrong, since the next lines index the first intent.
      ASSERT_EQ(intents.size(), 1u);
      EXPECT_EQ(enumWire(intents[0].phase), *c.ledgerPhase);
      // The attempt id becomes the ledger's operation id, which is why a malformed one already
      // fails at the journal, before any switch request.
      EXPECT_EQ(intents[0].operationId, c.attemptId);
    } else {
      EXPECT_TRUE(intents.empty());
    }
    EXPECT_EQ(mird->session.activeNode->name(), c.activeNode);
    EXPECT_EQ(mird->session.connectionSessionId, c.sessionIdAfter);
    EXPECT_EQ(mird->egressRecovery().complete(), c.recoveryComplete);
  }
}

TEST_F(InPlaceSwitchTest, TransactionalSwitchSendsTheNewSessionIdAndLogsItsRefusals) {
  start();
  // The target is the running node, so the new session id alone is enough to make a request go
  // out.
  ASSERT_EQ(describe(transactional(kNodeA, "sess-2")), "connected+committed");
  const json request = json::parse(egress->lastRequest(kEgressSwitchEntryPoint));
  EXPECT_EQ(request["connection_session_id"], "sess-2");
  // The request carries the target's outbound in the same form the manager builds for a primary
  // node.
  EXPECT_EQ(request["outbound"], MirdCore::primaryOutboundFor(kNodeA));

  // A core that takes no session ids gets none.
  start();
  // Must come after start(), which replaces the fake. The switch still commits; only the id is
  // left out of the request.
  egress->connectionSession(0);
  ASSERT_EQ(describe(transactional(kNodeB, "sess-3", true, "plomtar-op-2")), "connected+committed");
  EXPECT_FALSE(json::parse(egress->lastRequest(kEgressSwitchEntryPoint)).contains("connection_session_id"));

  start();
  EXPECT_EQ(describe(transactional(tovaque("198.51.100.2", "B", {{"entry_pool_origin_host", "pool.example"}}))), "none");
  // The log is not cleared between the starts of this test, so the count covers all of them and
  // shows that the line appears once.
  EXPECT_EQ(logged("[MirdCore] transactional in-place switch refused: entry-pool member is not durably pinned; using "
                   "full restart"),
            1u);
  start();
  EXPECT_EQ(describe(transactional(kNodeB, "sess-2", true, "not an operation id!")), "retained");
  // The expected text ends at "cause=", leaving the cause itself unchecked.
  EXPECT_EQ(logged("[MirdCore] Transactional egress host replay failed: transactional_egress_host_replay_failed; cause="),
            1u);
}

// --- the TUN steps inside the transactional switch ---

TEST_F(InPlaceSwitchTest, TransactionalTunSwitchWidensAndRestoresTheBypass) {
  // The new endpoint is added to the bypass before the core is asked to switch. A switch that does
  // not commit must take it out again with a second update.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    ServerNode node;
    std::string outcome;
    // An empty list means the target was already bypassed, or that the switch stopped before
    // touching the routes.
    std::vector<std::vector<std::string>> updates;  // the bypass lists sent, in order
    // Reflects the last confirmed update, not the last one sent. After a refused widening it is
    // still the old list.
    std::vector<std::string> appliedAfter;
    int confirmedUpdates;  // each moves the start counter on, so an older reconcile gives up
    std::string attemptId;
    // Null where no log line is checked.
    const char* line;
  };
  const std::vector<std::string> before{"1.1.1.1", "198.51.100.1"};
  // The old endpoint stays in the list next to the new one, so whichever node ends up in use is
  // bypassed while the switch is undecided.
  const std::vector<std::string> widened{"1.1.1.1", "198.51.100.1", "198.51.100.2"};
  // A refused widening sends no restore and confirms nothing, be the result -2 or 5; only the
  // logged may_have_mutated differs. A superseded switch sends the widened list and then the old
  // one, both confirmed, so the counter moves by 2.
  const std::vector<Case> cases = {
      {"committed", [] {}, kNodeB, "connected+committed", {widened}, widened, 1, "plomtar-op-1",
       "[MirdCore] TUN in-place switch prepared host bypass routes (additions=1, total=3)"},
      {"refused with -2", [this] { bypassResults = {-2}; }, kNodeB, "retained", {widened}, before, 0, "plomtar-op-1",
       "[MirdCore] TUN in-place bypass apply returned -2 (may_have_mutated=false)"},
      {"refused with 5", [this] { bypassResults = {5}; }, kNodeB, "retained", {widened}, before, 0, "plomtar-op-1",
       "[MirdCore] TUN in-place bypass apply returned 5 (may_have_mutated=true)"},
      {"superseded", [this] { egress->script("*", "", "superseded"); }, kNodeB, "retained+superseded", {widened, before},
       before, 2, "plomtar-op-1", "[MirdCore] TUN in-place bypass restored after transactional-switch-not-committed (removed=1, total=2)"},
      {"superseded, restore unconfirmed",
       [this] {
         egress->script("*", "", "superseded");
         // The 0 confirms the widening and the -1 meets the restore. The applied list therefore
         // stays widened, the counter moves by 1 instead of 2, and the outcome loses its
         // superseded status.
         bypassResults = {0, -1};
       },
       kNodeB, "retained", {widened, before}, widened, 1, "plomtar-op-1",
       "[MirdCore] TUN in-place bypass restore (transactional-switch-not-committed) could not be confirmed; the data "
       "plane is no longer trusted"},
      {"journal refuses", [] {}, kNodeB, "retained", {widened, before}, before, 2, "not an operation id!",
       "[MirdCore] TUN in-place bypass restored after transactional-switch-journal-failed"},
      {"target already bypassed", [] {}, tovaque("1.1.1.1", "B"), "connected+committed", {}, before, 0, "plomtar-op-1",
       nullptr},
      {"target unresolved", [] {}, tovaque("node-b.example", "B"), "none", {}, before, 0, "plomtar-op-1",
       "[MirdCore] TUN in-place switch refused: target endpoint could not be resolved without releasing the current "
       "tunnel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bypassResults.clear();
    bypassUpdates.clear();
    // Each row expects its line exactly once, so lines from earlier rows must not be counted.
    lines.clear();
    start(TunnelMode::tun);
    c.arrange();
    // start() may already have moved the counter, so only the difference from here is compared.
    const std::int64_t starts = mird->tunStartCount();
    EXPECT_EQ(describe(transactional(c.node, "sess-2", true, c.attemptId)), c.outcome);
    EXPECT_EQ(bypassUpdates, c.updates);
    // Guards the dereferences below, which need a list to be present.
    ASSERT_TRUE(mird->bypass.bypassList());
    EXPECT_EQ(std::vector<std::string>(mird->bypass.bypassList()->begin(), mird->bypass.bypassList()->end()),
              c.appliedAfter);
    EXPECT_EQ(mird->tunStartCount() - starts, c.confirmedUpdates);
    if (c.line) {
      EXPECT_EQ(logged(c.line), 1u) << c.line;
    }
  }
}

// The host name is resolved once for the switch, and that one address must then appear in the
// ledger, in both session nodes and in the bypass. If they differed, a later step could rely on an
// address the tunnel does not dial.
TEST_F(InPlaceSwitchTest, TransactionalTunCommitRecordsTheDialAddressAndTheNodeAddresses) {
  resolved["node-b.example"] = {"203.0.113.9"};
  start(TunnelMode::tun);
  const ServerNode hostNode = tovaque("node-b.example", "B");
  ASSERT_EQ(describe(transactional(hostNode, "sess-2")), "connected+committed");
  const std::vector<EgressIntent> intents = ledger();
  ASSERT_EQ(intents.size(), 1u);
  // The ledger keeps the resolved address, not node-b.example.
  EXPECT_EQ(intents[0].dialAddress, "203.0.113.9");
  // The session now runs on the pinned node; its address stays bypassed for the session.
  EXPECT_EQ(mird->session.activeNode->server(), "203.0.113.9");
  EXPECT_EQ(mird->session.effectiveNode->server(), "203.0.113.9");
  EXPECT_TRUE(mird->bypass.bypassNodeAddresses().count("203.0.113.9"));
  EXPECT_TRUE(mird->tun.tunMemoryTimer.active()) << "the TUN memory watchdog was not restarted";
  EXPECT_EQ(mird->session.lastErrorMessage, std::nullopt);
}

// --- fast TUN swap ---

TEST_F(InPlaceSwitchTest, FastTunSwapIsNotTriedWithoutItsPreconditions) {
  // The starting session is one on which a fast swap does succeed, as the next test shows. Each
  // row breaks a single condition, so the refusal can be put down to it.
  struct Case {
    const char* name;
    // Must follow start(), since start() itself sets the mode, the session id and the recovery
    // flag that some rows break.
    std::function<void()> arrange;  // after start
    ServerNode node;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"no rule-preserving swap",
       [this] {
         // All the flags are true here and the swap is still refused, so the flags by themselves
         // do not qualify a core. Replacing the document after initialisation works because the
         // swap is expected to go by the current one.
         script<void (*)(const char*)>("fake_script_capabilities")(
             R"({"rule_preserving_outbound_swap":{"schema_version":2,"preserves_routing":true,"preserves_existing_flows":true,"connection_session_id":true}})");
       },
       kNodeB, nullptr},
      {"no session id", [this] { mird->session.connectionSessionId.reset(); }, kNodeB, nullptr},
      {"chained exit", [this] { mird->session.chainExitActive = true; }, kNodeB, nullptr},
      {"system proxy session", [this] { mird->session.activeMode = TunnelMode::systemProxy; }, kNodeB, nullptr},
      {"recovery not complete", [this] { mird->egressRecovery().clear(); }, kNodeB, nullptr},
      {"data plane problem",
       [this] { runtimeStatus(R"({"tun_data_plane":{"schema_version":2,"state":"failed","error":"tun gone"}})"); },
       kNodeB, nullptr},
      {"entry-pool member", [] {}, tovaque("198.51.100.2", "B", {{"entry_pool_origin_host", "pool.example"}}),
       "[MirdCore] fast TUN swap refused: entry-pool member is not durably pinned; using full restart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bypassUpdates.clear();
    swaps.clear();
    lines.clear();
    start(TunnelMode::tun);
    c.arrange();
    EXPECT_FALSE(fastSwap(c.node));
    // The refusal has to come before any outside change: neither the bypass nor the outbound may
    // have been touched.
    EXPECT_TRUE(bypassUpdates.empty());
    EXPECT_TRUE(swaps.empty());
    EXPECT_EQ(mird->session.activeNode->name(), "A");
    if (c.line) {
      EXPECT_EQ(logged(c.line), 1u);
    }
  }
}

// Runs a commit, a refused swap and an overtaken swap in turn, each on a fresh session running
// node A.
TEST_F(InPlaceSwitchTest, FastTunSwapCommitsOrRollsBack) {
  start(TunnelMode::tun);
  ASSERT_TRUE(fastSwap(kNodeB));
  ASSERT_EQ(swaps.size(), 1u);
  // The new session id travels inside the swap document, and the session takes it over once the
  // core has accepted.
  EXPECT_EQ(swaps[0]["connection_session_id"], "sess-2");
  EXPECT_EQ(swaps[0]["s"]["address"], "198.51.100.2");
  EXPECT_EQ(mird->session.activeNode->name(), "B");
  EXPECT_EQ(mird->session.effectiveNode->name(), "B");
  EXPECT_EQ(mird->session.connectionSessionId, "sess-2");
  EXPECT_TRUE(mird->bypass.bypassNodeAddresses().count("198.51.100.2"));
  EXPECT_EQ(logged("[MirdCore] fast TUN swap committed; adapter/routes/rules preserved"), 1u);
  EXPECT_TRUE(mird->tun.tunMemoryTimer.active());

  // Refused: the previous outbound goes back with the previous session id; the widened bypass
  // stays for the full restart.
  swaps.clear();
  start(TunnelMode::tun);
  // Only the first swap is refused. The queue is then empty, so the rollback that follows is
  // answered with 0.
  swapResults = {3};
  EXPECT_FALSE(fastSwap(kNodeB));
  // The first entry is the attempt with B and the second the rollback to A.
  ASSERT_EQ(swaps.size(), 2u);
  EXPECT_EQ(swaps[1]["s"]["address"], "198.51.100.1");
  EXPECT_EQ(swaps[1]["connection_session_id"], "sess-1");
  EXPECT_EQ(mird->session.activeNode->name(), "A");
  EXPECT_EQ(mird->session.connectionSessionId, "sess-1");
  EXPECT_TRUE(mird->bypass.bypassList()->count("198.51.100.2"));
  EXPECT_EQ(logged("[MirdCore] fast TUN swap not confirmed; using owned full restart"), 1u);

  // A newer connect while the bypass is widened: the bypass goes back, the core's outbound stays.
  swaps.clear();
  bypassUpdates.clear();
  start(TunnelMode::tun);
  // Stands in for a newer connect. The swap was started with the epoch as it was before, so from
  // the first bypass update on its value is outdated.
  onBypassUpdate = [this] { ++mird->fences().connectEpoch; };
  EXPECT_FALSE(fastSwap(kNodeB));
  onBypassUpdate = nullptr;
  EXPECT_TRUE(swaps.empty());
  // One update widens the bypass and one restores it; with no swap sent, there is no outbound to
  // roll back.
  ASSERT_EQ(bypassUpdates.size(), 2u);
  EXPECT_EQ(bypassUpdates[1], (std::vector<std::string>{"1.1.1.1", "198.51.100.1"}));
  EXPECT_EQ(logged("[MirdCore] TUN in-place bypass restored after fast-swap-epoch-changed"), 1u);
}

TEST_F(InPlaceSwitchTest, FastTunSwapToAnAlreadyBypassedAddressSendsNoBypassUpdate) {
  start(TunnelMode::tun);
  EXPECT_TRUE(fastSwap(tovaque("1.1.1.1", "B")));
  EXPECT_TRUE(bypassUpdates.empty());
  EXPECT_EQ(swaps.size(), 1u);
}

// --- lane split switch ---

TEST_F(InPlaceSwitchTest, LaneSplitSwitchPreconditions) {
  const LaneSplitPlan plan(tovaque("198.51.100.9", "lane"), {}, false);
  // Each row must decline in place; what differs is whether the fallback is also recorded.
  struct Case {
    const char* name;
    bool sessionPlan;
    std::function<void(MirdCoreHooks&)> hooks;  // before start
    // True whenever a plan exists, whether it came from the session or from the decision. Without
    // one, lane split is not in use and declining is not worth a diagnostic.
    bool fallbackRecorded;
  };
  // Hands on the core's own lane_split section and answers nothing if the key is missing, so the
  // hook itself invents no capability.
  auto capability = [](MirdCoreHooks& hooks) {
    hooks.laneSplitCapability = [](const json& caps) -> std::optional<json> {
      if (caps.contains("lane_split")) return caps["lane_split"];
      return std::nullopt;
    };
  };
  const std::vector<Case> cases = {
      {"no lane service, no plan", false, [](MirdCoreHooks&) {}, false},
      {"no lane service, session plan", true, [](MirdCoreHooks&) {}, true},
      {"no plan anywhere", false, capability, false},
      {"kill switch engaged", true,
       [](MirdCoreHooks& hooks) { hooks.remoteKillSwitchEngaged = [] { return true; }; }, true},
      {"kill switch without a plan", false,
       [](MirdCoreHooks& hooks) { hooks.remoteKillSwitchEngaged = [] { return true; }; }, false},
      {"decision disabled_chain", true,
       [&](MirdCoreHooks& hooks) {
         // The decision hook below is added to the capability hook, so that the case can get past
         // the check for a lane service.
         capability(hooks);
         hooks.decideLaneSplit = [](const ServerNode&, const json&, const std::function<bool(const ServerNode&)>&) {
           return LaneSwitchDecision{std::nullopt, "disabled_chain", std::nullopt, std::nullopt};
         };
       },
       true},
      {"decided plan, no hot reload", false,
       [&](MirdCoreHooks& hooks) {
         capability(hooks);
         hooks.decideLaneSplit = [&plan](const ServerNode&, const json&, const std::function<bool(const ServerNode&)>&) {
           // The plan comes from the decision while the session has none, and this alone is enough
           // for the fallback to be recorded.
           return LaneSwitchDecision{plan, "", std::nullopt, std::nullopt};
         };
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics.clear();
    // Must be set first, because start() applies it while the manager is being made.
    extraHooks = c.hooks;
    start();
    // The lane state belongs to the new manager, so the plan can only be planted after start().
    if (c.sessionPlan) mird->lanes.laneState.plan = plan;
    const auto outcome = test::waitFor(
        mird->tryLaneSplitSwitch(kNodeB, mird->fences().connectEpoch, std::string("sess-2"), TunnelMode::systemProxy));
    EXPECT_EQ(describe(outcome), "none");
    EXPECT_EQ(diagnostics, c.fallbackRecorded ? std::vector<std::string>{"lane_node_switch_fallback_restart"}
                                              : std::vector<std::string>{});
    EXPECT_EQ(mird->session.activeNode->name(), "A");
  }
}

// Planned and running node are both A. Switching to A leaves the outbounds equal, and switching to
// B makes a swap necessary.
TEST_F(InPlaceSwitchTest, LaneSplitSwitchSwapsOnlyWhatChanged) {
  struct Case {
    const char* name;
    ServerNode node;
    std::optional<std::string> sessionId;
    std::string outcome;
    std::vector<std::string> diagnostics;
    bool stateUnknown;
  };
  // Equal outbounds with an equal id need no work and count as connected. A new id with equal
  // outbounds is not treated as a no-op: it falls back to the restart.
  const std::vector<Case> cases = {
      {"same outbounds, same id", kNodeA, "sess-1", "connected", {"lane_swap_noop_skipped"}, false},
      {"same outbounds, new id", kNodeA, "sess-2", "none", {"lane_node_switch_fallback_restart"}, false},
      // The scripted core answers this batch with -5: the swap may have half-applied.
      {"swap outcome unknown", kNodeB, "sess-2", "none", {"lane_swap_state_unknown"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics.clear();
    extraHooks = [](MirdCoreHooks& hooks) {
      hooks.laneSplitCapability = [](const json& caps) -> std::optional<json> { return caps.value("lane_split", json()); };
      // The routing section is the same for each request, so a difference between the rows comes
      // from the node or the session id and not from the rules.
      hooks.buildRoutingSection = [](const RoutingSectionRequest&) { return json{{"ds", "as"}, {"rl", json::array()}}; };
    };
    start();
    mird->lanes.laneState.plan = LaneSplitPlan(kNodeA, {}, false);
    mird->session.configText = "{}";
    const auto outcome = test::waitFor(
        mird->tryLaneSplitSwitch(c.node, mird->fences().connectEpoch, c.sessionId, TunnelMode::systemProxy));
    EXPECT_EQ(describe(outcome), c.outcome);
    EXPECT_EQ(diagnostics, c.diagnostics);
    // The flag belongs to the manager and outlasts the call; the second attempt below depends on
    // that.
    EXPECT_EQ(mird->lanes.laneSwapStateUnknown, c.stateUnknown);
    // Even when the swap may have partly taken effect, the session goes on naming A.
    EXPECT_EQ(mird->session.activeNode->name(), "A");
    if (c.stateUnknown) {
      // An unknown outcome is never retried in place.
      diagnostics.clear();
      // Repeats the very same request. The first attempt recorded lane_swap_state_unknown; this
      // one records only the fallback, because the flag now rules out another in-place attempt.
      EXPECT_EQ(describe(test::waitFor(mird->tryLaneSplitSwitch(c.node, mird->fences().connectEpoch, c.sessionId,
                                                                 TunnelMode::systemProxy))),
                "none");
      EXPECT_EQ(diagnostics, std::vector<std::string>{"lane_node_switch_fallback_restart"});
    }
  }
}

// --- through the connect ---

TEST_F(InPlaceSwitchTest, TheConnectStoresTheTransactionalOutcome) {
  start();
  lifecycle(2);
  engine(1);
  MirdCore::ConnectRequest request{kNodeB, true, std::string("sess-2"), RouteMode::rule, "plomtar-op-9", false,
                                   mird->fences().connectEpoch};
  // Matches the mode in the request, so the request asks for a new node and session id but no
  // change of route mode.
  mird->session.routeMode = RouteMode::rule;
  EXPECT_TRUE(test::waitFor(mird->runConnectStages(request, TunnelMode::systemProxy)));
  // Must hold before the outcome and the node are compared as the result of this connect.
  ASSERT_TRUE(mird->session.lastConnectOutcome);
  EXPECT_EQ(describe(mird->session.lastConnectOutcome), "connected+committed");
  EXPECT_EQ(mird->session.activeNode->name(), "B");
  // start() only writes the running state, so the count begins at 0, and a restart of the core
  // would show up here.
  EXPECT_EQ(script<int (*)()>("fake_script_begin_calls")(), 0) << "the core was restarted";
}

}  // namespace
}  // namespace kq
