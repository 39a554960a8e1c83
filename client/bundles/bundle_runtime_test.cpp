/*
 * Drives BundleRuntime against a scripted core, whose answers each test sets through plain fields,
 * and a fake clock that fires the poll on demand. Tests feed a status either through the core and
 * refreshStatus or straight into applyStatus; the difference matters, because only the first
 * leaves a remembered text behind. They then check the held switch, the events, the log lines and
 * the number of calls the core received. Work posted to the event loop, such as the disconnect,
 * runs only once a test drains it.
 */
#include "client/bundles/bundle_runtime.h"

#include <gtest/gtest.h>

#include "client/bundles/testing/scripted_bundle_core.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// The sequence is fixed at 3, so releases and clears in the tests must pass 3 to match. No scope
// is given; a test that needs one adds it.
json engagedDocument(const std::string& switchId) {
  return {{"running", true}, {"kill_switch_engaged", true}, {"kill_switch_policy", {{"switch_id", switchId}, {"sequence", 3}}}};
}

// The runtime keeps references to the core, the transitions and the clock, so they are declared
// before it and outlive it.
class BundleRuntimeTest : public ::testing::Test {
 protected:
  test::ScriptedBundleCore core;
  KillSwitchTransitions transitions;
  test::FakeClock clock;
  BundleRuntime runtime{core, transitions, clock};
  test::LogCapture log;
};

TEST_F(BundleRuntimeTest, MalformedPartsDegradeAsFarAsTheyReach) {
  // The switch is engaged without the core, so the refresh below starts with no remembered text.
  runtime.applyStatus(BundleRuntime::parseStatus(engagedDocument("ks")));
  // A wrong scalar type fails the whole document: not running, but the held switch stays.
  core.statusDocument = json{{"running", "yes"}};
  // refreshStatus catches the parse error and applies notRunningStatus, which brings the policy of
  // "ks" along.
  BundleStatus degraded = runtime.refreshStatus();
  EXPECT_FALSE(degraded.running);
  EXPECT_TRUE(degraded.killSwitchEngaged);
  ASSERT_TRUE(degraded.killSwitchPolicy);
  EXPECT_EQ(degraded.killSwitchPolicy->switchId, "ks");
  EXPECT_EQ(log.count("[BundleRuntime] status parse error: "), 1u);

  // A broken policy only loses the policy.
  BundleStatus noPolicy = BundleRuntime::parseStatus(
      {{"running", true}, {"active_bundle_id", "b1"}, {"kill_switch_policy", {{"switch_id", 5}}}});
  EXPECT_TRUE(noPolicy.running);
  EXPECT_EQ(noPolicy.activeBundleId, "b1");
  EXPECT_FALSE(noPolicy.killSwitchPolicy);

  BundleStatus rows = BundleRuntime::parseStatus(
      {{"packet_templates", {{"template_id", "t"}}}, {"flow_personas", {7, {{"persona_id", "p"}}, {{"persona_id", 7}}}},
       {"scenario_policies", json::array()}, {"lkg_age_seconds", 90.8}, {"last_activation_result", nullptr}});
  // An object where a list belongs leaves the list null and logs its type; the rest of the
  // document is still read.
  EXPECT_FALSE(rows.packetTemplates);
  EXPECT_EQ(log.count("[BundleRuntime] phase-C sub-array has non-list type (object)"), 1u);
  ASSERT_TRUE(rows.flowPersonas);
  // Three rows go in and one survives; only one of the two dropped rows is logged.
  ASSERT_EQ(rows.flowPersonas->size(), 1u);
  EXPECT_EQ(rows.flowPersonas->front().personaId, "p");
  EXPECT_EQ(log.count("[BundleRuntime] phase-C row parse failed; dropping: "), 1u);
  // A list missing from the document stays null, while an empty list, as in the next check,
  // becomes an empty vector. Subscribers can tell the two apart.
  EXPECT_FALSE(rows.protocolTemplates);
  EXPECT_EQ(rows.scenarioPolicies, std::vector<ScenarioPolicyRow>{});
  // The fraction is cut off, not rounded: 90.8 gives 90.
  EXPECT_EQ(rows.lkgAgeSeconds, 90);
  EXPECT_EQ(rows.lastActivationResult, "None");
  // parseStatus itself lets the error out; turning it into a not-running status is the work of
  // refreshStatus.
  EXPECT_THROW(BundleRuntime::parseStatus({{"active_bundle_id", 3}}), FormatException);
}

TEST_F(BundleRuntimeTest, TheSwitchIsHeldUntilAReleaseIsAllowed) {
  std::vector<KillSwitchEvent> events;
  std::vector<KillSwitchTransition> published;
  Subscription a = runtime.subscribeKillSwitchEvents([&](const KillSwitchEvent& e) { events.push_back(e); });
  Subscription b = transitions.subscribe([&](const KillSwitchTransition& t) { published.push_back(t); });

  core.statusDocument = engagedDocument("ks-9");
  // isKillSwitchEngaged refreshes first, so this one call reads the document, applies it and
  // raises the event.
  EXPECT_TRUE(runtime.isKillSwitchEngaged());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].toString(), "KillSwitchEvent(engaged=true, switchId=ks-9)");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].state.switchId, "ks-9");

  // The core forgets it (a restart, a read failure): still held, no event.
  core.statusDocument = json{{"running", true}};
  EXPECT_TRUE(runtime.refreshStatus().killSwitchEngaged);
  core.statusDocument.reset();
  EXPECT_TRUE(runtime.refreshStatus().killSwitchEngaged);
  // Without the function group the status text is not even read, and the not-running status still
  // carries the switch.
  core.group = false;
  EXPECT_TRUE(runtime.refreshStatus().killSwitchEngaged);
  EXPECT_EQ(events.size(), 1u);

  core.group = true;
  core.statusDocument = json{{"running", true}};
  // The permission alone changes nothing; the release happens in the refresh that follows, when
  // the core's status no longer has the switch.
  runtime.setKillSwitchReleaseAllowed(true);
  EXPECT_FALSE(runtime.refreshStatus().killSwitchEngaged);
  ASSERT_EQ(events.size(), 2u);
  // The released status has no policy, so the event cannot say which switch was let go.
  EXPECT_EQ(events[1].toString(), "KillSwitchEvent(engaged=false, switchId=null)");
  EXPECT_FALSE(published.back().engaged);
  EXPECT_EQ(log.count("[BundleRuntime] kill-switch transition: "), 2u);
}

TEST_F(BundleRuntimeTest, PublishesOnlyWhatChangedAfterTheFirstApply) {
  int statuses = 0, protocols = 0, packets = 0, personas = 0, scenarios = 0;
  Subscription s = runtime.subscribeStatus([&](const BundleStatus&) { ++statuses; });
  Subscription p1 = runtime.subscribeProtocolTemplates([&](const auto&) { ++protocols; });
  Subscription p2 = runtime.subscribePacketTemplates([&](const auto&) { ++packets; });
  Subscription p3 = runtime.subscribeFlowPersonas([&](const auto&) { ++personas; });
  Subscription p4 = runtime.subscribeScenarioPolicies([&](const auto&) { ++scenarios; });

  core.statusDocument = json::object();  // equals the not-running status: no status event
  runtime.refreshStatus();
  EXPECT_EQ(statuses, 0);
  // The lists are all null here, yet each stream fires once, because the first apply publishes
  // without comparing.
  EXPECT_EQ(std::vector<int>({protocols, packets, personas, scenarios}), std::vector<int>({1, 1, 1, 1}));

  core.statusDocument = json{{"running", true}, {"flow_personas", {{{"persona_id", "p"}}}}};
  runtime.refreshStatus();
  // The second refresh finds the same text and returns before the apply, so the counts below rise
  // by one at most.
  runtime.refreshStatus();
  EXPECT_EQ(statuses, 1);
  // Only the persona list changed, from null to one row; the other three are set to an equal value
  // and stay silent.
  EXPECT_EQ(std::vector<int>({protocols, packets, personas, scenarios}), std::vector<int>({1, 1, 2, 1}));
}

// A poll that reads the text it applied last skips the parse; a status applied from anywhere
// else, or a release allowed since, makes the same text count again.
TEST_F(BundleRuntimeTest, AnUnchangedStatusTextIsSkippedOnlyWhileItsApplyStillHolds) {
  int personas = 0;
  Subscription p = runtime.subscribeFlowPersonas([&](const auto&) { ++personas; });
  json engaged = engagedDocument("ks");
  engaged["flow_personas"] = json::array({{{"persona_id", "p"}}});
  core.statusDocument = engaged;
  EXPECT_TRUE(runtime.refreshStatus().running);
  // This read stops at the remembered text and returns the status already held.
  EXPECT_TRUE(runtime.refreshStatus().killSwitchEngaged);
  EXPECT_EQ(personas, 1);

  // Released here while the core still reports the switch: the same text engages it again.
  runtime.forceReleaseKillSwitch("ks", 3);
  ASSERT_FALSE(runtime.killSwitchHeld());
  // Copied, since the reference would show the values of the later applies.
  const BundleStatus again = runtime.refreshStatus();
  EXPECT_TRUE(again.running);
  EXPECT_TRUE(again.killSwitchEngaged);
  EXPECT_TRUE(runtime.killSwitchHeld());

  core.statusDocument = json{{"running", true}, {"flow_personas", json::array({{{"persona_id", "q"}}})}};
  runtime.refreshStatus();
  // The first refresh with the new text put the held switch back in, and this one returns that
  // status by the short path.
  EXPECT_TRUE(runtime.refreshStatus().killSwitchEngaged);  // held: no release allowed
  EXPECT_EQ(runtime.currentStatus().flowPersonas->at(0).personaId, "q");

  runtime.setKillSwitchReleaseAllowed(true);
  // The text has not changed, but the permission rules out the short path, so it is parsed again
  // and applied without the switch.
  EXPECT_FALSE(runtime.refreshStatus().killSwitchEngaged);
  runtime.setKillSwitchReleaseAllowed(false);
  // Taking the permission back does not bring the switch back: nothing is held any more, so there
  // is nothing to restore.
  EXPECT_FALSE(runtime.refreshStatus().killSwitchEngaged);
  EXPECT_TRUE(runtime.currentStatus().running);

  // A text that fails to parse is not parsed again on the next poll.
  core.statusDocument = json{{"running", true}, {"active_bundle_id", 3}};
  EXPECT_FALSE(runtime.refreshStatus().running);
  // The text was remembered despite the error, so this call returns early and the log below shows
  // one error, not two.
  EXPECT_FALSE(runtime.refreshStatus().running);
  EXPECT_EQ(log.count("[BundleRuntime] status parse error: "), 1u);
}

TEST_F(BundleRuntimeTest, AnUnchangedPollAsksTheCapabilityOnlyWhenTheTextChanges) {
  core.statusDocument = json{{"running", true}};
  runtime.startPeriodicPoll();
  test::drainEvents();
  clock.advance(std::chrono::seconds(1));
  // The first tick has no remembered text and must ask for the capability; this count is the base
  // for the checks below.
  const int first = core.capabilityReads;
  ASSERT_GE(first, 1);
  for (int i = 0; i < 5; ++i) clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(core.capabilityReads, first) << "the same status text needs no capability document";
  // The status text itself is still read on every tick: one read before the loop and five in it.
  EXPECT_GE(core.statusReads, 6);

  // A new text asks again, and a core that stopped advertising the runtime is read as not running.
  core.statusDocument = json{{"running", true}, {"active_bundle_id", "b2"}};
  core.capabilityDocument = json::object();
  clock.advance(std::chrono::seconds(1));
  // One extra read, caused by the changed text. The runtime then applies not running and forgets
  // the text it had.
  EXPECT_EQ(core.capabilityReads, first + 1);
  EXPECT_FALSE(runtime.currentStatus().running);
  core.advertise({"flow_persona"});
  // The text is the same as on the last tick, but it was not applied then. With nothing
  // remembered, the capability is asked again and the text is parsed now.
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(runtime.currentStatus().activeBundleId, "b2");
}

TEST_F(BundleRuntimeTest, AnEngagedTransitionDisconnectsLaterUnlessARecoveryRuns) {
  int disconnects = 0;
  runtime.setDisconnectHandler([&]() -> QCoro::Task<void> {
    ++disconnects;
    co_return;
  });
  // The flag is set before the engagement, so applyStatus does not queue a disconnect at all and
  // draining finds nothing to run.
  runtime.setConnectRecoveryInProgress(true);
  runtime.applyStatus(BundleRuntime::parseStatus(engagedDocument("a")));
  test::drainEvents();
  EXPECT_EQ(disconnects, 0);

  runtime.setConnectRecoveryInProgress(false);
  // Only a new transition queues a disconnect, so the switch is released before "b" engages.
  // Applying "b" over a held "a" would raise no event.
  runtime.setKillSwitchReleaseAllowed(true);
  runtime.applyStatus(BundleStatus{});
  runtime.setKillSwitchReleaseAllowed(false);
  runtime.applyStatus(BundleRuntime::parseStatus(engagedDocument("b")));
  EXPECT_EQ(disconnects, 0);  // never inside the apply
  test::drainEvents();
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(log.count("[BundleRuntime] disconnect handler returned"), 1u);

  // The co_return after the throw makes the lambda a coroutine, so the error travels inside the
  // task and is met where the handler is awaited.
  runtime.setDisconnectHandler([]() -> QCoro::Task<void> { throw StateError("tunnel busy"); co_return; });
  runtime.setKillSwitchReleaseAllowed(true);
  runtime.applyStatus(BundleStatus{});
  runtime.setKillSwitchReleaseAllowed(false);
  runtime.applyStatus(BundleRuntime::parseStatus(engagedDocument("c")));
  test::drainEvents();
  EXPECT_EQ(log.count("[BundleRuntime] disconnect handler threw: StateError: tunnel busy"), 1u);
  // A failed disconnect does not weaken the hold.
  EXPECT_TRUE(runtime.killSwitchHeld());
}

TEST_F(BundleRuntimeTest, LoadCapCountsUtf8BytesAndReportsBothLengths) {
  // Exactly at the cap, which is still accepted.
  std::string exact(kBundleLoadCapBytes, 'x');
  EXPECT_EQ(test::waitFor(runtime.loadMany(exact)), 0);
  ASSERT_EQ(core.loads.size(), 1u);

  // "é" is two bytes and one UTF-16 unit.
  std::string over;
  // 2621440 characters of two bytes fill the cap of 5242880 bytes. The "x" then makes 5242881
  // bytes but only 2621441 UTF-16 units, so the message shows which length was measured.
  for (std::size_t i = 0; i < kBundleLoadCapBytes / 2; ++i) over += "\xC3\xA9";
  over += "x";
  try {
    test::waitFor(runtime.loadMany(over));
    FAIL() << "an oversized load reached the core";
  } catch (const BundleException& e) {
    EXPECT_STREQ(e.what(), "BundleException: bundle load_many input exceeds 5 MiB cap (5242881 UTF-8 bytes; "
                           "2621441 UTF-16 units)");
  }
  // Still the one load from before: the size is checked before any call to the core.
  EXPECT_EQ(core.loads.size(), 1u);
}

TEST_F(BundleRuntimeTest, CoreCallsAnswerForAMissingGroupOrPathAndLogFailures) {
  core.group = false;
  EXPECT_EQ(test::waitFor(runtime.loadMany("[]")), -2);
  EXPECT_EQ(test::waitFor(runtime.activate("b")), -2);
  EXPECT_EQ(runtime.updateClientIdentity("ap", std::nullopt, std::nullopt), -2);
  // The identity is kept although it could not be sent, and the core received no document.
  EXPECT_EQ(runtime.clientIdentity().airportId, "ap");
  EXPECT_TRUE(core.identities.empty());
  // A missing group is an expected state, so none of these calls logs anything.
  EXPECT_TRUE(log.lines().empty());

  core.group = true;
  core.libraryPath = false;
  // The group is there but the library path is not, which is a different code and does leave a log
  // line.
  EXPECT_EQ(test::waitFor(runtime.activate("b")), -1);
  EXPECT_EQ(log.count("[BundleRuntime] activate aborted: libraryPath null after hasBundleRuntime check"), 1u);

  core.libraryPath = true;
  core.activateAnswers["b"] = -3;
  const int reads = core.statusReads;
  EXPECT_EQ(test::waitFor(runtime.activate("b")), -3);
  EXPECT_EQ(log.count("[BundleRuntime] activate failed: rc=-3 last_error=activation refused"), 1u);
  // Exactly one more read than before the call, although the activation failed.
  EXPECT_EQ(core.statusReads, reads + 1);  // the screens see the core's own account
}

TEST_F(BundleRuntimeTest, IdentityUpdatesKeepAbsentFieldsAndClearEmptyOnes) {
  runtime.updateClientIdentity("old-ap", "hash", "me@example.org");
  // From here the core answers 5, a code that is neither 0 nor the missing-group one, so an update
  // logs it and still returns it.
  core.identityAnswer = 5;
  EXPECT_EQ(runtime.updateClientIdentity("ap", "", std::nullopt, "1.2.3.4:443"), 5);
  // The keys follow the order in which the runtime puts them, not the order of the arguments. The
  // e-mail comes from the first update, as the second left it absent.
  EXPECT_EQ(core.identities.back(), R"({"user_email":"me@example.org","airport_id":"ap","node_id":"1.2.3.4:443"})");
  EXPECT_EQ(log.count("[BundleRuntime] updateClientIdentity rc=5 — kill_switch@1 scope match may behave incorrectly"), 1u);

  // The core's answer is passed on, but the local identity is forgotten whatever that answer is.
  EXPECT_EQ(runtime.clearClientIdentity(), 5);
  EXPECT_EQ(runtime.clientIdentity(), BundleClientIdentity{});
  EXPECT_EQ(core.identities.back(), "{}");
  EXPECT_EQ(core.keys, std::vector<std::string>{""});
  core.group = false;
  core.sessionKeyFunction = false;
  EXPECT_EQ(runtime.clearClientIdentity(), -2);
  // The key function is missing as well by now, so the second sign-out adds no key call.
  EXPECT_EQ(core.keys.size(), 1u);
}

TEST_F(BundleRuntimeTest, SessionKeyGoesInBeforeALoadAndRecoveryNeedsAnAcceptedKey) {
  std::optional<std::string> key = "";
  // A copy: g++ 12 moves from a captured variable named in co_return.
  runtime.setSessionKeyProvider([&]() -> QCoro::Task<std::optional<std::string>> { co_return std::optional<std::string>(key); });
  EXPECT_FALSE(test::waitFor(runtime.installRecoverySessionKey()));
  test::waitFor(runtime.loadMany("[]"));
  EXPECT_TRUE(core.keys.empty());

  key = "00ff";
  core.sessionKeyAnswer = -2;
  // The core answers -2 to the key, and the load carries on without a log line.
  test::waitFor(runtime.loadMany("[]"));
  EXPECT_EQ(core.keys, std::vector<std::string>{"00ff"});
  EXPECT_EQ(log.count("[BundleRuntime] setSessionKey rc="), 0u);
  // The same -2 counts as a failure here, because recovery needs an answer of 0.
  EXPECT_FALSE(test::waitFor(runtime.installRecoverySessionKey()));

  core.sessionKeyAnswer = -1;
  core.lastErrorText = "no device key";
  // With -1 the load still goes ahead, but the core's own error text reaches the log.
  test::waitFor(runtime.loadMany("[]"));
  EXPECT_EQ(log.count("[BundleRuntime] setSessionKey rc=-1 last_error=no device key — LKG persistence may be skipped"), 1u);

  core.sessionKeyAnswer = 0;
  EXPECT_TRUE(test::waitFor(runtime.installRecoverySessionKey()));

  runtime.setSessionKeyProvider([]() -> QCoro::Task<std::optional<std::string>> {
    throw StateError("locked");
    co_return std::nullopt;
  });
  EXPECT_FALSE(test::waitFor(runtime.installRecoverySessionKey()));
  EXPECT_EQ(test::waitFor(runtime.loadMany("[]")), 0);  // the load goes on without a key
  // One line, although the provider was called twice: the recovery path logs its failure with
  // other words.
  EXPECT_EQ(log.count("[BundleRuntime] session-key provider threw: StateError: locked"), 1u);
}

TEST_F(BundleRuntimeTest, ThePollStartsOnceAndFollowsItsPredicate) {
  runtime.startPeriodicPoll();
  // If this call started a second timer, the three seconds below would give six reads instead of
  // three.
  runtime.startPeriodicPoll();
  EXPECT_EQ(log.count("[BundleRuntime] periodic poll started (interval=1000ms)"), 1u);
  clock.advance(std::chrono::seconds(3));
  EXPECT_EQ(core.statusReads, 3);

  bool busy = false;
  runtime.setPollPredicate([&] { return busy; });
  // The predicate returns false, so both ticks are counted as skipped and the core is not read.
  clock.advance(std::chrono::seconds(2));
  EXPECT_EQ(core.statusReads, 3);
  EXPECT_EQ(runtime.skippedPollTicks(), 2);
  busy = true;
  core.duringStatus = [] { throw StateError("core gone"); };
  clock.advance(std::chrono::seconds(1));
  // Three polled, two skipped and one that threw: the counter rises before anything can fail.
  EXPECT_EQ(runtime.pollTicks(), 6);
  EXPECT_EQ(log.count("[BundleRuntime] periodic poll tick threw: StateError: core gone"), 1u);
}

TEST_F(BundleRuntimeTest, ReleasesTakeOnlyTheHeldSwitchAndTheBlockedNoticeComesOnce) {
  std::vector<KillSwitchEvent> events;
  Subscription s = runtime.subscribeKillSwitchEvents([&](const KillSwitchEvent& e) { events.push_back(e); });
  // The text "true" is not accepted as a boolean true, so the envelope is ignored.
  runtime.applyJournaledKillSwitch(json{{"payload_kind", "kill_switch"}, {"sequence", 4}, {"payload", {{"engaged", "true"}}}});
  EXPECT_FALSE(runtime.killSwitchHeld());
  runtime.applyJournaledKillSwitch(journalOnlyKillSwitchEnvelope("ks", 4, "airport", "ap"));
  ASSERT_TRUE(runtime.killSwitchHeld());
  // The sequence 4 stands on the envelope, so seeing it in the reference shows that it was copied
  // into the policy.
  EXPECT_EQ(runtime.engagedKillSwitchRef(), (KillSwitchRef{"ks", 4, "airport", std::nullopt}));
  EXPECT_EQ(runtime.currentStatus().killSwitchPolicy->scopeValue, "ap");

  runtime.markRemoteClearBlocked();
  runtime.markRemoteClearBlocked();
  EXPECT_EQ(events.size(), 2u);  // the engagement, then the one blocked notice
  EXPECT_TRUE(transitions.needsCoreUpdate());

  // The id is right but the sequence is 5 instead of 4, so no permission is given and the switch
  // returns in the same apply.
  runtime.forceReleaseKillSwitch("ks", 5);
  EXPECT_TRUE(runtime.killSwitchHeld());
  runtime.forceReleaseKillSwitch("ks", 4);
  EXPECT_FALSE(runtime.killSwitchHeld());
  EXPECT_FALSE(runtime.remoteClearBlocked());
  // The permission is taken back after the release, so the next switch will be held like this one
  // was.
  EXPECT_FALSE(runtime.killSwitchReleaseAllowed());
  EXPECT_FALSE(runtime.engagedKillSwitchRef());

  runtime.applyJournaledKillSwitch(journalOnlyKillSwitchEnvelope("other", 2, "global", std::nullopt));
  // No id is passed: a change of scope drops the held switch, here "other", without a match.
  runtime.releaseForScopeChange();
  EXPECT_FALSE(runtime.killSwitchHeld());
  EXPECT_FALSE(events.back().engaged);
}

TEST_F(BundleRuntimeTest, AClearRecordsTheOwnerTextOnlyForCodeOne) {
  core.statusDocument = engagedDocument("ks");
  (*core.statusDocument)["kill_switch_policy"]["scope"] = "global";
  runtime.refreshStatus();
  core.clearAnswer = 1;
  core.ownerText = "remote_kill_switch_owner:{}";
  // Code 1 gives no permission, so the refresh inside the clear leaves the switch held.
  EXPECT_EQ(runtime.clearRemoteKillSwitch("ks", 3), 1);
  EXPECT_EQ(runtime.lastClearError(), "remote_kill_switch_owner:{}");
  EXPECT_TRUE(runtime.killSwitchHeld());
  core.clearAnswer = 0;
  EXPECT_EQ(runtime.clearRemoteKillSwitch("ks", 3), 0);
  // The owner text from the first attempt is gone, because any code other than 1 resets it.
  EXPECT_EQ(runtime.lastClearError(), std::nullopt);
  // Two things meet here: the permission given for "ks" with sequence 3, and a status read after
  // the clear that no longer reports the switch. The permission alone would not release it.
  EXPECT_FALSE(runtime.killSwitchHeld());
  EXPECT_FALSE(runtime.killSwitchReleaseAllowed());
}

}  // namespace
}  // namespace kq
