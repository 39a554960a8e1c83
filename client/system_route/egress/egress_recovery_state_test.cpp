// The connection service's egress recovery state over a scripted core answer table and the real
// journal files in a temporary folder: the legacy restoration, the replay with a transactional
// core, the scope the flag is valid for, the durable selection and the applied acknowledgement.
#include "client/system_route/egress/egress_recovery_state.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/system_route/egress/egress_journal.h"
#include "client/system_route/egress/egress_records.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/thrown_message.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Both nodes used here share one address and port, so the name and node_id are what tells them
// apart.
ServerNode node(const std::string& name, const std::string& id) {
  return ServerNode("198.51.100.7", name, 443, "vless", Json{{"node_id", id}});
}

// The host callbacks read the fixture's fields when they are called, so a case can change
// identity, generation, airport or the scripted answers between two calls on the same state
// object.
class EgressRecoveryStateTest : public ::testing::Test {
 protected:
  // The default script is a healthy core: configure succeeds and recovery reports clean. A case
  // makes the core unreadable by erasing an entry.
  EgressRecoveryStateTest() {
    answers["dravi_transactional_egress_configure"] =
        Json{{"ok", true},
             {"result",
              {{"status", "configured"}, {"contract", "host_replay@1"}, {"protocol_scope", "xray_outbound@1"},
               {"switch_ready", true}, {"recovery_required", false}}}};
    answers["dravi_transactional_egress_recovery"] =
        Json{{"ok", true}, {"result", {{"status", "clean"}, {"switch_ready", true}}}};
  }

  // Created on first use and then shared. Until then recovery_ is null, which is what
  // existingRecoveryObject hands out.
  std::shared_ptr<TransactionalEgressRecovery> recoveryObject() {
    if (!recovery_) {
      TransactionalEgressCore core([this](std::string entryPoint, std::optional<std::string>)
                                       -> QCoro::Task<std::optional<Json>> {
        // Recorded before the lookup, so calls shows what was asked even when there is no answer
        // for it.
        calls.push_back(entryPoint);
        auto it = answers.find(entryPoint);
        // An entry point without an answer gives nullopt, as from a core that cannot be read.
        co_return it == answers.end() ? std::nullopt : std::optional<Json>(it->second);
      });
      recovery_ = std::make_shared<TransactionalEgressRecovery>(std::move(core), egressLedgerPath(dir.path()));
    }
    return recovery_;
  }

  // Built once per case, so a flag set by one recovery is still there when the next call is made.
  EgressRecoveryState& state() {
    if (!state_) {
      EgressRecoveryHost host;
      host.ensureInitialized = [this]() -> QCoro::Task<bool> { co_return initializes; };
      host.hasTransactionalEgressAbi = [this] { return transactional; };
      host.deriveIdentity = [this]() -> QCoro::Task<std::optional<EgressIdentity>> {
        const std::optional<EgressIdentity> current = identity;  // a member named in co_return is moved from
        co_return current;
      };
      host.recoveryObject = [this]() -> QCoro::Task<std::shared_ptr<TransactionalEgressRecovery>> {
        co_return recoveryObject();
      };
      host.existingRecoveryObject = [this] { return recovery_; };
      host.loginGeneration = [this] { return generation; };
      host.airportId = [this] { return airport; };
      host.outboundText = [](const ServerNode& n, const std::optional<std::string>&) {
        return Json{{"p", "vless"}, {"a", n.server()}}.dump();
      };
      host.setLastUsedNode = [this](std::string name) -> QCoro::Task<bool> {
        applied.push_back(name);
        // Moves the generation while the apply step is suspended in this call, after applyNode has
        // made its check. It dereferences generation, so it needs a signed-in fixture.
        if (signOutWhileApplying) ++*generation;
        co_return true;
      };
      host.refreshCapabilities = [this] { ++capabilityRefreshes; };
      host.log = [this](const std::string& line) { lines.push_back(line); };
      state_ = std::make_unique<EgressRecoveryState>(std::move(host));
    }
    return *state_;
  }

  // A separate handle on the same path, which lets a case seed and read the files without going
  // through the object under test.
  TransactionalEgressJournalHandle ledger() { return TransactionalEgressJournalHandle(egressLedgerPath(dir.path()).string()); }
  SelectedNodeFile selectedFile() { return SelectedNodeFile(egressLedgerPath(dir.path()).string()); }
  // The intent names the first node and the current identity, so identity must be set. Phase and
  // generation keep their defaults.
  EgressIntent pendingIntent(const std::string& operationId) {
    EgressIntent intent;
    intent.operationId = operationId;
    intent.stableNodeId = egressStableNodeId(nodes[0], identity->deviceId);
    intent.accountScope = identity->accountScope;
    intent.airportScope = identity->airportScope;
    intent.scopeId = identity->scopeId;
    intent.configFingerprint = "hmac-sha256:" + std::string(64, 'f');
    return intent;
  }
  bool logged(const std::string& part) const {
    for (const auto& line : lines)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

  test::TempDir dir;
  std::map<std::string, Json> answers;
  std::vector<std::string> calls;
  bool initializes = true;
  bool transactional = false;
  // Identity, generation and airport are independent knobs: changing one does not update the
  // others, so a case can move just the part of the scope it is about.
  std::optional<EgressIdentity> identity = makeEgressIdentity("device-1", "account-digest", "airport-1");
  std::optional<std::int64_t> generation = 7;
  std::string airport = "airport-1";
  bool signOutWhileApplying = false;
  std::vector<std::string> applied;
  int capabilityRefreshes = 0;
  std::vector<std::string> lines;
  std::vector<ServerNode> nodes{node("JP 01", "11"), node("HK 02", "22")};

 private:
  std::shared_ptr<TransactionalEgressRecovery> recovery_;
  // Declared last and so destroyed first, before the recovery object and the fields its callbacks
  // refer to.
  std::unique_ptr<EgressRecoveryState> state_;
};

TEST_F(EgressRecoveryStateTest, ALegacyCoreWithAnEmptyLedgerCompletesForThisSignInAndAirportOnly) {
  EXPECT_TRUE(test::waitFor(state().recoverTransactionalEgress(nodes)));
  EXPECT_TRUE(state().completeForCurrentScope());
  EXPECT_TRUE(calls.empty());  // a legacy core is never asked
  // Generation 7 becomes 8 while the flag itself stays set; going back to 7 below makes the
  // airport the single difference in the next check.
  ++*generation;  // a new sign-in
  EXPECT_FALSE(state().completeForCurrentScope());
  --*generation;
  airport = "airport-2";
  EXPECT_FALSE(state().completeForCurrentScope());
  // An empty airport is refused as such, before it is compared with the recorded one.
  airport = "";
  EXPECT_FALSE(state().completeForCurrentScope());
}

TEST_F(EgressRecoveryStateTest, ALegacyCoreCannotSettleAStaleIntentAndStaysClosedOnEveryCall) {
  test::waitFor(ledger().writeNew(pendingIntent("op-stale")));
  // The second round shows that the first neither removed the intent nor left anything behind that
  // would let a repeat succeed.
  for (int call = 0; call < 2; ++call) {
    EXPECT_FALSE(test::waitFor(state().recoverTransactionalEgress(nodes)));
    EXPECT_FALSE(state().complete());
  }
  EXPECT_EQ(test::waitFor(ledger().read()).size(), 1u);
}

TEST_F(EgressRecoveryStateTest, ALegacyCoreRestoresTheRecordedSelection) {
  test::waitFor(selectedFile().write(DurableSelectedNode::fromNode(nodes[1], *identity)));
  EXPECT_TRUE(test::waitFor(state().recoverTransactionalEgress(nodes)));
  // The record holds nodes[1], so HK 02 has to be found by the recorded node and not by its place
  // in the list.
  EXPECT_EQ(applied, std::vector<std::string>{"HK 02"});
  EXPECT_TRUE(test::waitFor(selectedFile().read()));

  // Without an account scope the record is left alone and recovery still completes.
  applied.clear();
  identity.reset();
  EXPECT_TRUE(test::waitFor(state().recoverTransactionalEgress(nodes)));
  EXPECT_TRUE(applied.empty());
  EXPECT_TRUE(logged("[MirdCore] Legacy core has no transactional state; skipping selected-node metadata restoration "
                     "because the account/device scope is unavailable"));
}

TEST_F(EgressRecoveryStateTest, ASignOutDuringTheRestorationLeavesRecoveryIncomplete) {
  test::waitFor(selectedFile().write(DurableSelectedNode::fromNode(nodes[0], *identity)));
  // The name is stored under generation 7, which then becomes 8; restoreLegacyRecord compares the
  // two at its end and returns false, so markComplete is not reached.
  signOutWhileApplying = true;
  EXPECT_FALSE(test::waitFor(state().recoverTransactionalEgress(nodes)));
  EXPECT_FALSE(state().complete());
}

TEST_F(EgressRecoveryStateTest, ATransactionalCoreReplaysUnderTheIdentityAndRemembersIt) {
  transactional = true;
  test::waitFor(ledger().writeNew(pendingIntent("op-stale")));
  EXPECT_TRUE(test::waitFor(state().recoverTransactionalEgress(nodes)));
  EXPECT_TRUE(state().completeForCurrentScope());
  EXPECT_EQ(state().currentIdentity(), identity);
  // Refreshed by the one successful replay up to this point.
  EXPECT_EQ(capabilityRefreshes, 1);
  EXPECT_TRUE(test::waitFor(ledger().read()).empty());  // a clean core leaves no intent behind

  // Blocked: a core that cannot be read keeps the app closed.
  answers.erase("dravi_transactional_egress_recovery");
  // The flag was set by the recovery above, so this also shows that a blocked replay takes it away
  // again.
  EXPECT_FALSE(test::waitFor(state().recoverTransactionalEgress(nodes)));
  EXPECT_FALSE(state().complete());

  // No account: nothing is asked at all.
  calls.clear();
  identity.reset();
  EXPECT_FALSE(test::waitFor(state().recoverTransactionalEgress(nodes)));
  // The missing identity ends the call before replay starts, so not even configure reaches the
  // core.
  EXPECT_TRUE(calls.empty());
}

TEST_F(EgressRecoveryStateTest, ConcurrentRecoveriesOfOneScopeShareOneReplay) {
  transactional = true;
  // Both tasks are created before either is waited for, and they carry the same scope.
  auto first = state().recoverTransactionalEgress(nodes);
  auto second = state().recoverTransactionalEgress(nodes);
  EXPECT_TRUE(test::waitFor(std::move(first)));
  EXPECT_TRUE(test::waitFor(std::move(second)));
  // A replay begins by configuring the core, so a second replay would show up as a second
  // configure call.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "dravi_transactional_egress_configure"), 1);
}

TEST_F(EgressRecoveryStateTest, AFailedInitialisationAnswersFalse) {
  initializes = false;
  EXPECT_FALSE(test::waitFor(state().recoverTransactionalEgress(nodes)));
}

TEST_F(EgressRecoveryStateTest, TheDurableSelectionIsBestEffort) {
  // Copied because identity is reset below, while the expected record still has to be built from
  // it.
  const EgressIdentity signedIn = *identity;
  EXPECT_TRUE(test::waitFor(state().writeDurableSelection(nodes[0])));
  EXPECT_EQ(test::waitFor(selectedFile().read()), DurableSelectedNode::fromNode(nodes[0], signedIn));

  // Without an account scope nothing is written, and the connect is not failed for it.
  identity.reset();
  EXPECT_TRUE(test::waitFor(state().writeDurableSelection(nodes[1])));
  EXPECT_TRUE(logged("[MirdCore] Durable selection has no account/device scope; continuing best-effort"));
  // The record still names nodes[0]: the call without a scope neither replaced nor removed it.
  EXPECT_EQ(test::waitFor(selectedFile().read()), DurableSelectedNode::fromNode(nodes[0], signedIn));
}

TEST_F(EgressRecoveryStateTest, AnAppliedAcknowledgementNeedsTheRecoveryObjectAndItsCommittedIntent) {
  const NativeEgressSwitchResult result{EgressSwitchStatus::committed, "op-1", 4};
  // Nothing has created the recovery object yet, so the state finds none and throws before any
  // ledger is read.
  EXPECT_EQ(test::thrownMessage<StateError>([&] { test::waitFor(state().acknowledgeAppliedSwitch(result)); }),
            "transactional egress recovery is not configured");

  (void)recoveryObject();
  // Set on purpose, so that the cleared flag at the end can be put down to the failed
  // acknowledgement.
  state().markComplete();
  // The object exists now but the ledger is empty, so operation op-1 has no committed intent to
  // settle.
  EXPECT_EQ(test::thrownMessage<StateError>([&] { test::waitFor(state().acknowledgeAppliedSwitch(result)); }),
            "committed host intent is missing or mismatched");
  EXPECT_FALSE(state().complete());
}

}  // namespace
}  // namespace kq
