// Start-up recovery, the selected-node replay and the applied bookkeeping against a core whose
// answers each case scripts, over the in-memory journal. Every case records one trace: the core
// calls, the apply steps and each change of the ledger and of the selected-node record, in the
// order they happened, so "no ledger write before the discarded acknowledgement" is checkable.
#include "client/system_route/egress/egress_contract.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/system_route/egress/egress_ledger.h"
#include "client/system_route/egress/testing/egress_samples.h"
#include "client/system_route/egress/testing/in_memory_private_files.h"
#include "tools/test_support/debug_console.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using P = TransactionalEgressHostPhase;
using R = TransactionalEgressStartupRecovery;
using test::hex64;

// The other two identities each differ from this one in a single part, airport or account, so a
// mismatch can be traced to that part.
const EgressIdentity kIdentity = makeEgressIdentity("device-1", "acct-digest", "AIRPORT_0000000000B1");
const EgressIdentity kOtherAirport = makeEgressIdentity("device-1", "acct-digest", "AIRPORT_0000000000B2");
const EgressIdentity kOtherAccount = makeEgressIdentity("device-1", "other-digest", "AIRPORT_0000000000B1");
// Intents and core answers use this fingerprint by default; kOtherFp is the one that must not
// match.
const std::string kFp = "hmac-sha256:" + hex64('e');
const std::string kOtherFp = "hmac-sha256:" + hex64('f');
const std::string kLedger = "/journal/transactional-egress-intent-v1.json";

// The server name is derived from the node name, so the outbound text shows which node it was
// built for. The panel id is passed separately, which lets two nodes share one.
ServerNode node(const std::string& name, const std::string& panelId) {
  return ServerNode(name + ".example", name, 443, "vless", Json{{"id", panelId}});
}
const ServerNode kA = node("A", "node-a");
const ServerNode kB = node("B", "node-b");
const ServerNode kBTwin = node("B2", "node-b");  // another entry under B's panel id

// The defaults agree with those of pendingStatus, so a case that wants a mismatch overrides just
// the operation, the generation or the fingerprint. A pending intent is made with no generation.
EgressIntent intentFor(const ServerNode& target, P phase, std::optional<std::int64_t> generation,
                       const std::string& operationId = "op-1", const std::string& fingerprint = kFp) {
  EgressIntent intent;
  intent.phase = phase;
  intent.operationId = operationId;
  intent.stableNodeId = egressStableNodeId(target, kIdentity.deviceId);
  intent.accountScope = kIdentity.accountScope;
  intent.airportScope = kIdentity.airportScope;
  intent.scopeId = kIdentity.scopeId;
  intent.configFingerprint = fingerprint;
  intent.generationId = generation;
  return intent;
}

Json ok(Json result) { return Json{{"ok", true}, {"result", std::move(result)}}; }
Json clean() { return ok({{"status", "clean"}, {"switch_ready", true}}); }
Json pendingStatus(const char* phase, std::int64_t generation, const std::string& scope = kIdentity.scopeId,
                   const std::string& operationId = "op-1") {
  // A prepared operation asks to be discarded; any other phase passed here asks to be replayed.
  const bool prepared = std::string(phase) == "prepared";
  return ok({{"status", phase},
             {"scope_id", scope},
             {"operation_id", operationId},
             {"generation_id", generation},
             {"config_fingerprint", kFp},
             {"protocol_scope", "xray_outbound@1"},
             {"required_action", prepared ? "discard" : "replay"}});
}
// Answers that recovery is still required, as at a start-up where the core has yet to be asked for
// its state.
Json configured() {
  return ok({{"status", "configured"}, {"contract", "host_replay@1"}, {"protocol_scope", "xray_outbound@1"},
             {"switch_ready", false}, {"recovery_required", true}});
}

// The core as a case scripts it: configure, identity and acknowledgement answer well unless told
// otherwise (an acknowledgement echoes its request); recovery answers from a list whose last entry
// repeats. Every call is reported to `trace` first.
struct CannedCore {
  Json configureAnswer = configured();
  std::string fingerprint = kFp;
  // Two entries script a core that changes: with a pending status followed by clean, the first
  // call sees pending and the later ones clean. A single pending entry is a core that stays
  // pending. The list must not be empty.
  std::vector<Json> recoveryAnswers = {clean()};
  std::vector<std::string> identityRequests;
  std::function<void(const std::string&)> trace;

  std::optional<Json> answer(const std::string& entryPoint, const std::optional<std::string>& request) {
    // Cuts off the common prefix, so dravi_transactional_egress_recovery appears in the trace as
    // "core recovery".
    const std::string name = entryPoint.substr(std::string("dravi_transactional_egress_").size());
    // Handled apart from the rest because its trace entry also carries the disposition, which
    // separates a discarded acknowledgement from an applied one.
    if (name == "ack") {
      const Json ack = Json::parse(request.value());
      trace("core ack " + ack["disposition"].get<std::string>());
      // The operation and generation come from the request itself, so this answer always fits what
      // was sent.
      return ok({{"status", "acknowledged"},
                 {"operation_id", ack["operation_id"]},
                 {"generation_id", ack["generation_id"]}});
    }
    trace("core " + name);
    if (name == "configure") return configureAnswer;
    if (name == "identity") {
      // Kept as raw text, so a case can compare it byte for byte with what the outbound builder
      // produces.
      identityRequests.push_back(request.value());
      return ok({{"schema_version", 1}, {"protocol_scope", "xray_outbound@1"}, {"config_fingerprint", fingerprint}});
    }
    if (name == "recovery") {
      Json next = recoveryAnswers.front();
      // The last entry is never removed, which keeps front() valid however often the core is
      // asked.
      if (recoveryAnswers.size() > 1) recoveryAnswers.erase(recoveryAnswers.begin());
      return next;
    }
    return std::nullopt;
  }

  TransactionalEgressCore core() {
    // The callable points at this object, so a CannedCore has to outlive each core made from it.
    // Changes to its fields between calls take effect at the next one.
    return TransactionalEgressCore([this](std::string entryPoint, std::optional<std::string> request) {
      return ready(answer(entryPoint, request));
    });
  }
  // Wraps a finished answer as a task; the by-value parameter belongs to the coroutine's own
  // frame.
  static QCoro::Task<std::optional<Json>> ready(std::optional<Json> value) { co_return value; }
};

class EgressRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::ensureUiDispatcher();
    // Core calls and file changes go into the same event list, which is what makes their order
    // comparable.
    core.trace = [this](const std::string& event) { note(event); };
    store->setStepHook(stepHook());
  }
  // The hook points at the fixture, so the store must let go of it before the fixture is
  // destroyed.
  void TearDown() override { store->setStepHook({}); }

  // Puts encoded records straight into the store and then takes the result as the baseline, so the
  // seeding does not appear in the trace. Events of an earlier case or step are dropped as well.
  void seed(const std::vector<EgressIntent>& ledger, const std::optional<DurableSelectedNode>& selected) {
    // An empty ledger is seeded by writing no file at all, which ledger() reads as empty.
    if (!ledger.empty()) store->put(kLedger, encodeEgressLedger(ledger));
    if (selected) store->put(selectedPath(), encodeSelectedNode(*selected));
    std::lock_guard lock(mutex);
    lastLedger = ledgerState();
    lastSelected = selectedState();
    ledgerWritten = selectedWritten = false;
    events.clear();
  }

  std::string selectedPath() const { return selectedNodePathBeside(kLedger).string(); }
  std::vector<EgressIntent> ledger() const {
    const auto bytes = store->get(kLedger);
    return bytes ? parseEgressLedgerBytes(*bytes) : std::vector<EgressIntent>{};
  }
  std::optional<DurableSelectedNode> selected() const {
    const auto bytes = store->get(selectedPath());
    return bytes ? std::optional(parseSelectedNodeBytes(*bytes)) : std::nullopt;
  }

  // "ledger <phases>" / "selected <node>" whenever either was written or changed since the last
  // look (a rewrite of the same bytes shows too).
  test::InMemoryEgressFileStore::StepHook stepHook() {
    // Looks for earlier changes first and then flags an install. The flagged file is reported at
    // the next look, with the content it has by then.
    return [this](std::string_view step, const std::string& path) {
      std::lock_guard lock(mutex);
      observeLocked();
      if (step == "install") {
        // The flag is kept once set, so an install of the other file in between does not lose it.
        ledgerWritten = ledgerWritten || path == kLedger;
        selectedWritten = selectedWritten || path == selectedPath();
      }
    };
  }
  void observe() {
    // The mutex is not recursive: observeLocked expects it to be held already and must not take it
    // again.
    std::lock_guard lock(mutex);
    observeLocked();
  }
  void note(const std::string& event) {
    std::lock_guard lock(mutex);
    // File changes go in ahead of the event. A ledger armed just before an acknowledgement
    // therefore reads "ledger armed", "core ack discarded", and not the other way round.
    observeLocked();
    events.push_back(event);
  }
  std::vector<std::string> trace() {
    // Picks up a last write that no later event has flushed. The lock is released in between,
    // because observe takes it too.
    observe();
    std::lock_guard lock(mutex);
    return events;
  }

  EgressApplyStep applyStep(bool answer) {
    return [this, answer](ServerNode chosen) -> QCoro::Task<bool> {
      // Noted before answering, so a refused node still shows as an attempt in the trace.
      note("apply " + chosen.name());
      co_return answer;
    };
  }
  static EgressNodeLoader loader(std::vector<ServerNode> nodes, bool throws = false) {
    return [nodes, throws]() -> QCoro::Task<std::vector<ServerNode>> {
      // Thrown when the task is awaited, as a recovery's loader does once its sign-in has been
      // superseded.
      if (throws) throw StateError("superseded");
      co_return nodes;
    };
  }
  static EgressOutboundTextBuilder outboundText() {
    return [](const ServerNode& n, const std::optional<std::string>& dial) {
      return Json{{"tag", "proxy"}, {"address", dial.value_or(n.server())}}.dump();
    };
  }

  std::shared_ptr<test::InMemoryEgressFileStore> store = std::make_shared<test::InMemoryEgressFileStore>();
  EgressJournalPtr journal = std::make_shared<const EgressJournal>(test::inMemoryEgressFiles(store));
  CannedCore core;
  // Built from core and journal, so it has to be declared after both.
  TransactionalEgressRecovery recovery{core.core(), kLedger, journal};

 private:
  // Joins the phases in ledger order: an armed and a committed intent read "armed+committed", and
  // dropping the first leaves "committed".
  std::string ledgerState() const {
    std::string state;
    for (const EgressIntent& intent : ledger()) state += (state.empty() ? "" : "+") + std::string(enumWire(intent.phase));
    return state.empty() ? "empty" : state;
  }
  // Compares the stable node id alone and ignores the scopes, so a record of node B made for
  // another airport still reads "B". That is why its removal shows as "selected none".
  std::string selectedState() const {
    const auto record = selected();
    if (!record) return "none";
    for (const ServerNode& n : {kA, kB})
      if (record->stableNodeId == egressStableNodeId(n, kIdentity.deviceId)) return n.name();
    return "other";
  }
  // The caller holds the mutex. A file counts when its summary changed or an install was flagged,
  // so rewriting the same content is seen too, and the flags are reset for the next look.
  void observeLocked() {
    const std::string ledgerNow = ledgerState();
    const std::string selectedNow = selectedState();
    // When both files are due at one look, the ledger is put first.
    if (ledgerNow != lastLedger || ledgerWritten) events.push_back("ledger " + ledgerNow);
    if (selectedNow != lastSelected || selectedWritten) events.push_back("selected " + selectedNow);
    lastLedger = ledgerNow;
    lastSelected = selectedNow;
    ledgerWritten = selectedWritten = false;
  }

  // Guards the events, the last summaries and the two flags; the helpers that touch them either
  // take it or are called with it held.
  std::mutex mutex;
  std::vector<std::string> events;
  std::string lastLedger;
  std::string lastSelected;
  bool ledgerWritten = false;
  bool selectedWritten = false;
};

// Runs every case against a new store and compares the result, the full trace and the blocked
// line. The exact trace matters more than the result: it proves that a blocked recovery stopped at
// the right step and that the acknowledgement came after the records it depends on.
TEST_F(EgressRecoveryTest, RecoverySettlesWhatTheCoreReportsOrBlocks) {
  const DurableSelectedNode selectedB = DurableSelectedNode::fromNode(kB, kIdentity);
  // A record whose node appears in none of the node lists.
  const DurableSelectedNode unknownNode = DurableSelectedNode::fromNode(node("Z", "node-z"), kIdentity);
  struct Case {
    const char* name;
    std::vector<EgressIntent> ledger;
    std::optional<DurableSelectedNode> selected;
    std::vector<Json> recoveryAnswers;
    R expected;
    // The complete list of events, so any extra core call or write fails the case.
    std::vector<std::string> trace;
    std::string blockedBy;  // what follows "blocked: " in the logged line (type name, then the failure)
    // The fields from here on have defaults, and since the cases fill them by position, one that
    // sets a later field spells out those before it.
    std::vector<ServerNode> nodes = {kA, kB};
    bool applies = true;
    std::string fingerprint = kFp;
    bool loaderThrows = false;
    // Absent means the normal configured answer.
    std::optional<Json> configureAnswer = std::nullopt;
  };
  // Without a generation this intent fits whatever generation the core reports, 7 in these cases,
  // and is armed with it first. An intent already armed for 6 does not fit 7 and blocks.
  const std::vector<EgressIntent> pendingB = {intentFor(kB, P::pending, std::nullopt)};
  // In the first case both stale intents go one at a time, so the ledger reads "committed" after
  // op-0 is dropped and "empty" after op-1. In the committed replay, node lookup, configuration
  // check and apply all come before the first ledger write, which is why a failure in any of them
  // leaves the ledger as seeded. The core that stays pending is different: its intent is gone
  // after the acknowledgement, and the second recovery answer is what blocks.
  const std::vector<Case> cases = {
      {"clean core, two stale intents",
       {intentFor(kA, P::armed, 3, "op-0"), intentFor(kB, P::committed, 4, "op-1")}, std::nullopt, {clean()}, R::ready,
       {"core configure", "core recovery", "ledger committed", "ledger empty"}, ""},
      {"prepared, intent armed: nothing written before the discard",
       {intentFor(kB, P::armed, 7)}, selectedB, {pendingStatus("prepared", 7), clean()}, R::discardedPrepared,
       {"core configure", "core recovery", "core ack discarded", "ledger empty", "core recovery"}, ""},
      {"prepared, intent pending: armed first",
       pendingB, std::nullopt, {pendingStatus("prepared", 7), clean()}, R::discardedPrepared,
       {"core configure", "core recovery", "ledger armed", "core ack discarded", "ledger empty", "core recovery"}, ""},
      {"committed, intent pending: armed, committed, applied, selected, then the ack",
       pendingB, DurableSelectedNode::fromNode(kA, kIdentity), {pendingStatus("committed", 7), clean()},
       R::replayedCommitted,
       {"core configure", "core recovery", "core identity", "apply B", "ledger armed", "ledger committed", "ledger applied",
        "selected B", "core ack applied", "ledger empty", "core recovery"},
       ""},
      {"committed, intent already applied: no ledger write",
       {intentFor(kB, P::applied, 7)}, std::nullopt, {pendingStatus("committed", 7), clean()}, R::replayedCommitted,
       {"core configure", "core recovery", "core identity", "apply B", "selected B", "core ack applied", "ledger empty",
        "core recovery"},
       ""},
      {"committed, two current nodes carry the recorded id",
       pendingB, std::nullopt, {pendingStatus("committed", 7)}, R::blocked, {"core configure", "core recovery"},
       "StateError: StateError: committed node is not exactly one current node", {kA, kB, kBTwin}},
      {"committed, the node is gone",
       pendingB, std::nullopt, {pendingStatus("committed", 7)}, R::blocked, {"core configure", "core recovery"},
       "StateError: StateError: committed node is not exactly one current node", {kA}},
      {"committed, the loader fails (superseded)",
       pendingB, std::nullopt, {pendingStatus("committed", 7)}, R::blocked, {"core configure", "core recovery"},
       "StateError: StateError: superseded", {kA, kB}, true, kFp, true},
      {"committed, the node's configuration changed",
       pendingB, std::nullopt, {pendingStatus("committed", 7)}, R::blocked,
       {"core configure", "core recovery", "core identity"},
       "StateError: StateError: committed node's configuration has changed",
       {kA, kB}, true, kOtherFp},
      {"committed, the node cannot be applied",
       pendingB, std::nullopt, {pendingStatus("committed", 7)}, R::blocked,
       {"core configure", "core recovery", "core identity", "apply B"},
       "StateError: StateError: committed node could not be applied",
       {kA, kB}, false},
      {"status of another account's scope: ledger unchanged",
       pendingB, std::nullopt, {pendingStatus("committed", 7, kOtherAccount.scopeId)}, R::blocked,
       {"core configure", "core recovery"}, "StateError: StateError: core recovery belongs to another scope"},
      {"no intent for the core's operation",
       {intentFor(kB, P::armed, 7, "op-2")}, std::nullopt, {pendingStatus("prepared", 7)}, R::blocked,
       {"core configure", "core recovery"}, "StateError: StateError: no host intent for the core's pending operation"},
      {"intent of another configuration",
       {intentFor(kB, P::armed, 7, "op-1", kOtherFp)}, std::nullopt, {pendingStatus("prepared", 7)}, R::blocked,
       {"core configure", "core recovery"},
       "StateError: StateError: host intent does not match the core's pending operation"},
      {"intent of another generation",
       {intentFor(kB, P::armed, 6)}, std::nullopt, {pendingStatus("prepared", 7)}, R::blocked,
       {"core configure", "core recovery"},
       "StateError: StateError: host intent does not match the core's pending operation"},
      {"prepared, but the host recorded a commit",
       {intentFor(kB, P::committed, 7)}, std::nullopt, {pendingStatus("prepared", 7)}, R::blocked,
       {"core configure", "core recovery"},
       "StateError: StateError: core asks to discard an operation the host recorded as committed"},
      {"the core stays pending after the ack",
       {intentFor(kB, P::armed, 7)}, std::nullopt, {pendingStatus("prepared", 7)}, R::blocked,
       {"core configure", "core recovery", "core ack discarded", "ledger empty", "core recovery"},
       "StateError: StateError: Core did not become clean after recovery ack"},
      {"configure refused",
       pendingB, std::nullopt, {clean()}, R::blocked, {"core configure"},
       "TransactionalEgressException: Transactional egress management error: scope_mismatch", {kA, kB}, true, kFp, false,
       Json{{"ok", false}, {"error_code", "scope_mismatch"}, {"error", "other scope"}}},
      {"clean, selected record of another airport is removed",
       {}, DurableSelectedNode::fromNode(kB, kOtherAirport), {clean()}, R::ready,
       {"core configure", "core recovery", "selected none"}, ""},
      {"clean, selected record of a node no longer offered is removed",
       {}, unknownNode, {clean()}, R::ready, {"core configure", "core recovery", "selected none"}, ""},
      {"clean, selected record applies its node and stays",
       pendingB, selectedB, {clean()}, R::ready, {"core configure", "core recovery", "apply B", "ledger empty"}, ""},
      {"clean, selected record's node refuses: stale intents stay",
       pendingB, selectedB, {clean()}, R::blocked, {"core configure", "core recovery", "apply B"},
       "StateError: StateError: authoritative selected-node replay failed", {kA, kB}, false},
      {"clean, selected record matches two nodes",
       {}, selectedB, {clean()}, R::blocked, {"core configure", "core recovery"},
       "StateError: StateError: authoritative selected-node replay failed", {kB, kBTwin}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_shared<test::InMemoryEgressFileStore>();
    // SetUp hooked the first store; a new one has to be hooked again or its writes would be
    // missing from the trace.
    store->setStepHook(stepHook());
    journal = std::make_shared<const EgressJournal>(test::inMemoryEgressFiles(store));
    core.recoveryAnswers = c.recoveryAnswers;
    core.fingerprint = c.fingerprint;
    core.configureAnswer = c.configureAnswer.value_or(configured());
    // One core object serves all cases, so requests left from the previous case would be counted
    // in this one.
    core.identityRequests.clear();
    // The fixture's own recovery still uses the first journal, so each case needs a subject on the
    // new one.
    TransactionalEgressRecovery subject(core.core(), kLedger, journal);
    // Comes after the hook is installed and clears the events, so the trace starts empty for this
    // case.
    seed(c.ledger, c.selected);

    // Both captures live for one iteration, so a blocked line cannot be carried over into the next
    // case.
    test::DebugConsole console;
    test::LogCapture log;
    const R result =
        test::waitFor(subject.recover(outboundText(), loader(c.nodes, c.loaderThrows), applyStep(c.applies), kIdentity));
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(trace(), c.trace);

    const std::string blockedLine = "[TransactionalEgressRecovery] startup recovery blocked: ";
    std::vector<std::string> blockedLines;
    for (const std::string& line : console.lines())
      if (line.starts_with(blockedLine)) blockedLines.push_back(line);
    if (c.blockedBy.empty()) {
      EXPECT_TRUE(blockedLines.empty());
      // Success has a second condition: whatever intents were seeded, none may be left.
      EXPECT_TRUE(ledger().empty());
    } else {
      // Exactly one line per blocked run, made of the exception's type name and then its own text,
      // for example "StateError: StateError: superseded".
      EXPECT_EQ(blockedLines, std::vector<std::string>{blockedLine + c.blockedBy});
      EXPECT_EQ(log.count(blockedLine + c.blockedBy), 1u);
    }
    // The core is asked for a fingerprint in the committed replays that found their node. Those
    // all concern node B with no pinned address, and each asks once.
    if (!core.identityRequests.empty()) {
      EXPECT_EQ(core.identityRequests, std::vector<std::string>{outboundText()(kB, std::nullopt)});
    }
  }
}

TEST_F(EgressRecoveryTest, TheCommittedReplayAsksForThePinnedOutbound) {
  EgressIntent pinned = intentFor(kB, P::armed, 7);
  // The address the switch was dialled with differs from the node's server, B.example, so using
  // the wrong one changes the request.
  pinned.dialAddress = "192.0.2.7";
  seed({pinned}, std::nullopt);
  core.recoveryAnswers = {pendingStatus("committed", 7), clean()};
  EXPECT_EQ(test::waitFor(recovery.recover(outboundText(), loader({kA, kB}), applyStep(true), kIdentity)),
            R::replayedCommitted);
  // The fingerprint has to be worked out for the outbound that was really used; the text built
  // from the server name would describe a different one.
  EXPECT_EQ(core.identityRequests, std::vector<std::string>{outboundText()(kB, std::string("192.0.2.7"))});
  // The expected record is built from the intent and not from the current node.
  EXPECT_EQ(selected(), DurableSelectedNode::fromIntent(pinned));
}

// The intent must be committed and carry both the operation and the generation of the result.
// Anything else is refused before the first write or core call.
TEST_F(EgressRecoveryTest, CommitAppliedAcknowledgesOnlyTheCommittedIntentOfThatGeneration) {
  struct Case {
    const char* name;
    std::vector<EgressIntent> ledger;
    NativeEgressSwitchResult result;
    std::vector<std::string> trace;
    // An empty string also selects the branch that expects success.
    std::string failure;  // empty: succeeds
  };
  const NativeEgressSwitchResult committed7{EgressSwitchStatus::committed, "op-1", 7};
  // The accepted case fixes the order: the intent is marked applied and the selection recorded
  // before the core is told, and the intent is removed after the core has acknowledged. The
  // refused cases have an empty trace.
  const std::vector<Case> cases = {
      {"committed intent", {intentFor(kB, P::committed, 7)}, committed7,
       {"ledger applied", "selected B", "core ack applied", "ledger empty"}, ""},
      {"no intent", {}, committed7, {}, "committed host intent is missing or mismatched"},
      {"still armed", {intentFor(kB, P::armed, 7)}, committed7, {}, "committed host intent is missing or mismatched"},
      {"another generation", {intentFor(kB, P::committed, 6)}, committed7, {},
       "committed host intent is missing or mismatched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_shared<test::InMemoryEgressFileStore>();
    store->setStepHook(stepHook());
    TransactionalEgressRecovery subject(core.core(), kLedger,
                                        std::make_shared<const EgressJournal>(test::inMemoryEgressFiles(store)));
    // Nothing is recorded as selected beforehand, so the record found afterwards was written by
    // commitApplied.
    seed(c.ledger, std::nullopt);
    if (c.failure.empty()) {
      test::waitFor(subject.commitApplied(c.result));
      EXPECT_EQ(selected(), DurableSelectedNode::fromNode(kB, kIdentity));
    } else {
      try {
        test::waitFor(subject.commitApplied(c.result));
        // Reached when no exception came, which would otherwise let a refused case pass unnoticed.
        ADD_FAILURE() << "accepted";
      } catch (const StateError& error) {
        EXPECT_EQ(error.message(), c.failure);
      }
      // Compares whole intents, so a changed phase or generation would be noticed as well as a
      // removed one.
      EXPECT_EQ(ledger(), c.ledger);
    }
    EXPECT_EQ(trace(), c.trace);
  }
}

TEST_F(EgressRecoveryTest, TheLegacyReplayAndTheFullConnectSelectionGoThroughTheQueue) {
  // A full connect records its node; the legacy replay applies it and keeps the record.
  test::waitFor(recovery.writeSelectedNode(kB, kIdentity));
  EXPECT_EQ(selected(), DurableSelectedNode::fromNode(kB, kIdentity));
  // Writes back the record just made and empties the trace, so the write by writeSelectedNode is
  // not counted against the replay that follows.
  seed({}, selected());
  test::waitFor(recovery.replaySelectedNodeSerialized(loader({kA, kB}), applyStep(true), kIdentity));
  // One event in all: the legacy replay makes no core call and does not rewrite the record it
  // applied.
  EXPECT_EQ(trace(), std::vector<std::string>{"apply B"});

  // Its failure reaches the caller (recovery would log it as blocked).
  try {
    // Both nodes carry B's panel id, so the record fits two of them and no choice is made.
    test::waitFor(recovery.replaySelectedNodeSerialized(loader({kB, kBTwin}), applyStep(true), kIdentity));
    ADD_FAILURE() << "accepted";
  } catch (const StateError& error) {
    EXPECT_EQ(error.message(), "authoritative selected-node replay failed");
  }
  // A failed replay keeps the record, unlike the airport mismatch below, which removes it.
  EXPECT_EQ(selected(), DurableSelectedNode::fromNode(kB, kIdentity));

  // Under another airport the record is forgotten, nothing applied.
  test::waitFor(recovery.replaySelectedNodeSerialized(loader({kA, kB}), applyStep(true), kOtherAirport));
  EXPECT_EQ(selected(), std::nullopt);
  // The trace has run since the seed above, so it also shows that the ambiguous replay in between
  // applied nothing and wrote nothing.
  EXPECT_EQ(trace(), (std::vector<std::string>{"apply B", "selected none"}));
}

}  // namespace
}  // namespace kq
