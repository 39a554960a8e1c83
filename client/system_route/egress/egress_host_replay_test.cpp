// The host side of a transactional switch against the scripted core through the binding, over the
// in-memory journal: what each core answer leaves in the ledger and in the core, and what a
// failure reports about having mutated. Also the reader of the core's arm answer.
#include "client/system_route/egress/egress_contract.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/core/core_load_failure.h"
#include "client/core/testing/fake_egress_hooks.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/system_route/egress/egress_arm_result.h"
#include "client/system_route/egress/egress_ledger.h"
#include "client/system_route/egress/testing/in_memory_private_files.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace abi = egress_abi;
using S = EgressSwitchStatus;

const EgressIdentity kReplayIdentity = makeEgressIdentity("device-1", "acct-digest", "AIRPORT_0000000000B1");
const std::string kReplayLedger = "/journal/transactional-egress-intent-v1.json";
const ServerNode kReplayB("b.example", "B", 443, "vless", Json{{"id", "node-b"}});

// Only the address varies with the node. The braces give an object, since each element is a pair
// that starts with a string.
std::string outboundOf(const ServerNode& node) {
  return Json{{"tag", "proxy"}, {"protocol", "vless"}, {"settings", {{"address", node.server()}}}}.dump();
}

// The binding on a copy of the scripted core of its own, with the core's data in a fresh folder per
// case; the recovery object over it and the in-memory journal.
class EgressHostReplayTest : public ::testing::Test {
 protected:
  // The order matters: the library must be in the folder before the binding initializes, and the
  // hooks need the path that the initialized binding reports.
  void SetUp() override {
    detail::ensureUiDispatcher();
    fs::create_directories(exe.path() / "data/dravi-rt");
    fs::copy_file(test::fakeCorePath("scripted"), exe.path() / "data/dravi-rt" / kCoreLibraryFileName);
    ZuvavOrozSetup setup;
    setup.executableDir = exe.path();
    setup.log = [](std::string_view) {};
    binding = std::make_unique<ZuvavOroz>(setup);
    ASSERT_TRUE(test::waitFor(binding->initialize()));
    hooks.emplace(*binding->libraryPath());
    freshCase();
  }

  // A clean core on a new data folder, configured for the identity, and an empty ledger.
  void freshCase() {
    data = std::make_unique<test::TempDir>();
    ASSERT_EQ(binding->setup(data->path().string()), 0);
    hooks->reset();
    store = std::make_shared<test::InMemoryEgressFileStore>();
    // The new recovery object is built over the new store, so it carries over no queue or identity
    // from the previous case. It has to be configured before a switch is tried.
    recovery = std::make_unique<TransactionalEgressRecovery>(
        TransactionalEgressCore(*binding), kReplayLedger,
        std::make_shared<const EgressJournal>(test::inMemoryEgressFiles(store)));
    test::waitFor(recovery->configure(kReplayIdentity));
  }

  // A missing file reads as an empty ledger, and existing bytes go through the same parser that
  // the journal worker uses, so a malformed ledger fails the test instead of looking empty.
  std::vector<EgressIntent> ledger() const {
    const auto bytes = store->get(kReplayLedger);
    return bytes ? parseEgressLedgerBytes(*bytes) : std::vector<EgressIntent>{};
  }
  // With no core record the text falls back to an empty object and the result is "unreadable". An
  // expected "clean" therefore has to be stated by the record itself and cannot come from a
  // missing one.
  std::string corePhase() const { return Json::parse(hooks->record().value_or("{}")).value("phase", "unreadable"); }

  // Returns the task without waiting, so a test can start a switch and look at the state while it
  // is still queued. The node is copied into the callee's by-value parameter during the call.
  QCoro::Task<NativeEgressSwitchResult> switchTo(const ServerNode& node, std::string operationId = "op-1",
                                                 std::optional<std::string> sessionId = "session-7", bool accepts = true,
                                                 std::optional<std::string> dialAddress = std::nullopt) {
    return recovery->hostReplaySwitch(std::move(sessionId), std::move(dialAddress), node, std::move(operationId),
                                      outboundOf(node), kReplayIdentity, accepts);
  }

  // Members are destroyed in reverse order, and this order depends on it: the recovery object goes
  // before the binding it talks to, and the folder holding the loaded library goes last.
  test::TempDir exe;
  std::unique_ptr<test::TempDir> data;
  std::unique_ptr<ZuvavOroz> binding;
  std::optional<test::FakeEgressHooks> hooks;
  std::shared_ptr<test::InMemoryEgressFileStore> store;
  std::unique_ptr<TransactionalEgressRecovery> recovery;
};

TEST_F(EgressHostReplayTest, EachCoreAnswerLeavesTheLedgerWhereRecoveryCanSettleIt) {
  struct Case {
    const char* name;
    // In the rows below, the second argument of script sets the arm status, the third the switch
    // status and the fourth the generation of the switch answer; an empty text leaves the core's
    // own answer in place.
    std::function<void(const test::FakeEgressHooks&)> script;
    std::optional<S> result;        // none: the switch fails
    std::string cause;              // the failure's cause, as errorText gives it
    bool mayHaveMutated = false;
    std::string ledgerPhase;        // "" for an empty ledger
    std::string corePhase;
    int switches = 1;
    int acks = 0;
    std::string operationId = "op-1";
  };
  // Leaves the core unscripted; its own course then ends in a committed switch, as the first row
  // expects.
  auto natural = [](const test::FakeEgressHooks&) {};
  // Rows are filled by position and trailing fields keep their defaults: one switch, no
  // acknowledgement, operation "op-1". A row that ends in "committed", 0 thus expects no switch
  // call, and one that ends in "clean", 1, 1 expects one switch and one acknowledgement. In the
  // row with another generation the ledger stays armed although the core has committed, which is
  // the disagreement that recovery is left to settle.
  const std::vector<Case> cases = {
      {"committed", natural, S::committed, "", false, "committed", "committed"},
      {"committed but not persisted", [](auto& h) { h.script("*", "", "committed_but_not_persisted"); },
       S::committedButNotPersisted, "", false, "committed", "committed"},
      {"already committed: no switch is sent", [](auto& h) { h.script("*", "already_committed", ""); }, S::committed, "",
       false, "committed", "committed", 0},
      {"already armed: switched as usual", [](auto& h) { h.script("*", "already_armed", ""); }, S::committed, "", false,
       "committed", "committed"},
      {"superseded: the armed intent is discarded", [](auto& h) { h.script("*", "", "superseded"); }, S::superseded, "",
       false, "", "clean", 1, 1},
      {"failed: the armed intent is discarded", [](auto& h) { h.script("*", "", "failed"); }, S::failed, "", false, "",
       "clean", 1, 1},
      {"data plane unavailable: left armed", [](auto& h) { h.script("*", "", "data_plane_unavailable"); },
       S::dataPlaneUnavailable, "", false, "armed", "prepared"},
      {"another generation in the switch answer", [](auto& h) { h.script("*", "", "", 3); }, std::nullopt,
       "StateError: egress switch generation mismatch", true, "armed", "committed"},
      {"arm refused", [](auto& h) { h.script("*", "recovery_required", ""); }, std::nullopt,
       "Transactional egress management error: recovery_required", true, "pending", "clean", 0},
      {"arm answered for another operation",
       [](auto& h) {
         // The operation here is "op-9" while the switch asks for "op-1", so the identity check
         // rejects an answer that otherwise has the shape of a good arm.
         h.answer(abi::kArm, R"({"ok":true,"result":{"status":"armed","operation_id":"op-9","generation_id":1,)"
                             R"("config_fingerprint":"hmac-sha256:)" + std::string(64, 'e') + "\"}}");
       },
       std::nullopt, "FormatException: egress arm identity mismatch", true, "pending", "clean", 0},
      {"switch answer without its result", [](auto& h) { h.answer(abi::kSwitch, R"({"ok":true})"); }, std::nullopt,
       "FormatException: transactional egress response is missing result object", true, "armed", "prepared"},
      {"identity answer that is not JSON", [](auto& h) { h.answer(abi::kIdentity, "not json"); }, std::nullopt,
       "FormatException: egress management response must be an object", false, "", "clean", 0},
      {"the journal refuses the pending intent", natural, std::nullopt,
       "FormatException: invalid egress intent operation_id", false, "", "clean", 0, 0, "bad id!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshCase();
    c.script(*hooks);
    try {
      const NativeEgressSwitchResult result = test::waitFor(switchTo(kReplayB, c.operationId));
      // A fatal assertion, because the next line reads the expected result; a switch that succeeds
      // where failure was expected ends the whole test here.
      ASSERT_TRUE(c.result) << "switched";
      EXPECT_EQ(result.status, *c.result);
      EXPECT_EQ(result.operationId, c.operationId);
      const std::vector<EgressIntent> entries = ledger();
      // Superseded and failed switches leave no entry, so the generation is compared only where
      // one remains.
      if (!entries.empty()) {
        EXPECT_EQ(entries.front().generationId, result.generationId);
      }
    } catch (const TransactionalEgressReplayException& failure) {
      // Only the wrapper type is caught. An exception that escaped hostReplaySwitch unwrapped
      // would not match and would fail the test.
      EXPECT_FALSE(c.result) << "failed: " << errorText(failure.cause());
      EXPECT_EQ(failure.code(), "transactional_egress_host_replay_failed");
      EXPECT_EQ(failure.context(), "transactional_egress_host_replay_failed");
      EXPECT_EQ(errorText(failure.cause()), c.cause);
      EXPECT_EQ(failure.mayHaveMutated(), c.mayHaveMutated);
    }
    const std::vector<EgressIntent> entries = ledger();
    // These checks run for successes and failures alike, because the ledger and core state after a
    // failure matter as much as the answer.
    EXPECT_EQ(entries.empty() ? "" : std::string(enumWire(entries.front().phase)), c.ledgerPhase);
    EXPECT_LE(entries.size(), 1u);
    EXPECT_EQ(corePhase(), c.corePhase);
    // Counts start again at each freshCase, so they belong to this row alone.
    EXPECT_EQ(hooks->calls(abi::kSwitch), c.switches);
    EXPECT_EQ(hooks->calls(abi::kAck), c.acks);
  }
}

// Compares whole serialized requests, so a changed key order fails as surely as a changed value.
// The fingerprint is taken from the ledger entry, which ties the arm request to what was recorded.
TEST_F(EgressHostReplayTest, TheRequestsCarryTheIntentsFieldsInTheCoresOrder) {
  const NativeEgressSwitchResult result = test::waitFor(switchTo(kReplayB, "op-1", "session-7", true, "192.0.2.7"));
  EXPECT_EQ(result.status, S::committed);
  const std::vector<EgressIntent> entries = ledger();
  ASSERT_EQ(entries.size(), 1u);
  const EgressIntent& intent = entries.front();
  EXPECT_EQ(intent.stableNodeId, egressStableNodeId(kReplayB, kReplayIdentity.deviceId));
  EXPECT_EQ(intent.accountScope, kReplayIdentity.accountScope);
  EXPECT_EQ(intent.airportScope, kReplayIdentity.airportScope);
  EXPECT_EQ(intent.scopeId, kReplayIdentity.scopeId);
  EXPECT_EQ(intent.dialAddress, "192.0.2.7");
  // The identity call receives the outbound text unchanged, whereas the switch request below
  // carries it parsed, as an object.
  EXPECT_EQ(hooks->lastRequest(abi::kIdentity), outboundOf(kReplayB));
  EXPECT_EQ(hooks->lastRequest(abi::kArm),
            Json({{"schema_version", 1}, {"operation_id", "op-1"}, {"scope_id", kReplayIdentity.scopeId},
                  {"protocol_scope", "xray_outbound@1"}, {"config_fingerprint", intent.configFingerprint}})
                .dump());
  EXPECT_EQ(hooks->lastRequest(abi::kSwitch),
            Json({{"operation_id", "op-1"},
                  {"outbound", Json::parse(outboundOf(kReplayB))},
                  {"connection_session_id", "session-7"}})
                .dump());

  // The session id goes only to a core that accepts one, and only when there is one.
  struct Case {
    std::optional<std::string> sessionId;
    bool accepts;
    bool sent;
  };
  // Covers each condition on its own: a refusing core, an empty id and an absent id leave the key
  // out, and only "session-9" with an accepting core is sent.
  for (const Case& c : {Case{"session-8", false, false}, Case{"", true, false}, Case{std::nullopt, true, false},
                        Case{"session-9", true, true}}) {
    SCOPED_TRACE(c.sessionId.value_or("none") + (c.accepts ? " accepted" : " refused"));
    freshCase();
    // Uses the two-valued acceptance flag directly; the core's answer is left natural so that a
    // switch request is really sent and can be inspected.
    test::waitFor(switchTo(kReplayB, "op-2", c.sessionId, c.accepts));
    const Json request = Json::parse(hooks->lastRequest(abi::kSwitch));
    EXPECT_EQ(request.contains("connection_session_id"), c.sent);
    // The request is const, and indexing a const JSON object by a missing key is undefined, so the
    // value is read only where the key is expected.
    if (c.sent) {
      EXPECT_EQ(request["connection_session_id"], *c.sessionId);
    }
  }
}

// Holds the queue with an operation that waits on a future the test controls, then shows that the
// switch has not begun.
TEST_F(EgressHostReplayTest, TheSwitchWaitsForEarlierOperationsOfTheQueue) {
  Completer<void> release;
  auto held = recovery->serialize([future = release.future()]() -> QCoro::Task<void> { co_await future; });
  auto switching = switchTo(kReplayB);
  // Gives the switch its chance to run before the count is taken; without this, zero calls would
  // prove nothing. Identity is the right call to count because it is the first one the switch
  // makes.
  test::drainEvents();
  EXPECT_EQ(hooks->calls(abi::kIdentity), 0);
  release.complete();
  // The held operation is finished first, and then the switch must complete without any further
  // prompting.
  test::waitFor(std::move(held));
  EXPECT_EQ(test::waitFor(std::move(switching)).status, S::committed);
}

// Feeds the arm reader directly, without core or ledger, to pin down which answers it takes and
// the exact message of each refusal.
TEST(EgressArmResultTest, ReadsOnlyTheArmOfTheExpectedOperation) {
  const std::string fp = "hmac-sha256:" + std::string(64, 'e');
  auto answer = [&](Json result) { return std::optional<Json>(Json{{"ok", true}, {"result", std::move(result)}}); };
  // Status and generation are JSON values so that a row can pass a wrong type, such as the text
  // "1". An empty fingerprint stands for the expected one.
  auto arm = [&](Json status, Json generation, std::string operation = "op-1", std::string fingerprint = "") {
    return Json{{"status", std::move(status)}, {"operation_id", operation}, {"generation_id", std::move(generation)},
                {"config_fingerprint", fingerprint.empty() ? fp : fingerprint}};
  };
  struct Case {
    const char* name;
    std::optional<Json> response;
    std::optional<EgressArmResult> result;
    std::string error;
  };
  Json extra = arm("armed", 1);
  extra["extra"] = true;
  // The generation rows mark both ends of the range: 1 and 9007199254740991 (2^53 - 1) are
  // accepted, 0 and 2^53 are refused. "committed" is refused because the arm answer has its own
  // word, "already_committed". One surplus key is enough to reject an answer.
  const std::vector<Case> cases = {
      {"armed", answer(arm("armed", 1)), EgressArmResult{EgressArmStatus::armed, 1}, ""},
      {"already armed", answer(arm("already_armed", 9007199254740991)),
       EgressArmResult{EgressArmStatus::alreadyArmed, 9007199254740991}, ""},
      {"already committed", answer(arm("already_committed", 4)), EgressArmResult{EgressArmStatus::alreadyCommitted, 4}, ""},
      {"unknown status", answer(arm("committed", 4)), std::nullopt, "invalid egress arm status"},
      {"extra key", answer(extra), std::nullopt, "egress management fields do not match schema"},
      {"another operation", answer(arm("armed", 1, "op-2")), std::nullopt, "egress arm identity mismatch"},
      {"another fingerprint", answer(arm("armed", 1, "op-1", "hmac-sha256:" + std::string(64, 'f'))), std::nullopt,
       "egress arm identity mismatch"},
      {"generation 0", answer(arm("armed", 0)), std::nullopt, "invalid egress generation_id"},
      {"generation 2^53", answer(arm("armed", 9007199254740992)), std::nullopt, "invalid egress generation_id"},
      {"generation as text", answer(arm("armed", "1")), std::nullopt, "invalid egress generation_id"},
      {"no answer", std::nullopt, std::nullopt, "egress management response must be an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const EgressArmResult got = EgressArmResult::fromResponse(c.response, fp, "op-1");
      // Stops here when a bad answer was accepted, since the expected result read next would be
      // empty.
      ASSERT_TRUE(c.result) << "accepted";
      EXPECT_EQ(got, *c.result);
    } catch (const FormatException& error) {
      EXPECT_FALSE(c.result) << error.message();
      EXPECT_EQ(error.message(), c.error);
    }
  }
  // A well-formed refusal from the core raises a different exception type from the malformed
  // answers above, so callers can tell the two apart.
  EXPECT_THROW(
      EgressArmResult::fromResponse(Json{{"ok", false}, {"error_code", "scope_mismatch"}, {"error", "x"}}, fp, "op-1"),
      TransactionalEgressException);
}

}  // namespace
}  // namespace kq
