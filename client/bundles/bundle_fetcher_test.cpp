/*
 * Drives the fetcher against a scripted core and panel, a fake clock and real stores in a
 * temporary directory, then checks requests, cursors, journal and log lines. Most tests bind a
 * scope, restore its cursors, start without an immediate cycle, queue the panel's answers and run
 * cycles to their end. The restore has to follow the bind, and answers have to be queued before
 * the cycle that takes them, since each query uses one up. The remote-clear tests add a held
 * switch and a panel verdict on top of the same fixture.
 */
#include "client/bundles/bundle_fetcher.h"

#include <deque>

#include <gtest/gtest.h>

#include "client/bundles/testing/scripted_bundle_core.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Without an id the bundle is named after kind and sequence, as in flow_persona-2, which the
// activation checks rely on. A kill switch uses its bundle id as switch id, because the journal
// lookup compares the bundle id with the held switch.
json envelope(const std::string& kind, std::int64_t sequence, const std::string& id = "") {
  json e{{"bundle_id", id.empty() ? kind + "-" + std::to_string(sequence) : id},
         {"payload_kind", kind},
         {"sequence", sequence}};
  if (kind == kKillSwitchKind) e["payload"] = {{"switch_id", e["bundle_id"]}, {"scope", "global"}, {"engaged", true}};
  return e;
}

// The panel as the fetcher sees it: each query takes the next scripted answer (a data object, or
// an error to throw), and the parameters of every query are kept.
struct ScriptedPanel {
  std::deque<std::function<json()>> answers;
  std::vector<json> requests;
  std::function<void()> during;
  void answer(json data) {
    answers.push_back([data] { return data; });
  }
  void fail(const std::string& message) {
    // The return type is spelled out because a lambda that only throws would deduce void and not
    // fit a function returning json.
    answers.push_back([message]() -> json { throw StateError(message); });
  }
};

class BundleFetcherTest : public ::testing::Test {
 protected:
  BundleFetcherTest() {
    core.advertise({"flow_persona", "scenario_policy", "kill_switch"});
    core.statusDocument = json{{"running", true}};
  }

  BundleFetchApi api() {
    return BundleFetchApi{[this](std::string action, json params) -> QCoro::Task<json> {
      EXPECT_EQ(action, "user.bundle_runtime_fetch");
      panel.requests.push_back(params);
      if (panel.during) panel.during();
      // A query nobody scripted fails like a panel error, so an extra cycle shows up as a failed
      // request and does not hang the test.
      if (panel.answers.empty()) throw StateError("no answer scripted");
      auto next = panel.answers.front();
      panel.answers.pop_front();
      co_return next();
    }};
  }

  // Binds the scope "ap"/"digest" and starts without the immediate cycle.
  void bindAndStart() {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(fetcher.setAuthScope("ap", "digest"));
    test::waitFor(fetcher.restoreCursor());
    // Without the immediate cycle, the test decides when the first query goes out.
    fetcher.start(false);
  }

  void cycle() { test::waitFor(fetcher.runCycle()); }

  // The order matters: the fetcher keeps references to the core, runtime, preferences and clock,
  // so they are declared before it and destroyed after it.
  test::TempDir dir;
  test::ScriptedBundleCore core;
  KillSwitchTransitions transitions;
  test::FakeClock clock;
  BundleRuntime runtime{core, transitions, clock};
  ScriptedPanel panel;
  PreferencesStore preferences{dir.file("prefs.json")};
  ConfirmedEnvelopeJournal journal{dir.path()};
  // The fixed seed makes the jitter repeat from run to run.
  BundleFetcher fetcher{BundleFetcherParts{runtime, core, api(), preferences, journal, clock, makeRandomSource(7), "appstore",
                                           [](std::string_view id) { return "digest-of-" + std::string(id); }}};
  test::LogCapture log;
};

TEST_F(BundleFetcherTest, StartsOnceOnlyOnACoreWithTheRuntimeAndRunsOneCycleForAStartAndAKick) {
  // An empty capability document stands for a core without the bundle runtime, on which start must
  // leave the fetcher stopped.
  core.capabilityDocument = json::object();
  fetcher.start();
  EXPECT_FALSE(fetcher.running());
  EXPECT_EQ(log.count("[BundleFetcher] start skipped: kernel does not advertise bundle_runtime capability"), 1u);

  core.advertise({"flow_persona"});
  ASSERT_TRUE(fetcher.setAuthScope("ap", "digest"));
  panel.answer(json{{"envelopes", json::array()}});
  fetcher.start();
  fetcher.start();
  EXPECT_EQ(log.count("[BundleFetcher] start ignored: already running"), 1u);
  test::waitFor(fetcher.runCycle());  // joins or follows the immediate one: never two fetches
  // Lets queued events run, so a second fetch posted by start would be counted below.
  test::drainEvents();
  EXPECT_EQ(panel.requests.size(), 1u);
  EXPECT_EQ(panel.requests[0]["build_channel"], "appstore");
  EXPECT_EQ(panel.requests[0]["bundle_runtime"]["kernel_version"], "2.18.3");
  EXPECT_TRUE(fetcher.timerArmed());
  fetcher.stop();
  EXPECT_FALSE(fetcher.timerArmed());
  EXPECT_EQ(log.count("[BundleFetcher] stopped: attempts=1 success=1 fail=0 staged=0 activations=0"), 1u);
}

TEST_F(BundleFetcherTest, FailedRequestsBackOffWithFullJitterAndASuccessResetsTheCount) {
  // Indexed by failures in a row. No failure gives the normal 300 s, then the ceiling is 60 s
  // doubled for each further failure: the sixth gives 1920, and the seventh would give 3840 and is
  // capped at 3600.
  const std::int64_t seconds[] = {300, 60, 120, 240, 480, 960, 1920, 3600, 3600};
  for (std::int64_t n = 0; n < 9; ++n)
    EXPECT_EQ(BundleFetcher::backoffCeiling(n), std::chrono::seconds(seconds[n])) << n;
  // A large count must not overflow: 60 s doubled 39 times is about 3.3e19 microseconds, beyond
  // the 9.2e18 that 64 signed bits hold.
  EXPECT_EQ(BundleFetcher::backoffCeiling(40), 3600s);

  bindAndStart();
  for (int i = 0; i < 3; ++i) panel.fail("panel down");
  cycle();
  cycle();
  cycle();
  EXPECT_EQ(fetcher.consecutiveFailures(), 3);
  // The third failure in a row doubles 60 s twice. Only the ceiling is checked, because the delay
  // itself is random.
  EXPECT_EQ(log.count("s (full-jitter ceiling=240s)"), 1u);
  panel.answer(json{{"envelopes", json::array()}});
  cycle();
  EXPECT_EQ(fetcher.consecutiveFailures(), 0);
  panel.fail("again");
  cycle();
  // Two lines with 60 s: the very first failure and this one, which counts as a first failure
  // again after the success.
  EXPECT_EQ(log.count("s (full-jitter ceiling=60s)"), 2u);
}

TEST_F(BundleFetcherTest, AFiredRetryWhoseCycleEndsWithoutATimerArmsThePeriodicOne) {
  bindAndStart();
  panel.fail("panel down");
  cycle();
  ASSERT_TRUE(fetcher.timerArmed());  // the retry
  core.capabilityDocument = json::object();  // the next cycle is skipped at once
  // The first retry waits at most 60 s, so 61 s is past it whatever the jitter was.
  clock.advance(61s);
  test::drainEvents();
  EXPECT_EQ(log.count("[BundleFetcher] tick skipped: capability disappeared"), 1u);
  // The skipped cycle armed nothing itself. Without the periodic timer, fetching would stop for
  // good.
  EXPECT_TRUE(fetcher.timerArmed());
  core.advertise({"flow_persona"});
  panel.answer(json{{"envelopes", json::array()}});
  clock.advance(300s);
  test::drainEvents();
  // The failed request and the periodic one. The skipped cycle in between never asked the panel.
  EXPECT_EQ(panel.requests.size(), 2u);
}

TEST_F(BundleFetcherTest, AFailedActivationHoldsItsKindAndKeepsItsJournal) {
  bindAndStart();
  panel.answer(json{{"envelopes", {envelope("flow_persona", 2)}}});
  cycle();
  ASSERT_EQ(fetcher.confirmedEnvelopes().size(), 1u);

  // Makes the middle one of three envelopes of the same kind fail to activate.
  core.activateAnswers["flow_persona-6"] = -3;
  panel.answer(json{{"envelopes", {envelope("flow_persona", 5), envelope("flow_persona", 6), envelope("flow_persona", 7),
                                   envelope("scenario_policy", 4)}}});
  cycle();
  // flow_persona-7 is not tried once 6 has failed, because activating it would step over the gap.
  // The other kind goes on unaffected.
  EXPECT_EQ(core.activations, (std::vector<std::string>{"flow_persona-2", "flow_persona-5", "flow_persona-6",
                                                        "scenario_policy-4"}));
  // The last sequence confirmed before the failure, although the batch reached 7.
  EXPECT_EQ(fetcher.kindCursors().at("flow_persona"), 5);
  EXPECT_EQ(fetcher.kindCursors().at("scenario_policy"), 4);
  // The failed kind keeps what it had; the other kind is replaced.
  auto stored = journal.read(*fetcher.scopeKey());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  // Version 2 stays journaled although 5 was activated: a kind's journal is replaced only when its
  // whole run succeeds.
  EXPECT_EQ((*stored)[0]["bundle_id"], "flow_persona-2");
  EXPECT_EQ((*stored)[1]["bundle_id"], "scenario_policy-4");
  // kill_switch appears with 0 because requestCursors enters every requested kind, whether or not
  // the panel sent any of it.
  EXPECT_EQ(*preferences.getString("bundle_runtime_since_sequence_v1." + *fetcher.scopeKey()),
            R"({"flow_persona":5,"kill_switch":0,"scenario_policy":4})");
  // The lowest of 5, 0 and 4.
  EXPECT_EQ(preferences.getInt("bundle_runtime_since_seq." + *fetcher.scopeKey()), 0);

  // The failed envelope comes again from the held cursor.
  panel.answer(json{{"envelopes", json::array()}});
  cycle();
  EXPECT_EQ(panel.requests.back()["since_sequence"]["flow_persona"], 5);
}

TEST_F(BundleFetcherTest, AnUnrequestedKindHoldsEveryCursorForTheBatch) {
  bindAndStart();
  // The unknown kind sits in the middle, so the test shows what happens to the envelopes before
  // and after it, and the panel's own next cursor of 20 is there to be ignored.
  panel.answer(json{{"envelopes", {envelope("scenario_policy", 3), envelope("mystery", 9), envelope("flow_persona", 8)}},
                    {"next_since_sequence", {{"flow_persona", 20}}}});
  cycle();
  EXPECT_EQ(log.count("[BundleFetcher] malformed payload_kind; holding all requested cursors"), 1u);
  // The envelope before the unknown kind is activated, the one after it is not.
  EXPECT_EQ(core.activations, std::vector<std::string>{"scenario_policy-3"});
  // Even scenario_policy stays at 0 after its activation, so the whole batch is asked for again.
  for (const auto& [kind, cursor] : fetcher.kindCursors()) EXPECT_EQ(cursor, 0) << kind;
}

TEST_F(BundleFetcherTest, ASignOutDuringStagingDiscardsTheBatch) {
  bindAndStart();
  // Signs out while the core is loading the batch, which is after the request and before any
  // activation.
  core.duringLoad = [&] { fetcher.clearScope(); };
  panel.answer(json{{"envelopes", {envelope("flow_persona", 1)}}});
  cycle();
  EXPECT_EQ(log.count("[BundleFetcher] discarded staged batch from superseded auth scope"), 1u);
  EXPECT_TRUE(core.activations.empty());
  EXPECT_TRUE(fetcher.kindCursors().empty());
}

TEST_F(BundleFetcherTest, BindingTheSameScopeKeepsStateAndAnEmptyOneUnbinds) {
  bindAndStart();
  panel.answer(json{{"envelopes", {envelope("flow_persona", 4)}}});
  cycle();
  const std::int64_t generation = fetcher.generation();
  // The padded id is trimmed to the same scope key. The generation stays too, so a result still on
  // its way remains valid.
  EXPECT_TRUE(fetcher.setAuthScope(" ap ", "digest"));
  EXPECT_EQ(fetcher.generation(), generation);
  EXPECT_EQ(fetcher.confirmedEnvelopes().size(), 1u);
  // A blank airport id binds nothing, and it also drops the scope that was bound.
  EXPECT_FALSE(fetcher.setAuthScope("", "digest"));
  EXPECT_FALSE(fetcher.scopeKey());
  EXPECT_TRUE(fetcher.confirmedEnvelopes().empty());
}

TEST_F(BundleFetcherTest, AnEmptySnapshotWithdrawsTheNamedKinds) {
  bindAndStart();
  panel.answer(json{{"envelopes", {envelope("flow_persona", 4), envelope("scenario_policy", 2)}}});
  cycle();
  // No envelopes, but flow_persona gets a next cursor: the panel has nothing left for it up to 9.
  // scenario_policy is listed as skipped, so its absence proves nothing and it has to stay.
  panel.answer(json{{"envelopes", json::array()}, {"next_since_sequence", {{"flow_persona", 9}}},
                    {"skipped", {{{"payload_kind", "scenario_policy"}}}}});
  cycle();
  ASSERT_EQ(fetcher.confirmedEnvelopes().size(), 1u);
  EXPECT_EQ(fetcher.confirmedEnvelopes()[0]["payload_kind"], "scenario_policy");
  EXPECT_EQ(fetcher.kindCursors().at("flow_persona"), 9);
}

TEST_F(BundleFetcherTest, RestoreResetsCursorsTheJournalCannotBackAndShowsAJournaledSwitch) {
  const std::string key = bundleScopeKey("ap", "digest");
  // Three stored cursors, of which the journal written next backs only two.
  preferences.setString("bundle_runtime_since_sequence_v1." + key, R"({"flow_persona":7,"scenario_policy":3,"kill_switch":2})");
  journal.write(key, {envelope("scenario_policy", 3), envelope(kKillSwitchKind, 2, "ks")});
  ASSERT_TRUE(fetcher.setAuthScope("ap", "digest"));
  test::waitFor(fetcher.restoreCursor());
  // Drops from 7 to 0, since no flow_persona envelope is journaled that the core could be given
  // again.
  EXPECT_EQ(fetcher.kindCursors().at("flow_persona"), 0);
  EXPECT_EQ(fetcher.kindCursors().at("scenario_policy"), 3);
  EXPECT_EQ(fetcher.kindCursors().at("kill_switch"), 2);
  // Held from the journal alone, before any status from the core or answer from the panel.
  EXPECT_TRUE(runtime.killSwitchHeld());
  EXPECT_EQ(runtime.currentStatus().killSwitchPolicy->switchId, "ks");
  // The switch is in the journal, so nothing was lost that the panel would have to confirm.
  EXPECT_FALSE(fetcher.killSwitchResyncPending());

  // Without a journal every cursor goes, and the kill-switch cursor asks the panel's word.
  fetcher.clearScope();
  journal.remove(key);
  ASSERT_TRUE(fetcher.setAuthScope("ap", "digest"));
  test::waitFor(fetcher.restoreCursor());
  EXPECT_TRUE(fetcher.kindCursors().empty());
  EXPECT_EQ(fetcher.sinceSeq(), 0);
  // The stored kill-switch cursor was 2 and no journal is left to show what it stood for.
  EXPECT_TRUE(fetcher.killSwitchResyncPending());

  fetcher.clearScope();
  // With the per-kind entry gone, the restore falls back to the single cursor, which is negative
  // here and must be refused.
  preferences.remove("bundle_runtime_since_sequence_v1." + key);
  preferences.setInt("bundle_runtime_since_seq." + key, -5);
  ASSERT_TRUE(fetcher.setAuthScope("ap", "digest"));
  test::waitFor(fetcher.restoreCursor());
  EXPECT_EQ(log.count("[BundleFetcher] restoreSinceSeq rejected negative value=-5"), 1u);
  EXPECT_EQ(fetcher.sinceSeq(), 0);
}

TEST_F(BundleFetcherTest, ASingleCursorMovesOntoTheOnlyRequestedKind) {
  const std::string key = bundleScopeKey("ap", "digest");
  preferences.setInt("bundle_runtime_since_seq." + key, 12);
  journal.write(key, {envelope("scenario_policy", 12)});
  core.advertise({"scenario_policy"});
  ASSERT_TRUE(fetcher.setAuthScope("ap", "digest"));
  test::waitFor(fetcher.restoreCursor());
  // The restore resets the single cursor once a journal backs the kinds; a bare one moves over.
  EXPECT_EQ(fetcher.requestCursors({"scenario_policy"}).at("scenario_policy"), 0);
  // A second fetcher with no scope bound, so no restore resets the 12 it is given.
  BundleFetcher fresh{BundleFetcherParts{runtime, core, api(), preferences, journal, clock, makeRandomSource(1), "",
                                         [](std::string_view id) { return std::string(id); }}};
  fresh.restoreSinceSeq(12);
  // Both spellings reduce to one kind. With two distinct kinds the single cursor would not be
  // moved, as it could belong to either.
  EXPECT_EQ(fresh.requestCursors({" scenario_policy ", "scenario_policy"}), (KindCursors{{"scenario_policy", 12}}));
}

class RemoteClearTest : public BundleFetcherTest {
 protected:
  // A global switch held and journaled, the panel saying it is off.
  void holdSwitch(bool coreRunning = false) {
    bindAndStart();
    // applyRemoteClear installs the session key before it calls the core, so without a provider
    // the clear would not be reached.
    runtime.setSessionKeyProvider([]() -> QCoro::Task<std::optional<std::string>> { co_return std::string("00"); });
    core.statusDocument = json{{"running", coreRunning},
                               {"kill_switch_engaged", true},
                               {"kill_switch_policy", {{"switch_id", "ks"}, {"sequence", 4}, {"scope", "global"}}}};
    // This is what makes the runtime hold ks at 4. Changing the status document alone does not.
    runtime.refreshStatus();
    panel.answer(json{{"envelopes", json::array()}});
    cycle();  // mirrors the core's switch into the journal when its runtime runs
  }
  // The verdict evaluates global, the scope of the held switch, and node, the scope of the owner
  // records used further down. A scope left out here would not be acted on.
  void verdictOff(json more = json::array()) {
    panel.answer(json{{"envelopes", more},
                      {"kill_switch_state", {{"authoritative", true}, {"engaged", false}, {"evaluated_scopes", {"global", "node"}}}}});
  }
};

TEST_F(RemoteClearTest, ASignedClearReleasesTheSwitchAndEmptiesTheJournalOfSwitches) {
  holdSwitch(true);
  ASSERT_EQ(fetcher.confirmedEnvelopes().size(), 1u);
  // Mirrored from the core's status, with no panel envelope behind it, so it is marked as not to
  // be replayed.
  EXPECT_EQ(fetcher.confirmedEnvelopes()[0]["journal_only"], true);
  core.clearAnswer = 0;
  verdictOff({envelope("flow_persona", 1)});
  cycle();
  EXPECT_EQ(core.clears, std::vector<std::string>{"ks@4"});
  EXPECT_FALSE(runtime.killSwitchHeld());
  // The switch is gone and the batch of the same answer has been taken, so a successful clear lets
  // the cycle go on.
  ASSERT_EQ(fetcher.confirmedEnvelopes().size(), 1u);
  EXPECT_EQ(fetcher.confirmedEnvelopes()[0]["payload_kind"], "flow_persona");
}

TEST_F(RemoteClearTest, ACoreThatCannotClearOfflineBlocksOnceAndStagesNothing) {
  // The core is stopped and does not advertise the offline clear, so the attempt ends before the
  // core is called.
  holdSwitch(false);
  std::vector<KillSwitchEvent> events;
  Subscription s = runtime.subscribeKillSwitchEvents([&](const KillSwitchEvent& e) { events.push_back(e); });
  verdictOff({envelope("flow_persona", 1)});
  verdictOff({envelope("flow_persona", 1)});
  cycle();
  cycle();
  EXPECT_EQ(log.count("[BundleFetcher] remote clear requires a newer kernel"), 2u);
  // Two blocked cycles raise one event: the listener hears of the change, not of each attempt.
  EXPECT_EQ(events.size(), 1u);
  EXPECT_TRUE(runtime.remoteClearBlocked());
  EXPECT_TRUE(transitions.needsCoreUpdate());
  // While the clear is blocked, the envelopes that came with the verdict are not handed to the
  // core.
  EXPECT_TRUE(core.loads.empty());
  EXPECT_TRUE(runtime.killSwitchHeld());
}

TEST_F(RemoteClearTest, ClearCodesReleaseOnlyWhatTheJournalAndTheOwnerAllow) {
  // The held switch is always ks at 4. journaledSequence is what the journal has for it, and
  // ownerHeld says whether the owner's switch takes its place.
  struct Case {
    const char* name;
    std::int64_t rc;
    std::string owner;
    std::int64_t journaledSequence;
    bool released;
    bool ownerHeld;
  };
  // Node me:443 is this client. An owner on x:1 therefore does not concern it and the hold is
  // released, while an owner on me:443 replaces it. The sequence 3.0 is not an integer, so that
  // owner record is not used and the hold stays.
  const Case cases[] = {
      {"none held, same switch journaled", 2, "", 4, true, false},
      {"none held, other sequence journaled", 2, "", 5, false, false},
      {"owned by another node", 1, R"(remote_kill_switch_owner:{"switch_id":"o","sequence":9,"scope":"node","scope_value":"x:1"})", 4, true, false},
      {"owned by this node", 1, R"(remote_kill_switch_owner:{"switch_id":"o","sequence":9,"scope":"node","scope_value":"me:443"})", 4, false, true},
      {"owner sequence not an integer", 1, R"(remote_kill_switch_owner:{"switch_id":"o","sequence":3.0,"scope":"node","scope_value":"x:1"})", 4, false, false},
      {"refused", -1, "", 4, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BundleFetcherTest::TearDown();
    // Each row builds its own core, runtime, stores and fetcher, so a released or replaced switch
    // does not carry over to the next.
    test::ScriptedBundleCore localCore;
    localCore.advertise({"flow_persona", "kill_switch"});
    // The core is stopped in every row, so without this flag the clear would be blocked before its
    // code mattered.
    localCore.capabilityDocument->at("bundle_runtime")["offline_remote_clear"] = true;
    KillSwitchTransitions localTransitions;
    BundleRuntime localRuntime{localCore, localTransitions, clock};
    test::TempDir localDir;
    PreferencesStore localPreferences{localDir.file("p.json")};
    ConfirmedEnvelopeJournal localJournal{localDir.path()};
    BundleFetcher localFetcher{BundleFetcherParts{localRuntime, localCore, api(), localPreferences, localJournal, clock,
                                                  makeRandomSource(3), "", [](std::string_view id) { return std::string(id); }}};
    localRuntime.setSessionKeyProvider([]() -> QCoro::Task<std::optional<std::string>> { co_return std::string("00"); });
    // Gives the runtime the node id that scopeMatches compares with the owner's scope value.
    localRuntime.updateClientIdentity("ap", "digest", std::nullopt, "me:443");
    ASSERT_TRUE(localFetcher.setAuthScope("ap", "digest"));
    localJournal.write(*localFetcher.scopeKey(),
                       {journalOnlyKillSwitchEnvelope("ks", c.journaledSequence, "global", std::nullopt)});
    test::waitFor(localFetcher.restoreCursor());
    localCore.statusDocument = json{{"running", false},
                                    {"kill_switch_engaged", true},
                                    {"kill_switch_policy", {{"switch_id", "ks"}, {"sequence", 4}, {"scope", "global"}}}};
    localRuntime.refreshStatus();
    localCore.clearAnswer = c.rc;
    localCore.ownerText = c.owner;
    // Set after refreshStatus: the runtime still holds ks while the core reports none, which is
    // the state code 2 describes.
    if (c.rc == 2) localCore.statusDocument = json{{"running", false}};
    localFetcher.start(false);
    verdictOff();
    test::waitFor(localFetcher.runCycle());
    EXPECT_EQ(localRuntime.killSwitchHeld(), !c.released);
    if (c.ownerHeld) {
      EXPECT_EQ(localRuntime.currentStatus().killSwitchPolicy->switchId, "o");
      EXPECT_EQ(localFetcher.confirmedEnvelopes().back()["payload"]["scope_value"], "me:443");
    }
    localFetcher.stop();
  }
  // The owner on this node and the unusable owner record. The refused row logs -1, and a code 2
  // without a matching journal entry returns without this line.
  EXPECT_EQ(log.count("[BundleFetcher] authoritative remote kill-switch clear rejected: rc=1"), 2u);
}

TEST_F(BundleFetcherTest, RecoveryReplaysTheJournalAndFailsClosedOnKillSwitches) {
  // Signed out: the answer rests on the held switch alone.
  EXPECT_TRUE(test::waitFor(fetcher.recoverForConnect()));

  const std::string key = bundleScopeKey("ap", "digest");
  journal.write(key, {envelope("scenario_policy", 3), journalOnlyKillSwitchEnvelope("j", 1, "global", std::nullopt)});
  ASSERT_TRUE(fetcher.setAuthScope("ap", "digest"));
  test::waitFor(fetcher.restoreCursor());
  ASSERT_TRUE(runtime.killSwitchHeld());  // the journal-only switch shows at once
  // Clears the switch from the runtime but not from the journal, so the next answer can rest only
  // on the journal.
  runtime.setKillSwitchReleaseAllowed(true);
  runtime.applyStatus(BundleStatus{});
  runtime.setKillSwitchReleaseAllowed(false);

  // No device key: no replay; a journaled switch refuses the connect.
  runtime.setSessionKeyProvider([]() -> QCoro::Task<std::optional<std::string>> { throw StateError("locked"); co_return std::nullopt; });
  // Without the key the core cannot be prepared. The runtime holds nothing now, yet the journaled
  // switch is enough to refuse.
  EXPECT_FALSE(test::waitFor(fetcher.recoverForConnect()));
  EXPECT_TRUE(core.loads.empty());

  // The core now rejects the policy: it leaves the journal and its cursor rewinds. The journal-only
  // switch is never handed to the core.
  runtime.setSessionKeyProvider([]() -> QCoro::Task<std::optional<std::string>> { co_return std::string("00"); });
  // A negative load result makes replay return false before it activates anything.
  core.loadAnswer = -4;
  // A rejected policy does not stop the connect, only a held switch does, and the runtime holds
  // none at this point.
  EXPECT_TRUE(test::waitFor(fetcher.recoverForConnect()));
  ASSERT_EQ(core.loads.size(), 1u);
  EXPECT_EQ(json::parse(core.loads[0])[0]["bundle_id"], "scenario_policy-3");
  EXPECT_EQ(fetcher.kindCursors().at("scenario_policy"), 0);
  // The journal-only switch is left. The pruned policy is gone from disk as well as from memory.
  ASSERT_EQ(journal.read(key)->size(), 1u);

  // A journaled engaged switch that replays is held, and one cycle asks the panel first.
  journal.write(key, {envelope(kKillSwitchKind, 6, "ks")});
  // Binding the same scope again would keep the old state, so it is cleared first to make the
  // restore read the new journal.
  fetcher.clearScope();
  ASSERT_TRUE(fetcher.setAuthScope("ap", "digest"));
  test::waitFor(fetcher.restoreCursor());
  core.loadAnswer = 0;
  core.statusDocument = json{{"running", true}, {"kill_switch_engaged", true},
                             {"kill_switch_policy", {{"switch_id", "ks"}, {"sequence", 6}, {"scope", "global"}}}};
  panel.answer(json{{"envelopes", json::array()}});
  // The core reports ks as engaged, and the panel's answer carries no verdict that could release
  // it.
  EXPECT_FALSE(test::waitFor(fetcher.recoverForConnect()));
  EXPECT_EQ(panel.requests.size(), 1u);
  // Recovery started the loop itself, without the immediate cycle, which is why only one request
  // was counted.
  EXPECT_TRUE(fetcher.running());
}

// A recovery that waited across a change of account leaves the new account's cursors alone.
TEST_F(BundleFetcherTest, RecoveryDropsItsPruneWhenTheScopeChangedWhileItWaited) {
  bindAndStart();
  panel.answer(json{{"envelopes", {envelope("scenario_policy", 9)}}});
  cycle();
  fetcher.stop();
  // The second account has the same kind at another sequence, so a prune under the wrong scope
  // would be visible.
  journal.write(bundleScopeKey("ap", "other"), {envelope("scenario_policy", 3)});
  ASSERT_TRUE(fetcher.setAuthScope("ap", "other"));
  test::waitFor(fetcher.restoreCursor());

  runtime.setSessionKeyProvider([]() -> QCoro::Task<std::optional<std::string>> { co_return std::string("00"); });
  core.loadAnswer = -4;
  bool switched = false;
  core.duringLoad = [this, &switched] {
    // The hook runs on every load, but the account changes only on the first.
    if (std::exchange(switched, true)) return;
    ASSERT_TRUE(fetcher.setAuthScope("ap", "digest"));
    test::waitFor(fetcher.restoreCursor());
  };
  // The load failed, but the scope had changed by then, so the answer rests on the runtime alone,
  // which holds no switch.
  EXPECT_TRUE(test::waitFor(fetcher.recoverForConnect()));
  // The hook refers to a local of this test, while the core belongs to the fixture and outlives
  // it.
  core.duringLoad = nullptr;
  EXPECT_TRUE(switched);
  // The first account's own cursor. A prune carried out after the switch would have set it to 0.
  EXPECT_EQ(fetcher.kindCursors().at("scenario_policy"), 9);
}

}  // namespace
}  // namespace kq
