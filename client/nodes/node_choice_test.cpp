// The node picker's actions over the real connection model on a scripted connection manager, a
// scripted latency batch on the fake clock, and the real settings service over a temporary
// preferences file.
#include "client/nodes/node_choice.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "client/connection/connection_mixin_fixture.h"
#include "client/foundation/classify/present_error.h"
#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/node_exceptions.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/routing/outbound_builder.h"
#include "client/settings/settings_keys.h"
#include "client/settings/settings_service.h"
#include "tools/test_support/temp_dir.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Start = test::ConnectionMixinFixture::Start;

// Drives NodeChoice through a host that forwards selection, status and connects to the fixture's
// connection model and records notices and rebuilds. The fixture supplies the callbacks in
// NodeChoiceParts, which count calls or replay scripted failures, and make() builds a fresh host
// and choice around them. The connection model, settings and counters outlive a make(), so tests
// that loop over cases reset what they compare. Waits run on the fake clock, and a held completer
// lets a test act in the middle of a batch or a load. This helper derives a node's identifier from
// its name, so different names give different nodes.
ServerNode choiceNode(const std::string& name, int host) {
  return ServerNode("198.51.100." + std::to_string(host), name, 443, "vmess", Json::object(), "uuid-" + name);
}
std::vector<ServerNode> fiveNodes() { return {choiceNode("A", 1), choiceNode("B", 2), choiceNode("C", 3), choiceNode("D", 4), choiceNode("E", 5)}; }

struct Notice {
  NodeNotice kind;
  std::string text;
  bool operator==(const Notice&) const = default;
};
// Lets a failed comparison print the kind's number and the text instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Notice& n) { return out << static_cast<int>(n.kind) << ":" << n.text; }

// The shell's side over the connection model: what it selects, connects and shows.
class MixinHost : public NodeChoiceHost {
 public:
  explicit MixinHost(ConnectionMixin& mixin) : mixin_(mixin) {}
  bool mounted() const override { return shown; }
  void rebuild() override { ++rebuilds; }
  void notify(NodeNotice kind, const std::string& text) override { notices.push_back({kind, text}); }
  ShellStatus status() const override { return mixin_.status(); }
  // The tunnel's node and the selected node are kept apart, because a running switch makes them
  // differ and connectTo reads both.
  std::optional<ServerNode> sessionNode() const override { return mixin_.tunnel().currentNode(); }
  const std::optional<ServerNode>& selectedNode() const override { return mixin_.selectedNode(); }
  void selectNode(std::optional<ServerNode> n) override { mixin_.selectNode(std::move(n)); }
  QCoro::Task<void> connectNode(ServerNode n, bool explicitConnect) override {
    return mixin_.connectNode(std::move(n), explicitConnect);
  }
  bool isSubscriptionExpired() const override { return mixin_.isSubscriptionExpired(); }
  void showStatusError(const std::string& text) override { mixin_.showError(text); }
  QCoro::Task<void> reloadAccountData() override {
    ++accountReloads;
    co_return;
  }
  // The forced node load of a refresh: waits while held, records its failure, ends the refresh.
  QCoro::Task<void> loadNodesForRefresh() override {
    ++nodeLoads;
    if (holdLoad) {
      // The future is taken before the wait because the test clears holdLoad before completing it;
      // the member must not be read again after that.
      SharedTask<void> wait = holdLoad->future();
      co_await wait.get();
    }
    // The earlier failure is dropped before the new outcome is recorded, so loadFailed() speaks
    // for the latest load alone.
    choice->clearLoadError();
    if (loadError) choice->handleLoadError(loadError);
    // Ends the refresh from inside the load, as NodeChoice expects; onRefreshNodes then finds its
    // completion done and does not end it again.
    choice->endRefresh(choice->refreshCompletion());
  }

  bool shown = true;
  int rebuilds = 0, accountReloads = 0, nodeLoads = 0;
  std::vector<Notice> notices;
  // A plain back pointer that make() sets once the choice exists; the host does not own it.
  NodeChoice* choice = nullptr;
  std::optional<Completer<void>> holdLoad;
  std::exception_ptr loadError;

 private:
  ConnectionMixin& mixin_;
};

// A latency batch that answers one node every `step` of fake time, from the table.
struct ScriptedLatency {
  Clock* clock = nullptr;
  std::map<std::string, int> results;  // milliseconds; a node not listed failed (-1)
  std::set<std::string> degraded;
  // Five nodes take 500 ms in all, with results at 100, 200, 300, 400 and 500 ms.
  std::chrono::milliseconds step{100};
  bool fails = false;
  std::optional<Completer<void>> hold;  // the batch waits at its start until completed
  int batches = 0;

  QCoro::Task<void> run(std::vector<ServerNode*> nodes, LatencyTest::OnResult onResult) {
    ++batches;
    if (hold) {
      // Holds the future in this coroutine, so the test may empty `hold` while the batch waits,
      // and the next batch then runs freely.
      SharedTask<void> wait = hold->future();
      co_await wait.get();
    }
    for (ServerNode* n : nodes) {
      co_await clock->sleep(step);
      const auto it = results.find(n->name());
      // Written into the node before the callback, so a picker that rereads the list on that
      // result already finds it.
      n->latencyMs = it == results.end() ? -1 : it->second;
      n->latencyDegraded = degraded.contains(n->name());
      if (onResult) onResult(*n, n->latencyMs);
    }
    // Thrown after the loop, so a failing batch still leaves its measurements in the nodes.
    if (fails) throw StateError("Mird FFI initialization failed for latency test");
  }
};

class NodeChoiceTest : public test::ConnectionMixinFixture {
 protected:
  // The settings service gets a way to reach the preferences, not the object itself, so prefs must
  // be declared ahead of it and outlive it.
  NodeChoiceTest() : prefs(prefsDir.file("shared_preferences.json")), settings([this]() -> PreferencesStore& { return prefs; }) {
    // The outbound builder is process-wide state that the connects in these tests need; TearDown
    // removes it so that it does not leak into other tests.
    setNodeOutboundBuilder(&CoreOutboundBuilder::buildForNode);
    prefs.load();
    test::waitFor(settings.init());
    latency.clock = &clock;
  }
  void TearDown() override {
    // The choice refers to the host and the host to the connection model, so they go in that
    // order, before the base class tears down.
    choice_.reset();
    host_.reset();
    test::ConnectionMixinFixture::TearDown();
    setNodeOutboundBuilder(nullptr);
  }

  // Every optional part is filled in here, so the tests run with favourites, the multiplier and
  // the hand-overs at work. Texts are left out, which gives the English wording that the
  // expectations quote.
  NodeChoiceParts parts() {
    NodeChoiceParts p;
    p.clock = &clock;
    p.settings = &settings;
    p.runLatencyBatch = [this](std::vector<ServerNode*> nodes, LatencyTest::OnResult onResult) {
      return latency.run(std::move(nodes), std::move(onResult));
    };
    // Reads the field at each call, so a test may set the multiplier after the parts are built.
    p.latencyMultiplier = [this] { return multiplier; };
    p.supersedeAutoConnect = [this] { ++supersededAutoConnects; };
    // Because this is a coroutine, configError surfaces when the refresh is awaited, as a failed
    // request would, and not at the call.
    p.refreshAirportConfig = [this]() -> QCoro::Task<void> {
      ++configRefreshes;
      if (configError) std::rethrow_exception(configError);
      co_return;
    };
    p.scrubSubscriptionInfo = [this] { ++scrubs; };
    p.raiseSessionTeardownEpoch = [this] { ++teardownEpoch; };
    p.onSessionRejected = [this] { handOvers.push_back("reverify"); };
    p.onLogout = [this] { handOvers.push_back("logout"); };
    p.debugLog = [this](const std::string& line) { debugLines.push_back(line); };
    return p;
  }
  // Starts over with a new choice that has no last test time and no recorded failure. The old
  // choice is destroyed first, since it still refers to the old host. An empty argument stores an
  // empty list, which is not the same as no list.
  NodeChoice& make(std::vector<ServerNode> list = fiveNodes()) {
    choice_.reset();
    host_ = std::make_unique<MixinHost>(mixin());
    choice_ = std::make_unique<NodeChoice>(*host_, parts());
    host_->choice = choice_.get();
    // This already moves the picker revision once, so tests compare revisions with a value read
    // after make().
    choice_->setNodes(std::move(list));
    return *choice_;
  }
  MixinHost& host() { return *host_; }
  std::vector<NodeNotice> kinds() const {
    std::vector<NodeNotice> out;
    for (const auto& n : host_->notices) out.push_back(n.kind);
    return out;
  }
  // The reference points into the stored list and is good until the next setNodes; an unknown name
  // throws, so a typing error in a test does not pass unnoticed.
  const ServerNode& listed(const std::string& name) const {
    for (const ServerNode& n : *choice_->nodes())
      if (n.name() == name) return n;
    throw std::runtime_error("not listed: " + name);
  }

  test::TempDir prefsDir;
  PreferencesStore prefs;
  SettingsService settings;
  ScriptedLatency latency;
  std::optional<double> multiplier;
  std::exception_ptr configError;
  int supersededAutoConnects = 0, configRefreshes = 0, scrubs = 0, teardownEpoch = 0;
  std::vector<std::string> handOvers, debugLines;
  // Declared ahead of choice_, so the choice is destroyed first even without TearDown.
  std::unique_ptr<MixinHost> host_;
  std::unique_ptr<NodeChoice> choice_;
};

// Checks the notice kind and the counts for some, all and no answers, then a failing batch and an
// empty list. Nodes missing from a table are written as -1, so they count as tested but not as
// answered.
TEST_F(NodeChoiceTest, TheLatencySummaryCountsTheNodesThatAnswered) {
  struct Case {
    std::map<std::string, int> results;
    NodeNotice kind;
    std::string counts;
  };
  // B's 0 ms in the first case must count as an answer: A, B and C make 3 of 5.
  const Case cases[] = {
      {{{"A", 40}, {"B", 0}, {"C", 900}}, NodeNotice::info, "3/5"},
      {{{"A", 1}, {"B", 2}, {"C", 3}, {"D", 4}, {"E", 5}}, NodeNotice::success, "5/5"},
      {{}, NodeNotice::warning, "0/5"},
  };
  for (const auto& c : cases) {
    latency.results = c.results;
    NodeChoice& choice = make();
    auto testing = begin(choice.onTestLatency());
    EXPECT_TRUE(choice.latencyTestRunning());
    // Returns at once because the flag is up; the batch count after the loop would otherwise be
    // higher than three.
    test::waitFor(choice.onTestLatency());  // refused while one runs
    settle(std::move(testing));
    EXPECT_FALSE(choice.latencyTestRunning());
    EXPECT_TRUE(choice.lastLatencyTestAt());
    EXPECT_EQ(host().notices, (std::vector<Notice>{{c.kind, "Latency test completed (" + c.counts + ")"}}));
    EXPECT_EQ(debugLines.back(), "[RootShellNew] Latency test completed — " + c.counts + " ok");
  }
  EXPECT_EQ(latency.batches, 3);

  // A failing batch: the error with its diagnostic line, and no result to reuse.
  latency.fails = true;
  // A new choice is needed here, as the last one still holds the time of its successful test.
  NodeChoice& failing = make();
  finish(failing.onTestLatency());
  ASSERT_EQ(host().notices.size(), 1u);
  EXPECT_EQ(host().notices[0].kind, NodeNotice::error);
  EXPECT_EQ(host().notices[0].text.rfind("Error: ", 0), 0u);
  EXPECT_NE(host().notices[0].text.find("\nDiagnostic code: KQ-"), std::string::npos);
  EXPECT_FALSE(failing.lastLatencyTestAt());
  EXPECT_FALSE(failing.latencyTestRunning());
  EXPECT_EQ(debugLines.back(), "[RootShellNew] Latency test failed: StateError: Mird FFI initialization failed for latency test");

  // Nothing to test: the reason, as for smart connect.
  NodeChoice& empty = make({});
  finish(empty.onTestLatency());
  EXPECT_EQ(host().notices, (std::vector<Notice>{{NodeNotice::warning, "No servers available"}}));
  // Three good batches and the failing one; the empty list started none.
  EXPECT_EQ(latency.batches, 4);
}

// Records the fake time of each picker revision during one batch, once with the shell shown and
// once hidden. Hidden, neither the results nor the end may move the revision.
TEST_F(NodeChoiceTest, ThePickerListRefreshesAtMostEvery200MillisecondsDuringATest) {
  for (bool shown : {true, false}) {
    NodeChoice& choice = make();
    host().shown = shown;
    std::vector<std::chrono::milliseconds> at;  // fake time of each revision since the start
    // Read before the test starts, which is also the moment the throttle counts from.
    const auto start = clock.monotonicNow();
    // Subscribed after make(), so the revision from storing the list is not recorded.
    Subscription listening = choice.pickerRevision().subscribe([&](const std::int64_t&) {
      at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonicNow() - start));
    });
    // Results at 100, 200, ... 500 ms: the picker refreshes at 200 and 400 ms, and at the end.
    finish(choice.onTestLatency());
    if (shown) {
      ASSERT_EQ(at.size(), 3u);
      EXPECT_EQ(at[0], 200ms);
      EXPECT_EQ(at[1], 400ms);
      // This one comes from the end of the test: the result at 500 ms is only 100 ms after the
      // last refresh and is throttled.
      EXPECT_EQ(at[2], 500ms);
    } else {
      EXPECT_TRUE(at.empty());
    }
  }
}

// Checks both sides of the reuse limit and that a new test changes the pick. B wins first with 30
// ms and A wins later with 20 ms; the notices show both times multiplied by 1.5.
TEST_F(NodeChoiceTest, SmartConnectReusesATestFor90SecondsThenTestsAgain) {
  latency.results = {{"A", 80}, {"B", 30}, {"C", 200}};
  multiplier = 1.5;
  NodeChoice& choice = make();
  finish(choice.onTestLatency());
  host().notices.clear();

  // Advances to a given age of the last test, counting from its stamp, so fake time spent in
  // between does not shift the limit.
  const auto untilAfterTest = [&](std::chrono::seconds age) {
    clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(*choice.lastLatencyTestAt() + age - clock.monotonicNow()));
  };
  // Exactly 90 s after the test: the best of its results, without a new test.
  untilAfterTest(90s);
  finish(choice.onSmartConnect());
  // Still the one batch from onTestLatency, so 90 s counts as fresh.
  EXPECT_EQ(latency.batches, 1);
  EXPECT_EQ(starts, std::vector<std::string>{"B"});
  // 30 ms times 1.5 is shown as 45 ms.
  EXPECT_EQ(host().notices, (std::vector<Notice>{{NodeNotice::success, "Smart Connect: B (45ms)"}}));
  // Nothing was connected before this, so the pick was selected and stored at once.
  EXPECT_EQ(settings.lastUsedNode(), "B");

  // 91 s after that test: a new test first; A is best now and the session switches to it.
  latency.results = {{"A", 20}, {"B", 60}};
  host().notices.clear();
  // The reuse at 90 s did not renew the stamp, so the age is still measured from the first test.
  untilAfterTest(91s);
  finish(choice.onSmartConnect());
  EXPECT_EQ(latency.batches, 2);
  EXPECT_EQ(starts, (std::vector<std::string>{"B", "A"}));
  // The extra first notice announces the new test; A then shows 20 ms times 1.5.
  EXPECT_EQ(host().notices, (std::vector<Notice>{{NodeNotice::info, "Test Latency"}, {NodeNotice::success, "Smart Connect: A (30ms)"}}));
  EXPECT_EQ(mixin().selectedNode()->name(), "A");
}

// Holds the tunnel start in the middle of a switch to see that the selection stays on the old node
// until the new one is up, and that the last-used name is not rewritten.
TEST_F(NodeChoiceTest, SmartConnectSwitchesARunningSessionBeforeTouchingTheSelection) {
  latency.results = {{"A", 90}, {"B", 10}};
  NodeChoice& choice = make();
  finish(choice.onSelectNode(listed("A")));
  ASSERT_EQ(mixin().status(), ShellStatus::connected);
  EXPECT_EQ(settings.lastUsedNode(), "A");
  // Leaves fresh results behind, so smart connect goes straight to the switch without a batch of
  // its own.
  finish(choice.onTestLatency());
  host().notices.clear();

  // Keeps the next start pending, so the state during the switch can be looked at.
  startPlan = {Start::hold};
  auto smart = begin(choice.onSmartConnect());
  // An assertion that stops the test, because held[0] is used below.
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(starts, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(mixin().selectedNode()->name(), "A");  // the switch runs; the selection is not moved yet
  held[0]->done.complete(true);
  settle(std::move(smart));
  EXPECT_EQ(mixin().selectedNode()->name(), "B");
  EXPECT_EQ(settings.lastUsedNode(), "A");  // only a choice outside a running session writes it
  // A single notice also shows that no new test was announced.
  EXPECT_EQ(host().notices, (std::vector<Notice>{{NodeNotice::success, "Smart Connect: B (10ms)"}}));

  // Already on the best node: it is chosen again and connected as it is.
  finish(choice.onSmartConnect());
  // Looks at the last start alone, so it holds whether or not the tunnel is started again for the
  // same node.
  EXPECT_EQ(starts.back(), "B");
  EXPECT_EQ(host().notices.back(), (Notice{NodeNotice::success, "Smart Connect: B (10ms)"}));
}

// Runs smart connect when no node has a usable time. The table is left empty, so every node reads
// -1 and only the degraded marks tell the cases apart; with C and D marked, C is the one
// connected.
TEST_F(NodeChoiceTest, SmartConnectWithoutAUsableNodeSaysWhy) {
  struct Case {
    const char* name;
    std::set<std::string> degraded;
    bool expired;
    Notice last;
    std::vector<std::string> starts;
  };
  const Case cases[] = {
      {"every node failed", {}, false, {NodeNotice::warning, "No servers available"}, {}},
      {"expired subscription", {}, true,
       {NodeNotice::warning, "Your subscription has expired. Renew it to restore server access."}, {}},
      // A degraded node has no number to show.
      {"a degraded node is still usable", {"C", "D"}, false, {NodeNotice::success, "Smart Connect: C"}, {"C"}},
  };
  for (const auto& c : cases) {
    // The starts belong to the fixture and would carry over from the case before.
    starts.clear();
    latency.results.clear();
    latency.degraded = c.degraded;
    // Clears the expired account of the earlier case, which would otherwise change the warning.
    usage.reset();
    if (c.expired) {
      // The account usage takes its time in whole seconds, and 86400 s sets it one day before the
      // fake now.
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
      usage = AccountUsage{1, now - 86400, 0, 0};
    }
    NodeChoice& choice = make();
    finish(choice.onSmartConnect());
    // A fresh choice has no last test, so each case begins with a test and its announcement.
    EXPECT_EQ(host().notices.front(), (Notice{NodeNotice::info, "Test Latency"})) << c.name;
    EXPECT_EQ(host().notices.back(), c.last) << c.name;
    EXPECT_EQ(starts, c.starts) << c.name;
    EXPECT_FALSE(choice.latencyTestRunning()) << c.name;
  }
  // Nothing listed, or a test running: nothing at all.
  NodeChoice& empty = make({});
  // Leaves silently: unlike onTestLatency, smart connect gives no warning when the list is empty
  // to begin with.
  finish(empty.onSmartConnect());
  EXPECT_TRUE(host().notices.empty());
}

// Changes the selection while smart connect's test is held open. A would be the clear best at 10
// ms, so an empty list of starts can only mean that the user's choice was respected.
TEST_F(NodeChoiceTest, AChoiceMadeDuringSmartConnectsTestStands) {
  struct Case {
    const char* name;
    bool selectedAtStart;
  };
  for (const Case c : {Case{"another node chosen", true}, Case{"a node chosen where none was", false}}) {
    latency.results = {{"A", 10}};
    latency.hold.emplace();
    starts.clear();
    NodeChoice& choice = make();
    // Set in each case, because the connection model still has E selected from the round before.
    mixin().selectNode(c.selectedAtStart ? std::optional<ServerNode>(listed("B")) : std::nullopt);
    auto smart = begin(choice.onSmartConnect());
    EXPECT_TRUE(choice.latencyTestRunning());
    // Refused by the running flag; the single notice expected below shows that it announced
    // nothing.
    test::waitFor(choice.onSmartConnect());  // refused while the test runs
    mixin().selectNode(listed("E"));
    auto release = std::move(*latency.hold);
    // The waiting batch keeps its own future, so emptying the slot before completing is fine.
    latency.hold.reset();
    release.complete();
    settle(std::move(smart));
    EXPECT_TRUE(starts.empty()) << c.name;
    EXPECT_EQ(mixin().selectedNode()->name(), "E") << c.name;
    // No success and no warning: giving way to the user's choice is not reported.
    EXPECT_EQ(host().notices, (std::vector<Notice>{{NodeNotice::info, "Test Latency"}})) << c.name;
    EXPECT_FALSE(choice.latencyTestRunning()) << c.name;
  }
}

// Overlaps two refreshes on a held node load, then checks which failure the final notice reports
// when the configuration, or both it and the node load, fail.
TEST_F(NodeChoiceTest, RefreshRequestsWhileOneRunsWaitForItAndItsOutcomeIsShown) {
  NodeChoice& choice = make();
  host().holdLoad.emplace();
  auto first = begin(choice.onRefreshNodes());
  // Finds the flag up and waits on the first request's completion instead of running its own
  // loads.
  auto second = begin(choice.onRefreshNodes());
  EXPECT_TRUE(choice.refreshing());
  EXPECT_EQ(configRefreshes, 1);
  EXPECT_EQ(host().nodeLoads, 1);
  // Must still be waiting, as the held load has not ended the refresh.
  EXPECT_FALSE(second.done());
  auto release = std::move(*host().holdLoad);
  host().holdLoad.reset();
  release.complete();
  settle(std::move(first));
  settle(std::move(second));
  EXPECT_FALSE(choice.refreshing());
  // Both requests called off the auto-connect, although only one did the loading.
  EXPECT_EQ(supersededAutoConnects, 2);
  EXPECT_EQ(scrubs, 1);
  EXPECT_EQ(host().accountReloads, 1);
  EXPECT_EQ(host().notices, (std::vector<Notice>{{NodeNotice::success, "Node list refreshed"}}));

  // A failing configuration refresh does not stop the loads; the node load's error is preferred.
  struct Case {
    const char* name;
    bool configFails;
    std::exception_ptr loadError;
    std::string message;  // the first line of the notice
  };
  // An empty message means the first line is not compared; the code in the second line is still
  // checked.
  const Case cases[] = {
      {"configuration only", true, nullptr, ""},
      {"node load too", true, std::make_exception_ptr(std::runtime_error("Failed to load Mird core library")),
       "The bundled connection engine could not start. Reinstall or update the full client; if this continues, contact "
       "support."},
  };
  for (const auto& c : cases) {
    // Null clears the failure, which the scripted configuration refresh tests before throwing.
    configError = c.configFails ? std::make_exception_ptr(EncryptedHttpException(500, "bootstrap failed")) : nullptr;
    host().loadError = c.loadError;
    host().notices.clear();
    finish(choice.onRefreshNodes());
    ASSERT_EQ(host().notices.size(), 1u) << c.name;
    const std::string& text = host().notices[0].text;
    EXPECT_EQ(host().notices[0].kind, NodeNotice::error) << c.name;
    const std::size_t lineBreak = text.find('\n');
    ASSERT_NE(lineBreak, std::string::npos) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(text.substr(0, lineBreak), c.message) << c.name;
    }
    // The diagnostic line carries the presented failure's own code.
    const std::string code = c.loadError ? *choice.loadErrorCode() : presentError(configError).code;
    const std::string line = "Diagnostic code: " + code + " · ";
    // Compares just the start of the line, because the rest differs from one failure to the next.
    EXPECT_EQ(text.compare(lineBreak + 1, line.size(), line), 0) << c.name << ": " << text;
    // A failed configuration gives an error notice but leaves the node load's own flag down.
    EXPECT_TRUE(choice.loadFailed() == (c.loadError != nullptr)) << c.name;
  }
  // Neither failure hands the session on: the configuration's does not pass through
  // handleLoadError, and the engine's is no session rejection.
  EXPECT_TRUE(handOvers.empty());
}

// Feeds handleLoadError one failure of each sort and checks what is recorded and what is handed
// on. A superseded load must leave no trace, and a rejected session reaches the gate only while
// the shell is shown.
TEST_F(NodeChoiceTest, AFailedLoadIsRecordedAndASessionEndGoesToTheSignInGate) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool shown;
    bool recorded;
    std::vector<std::string> handOvers;
  };
  EncryptedHttpException::Fields rejected;
  rejected.message = "session expired";
  rejected.code = 2002;
  rejected.isBusinessError = true;
  // Differs from the plain rejection only in its reason, which is what turns the re-check into an
  // immediate logout.
  EncryptedHttpException::Fields removed = rejected;
  removed.reason = "device_removed";
  const Case cases[] = {
      {"superseded fetch", std::make_exception_ptr(SubscriptionFetchSupersededException()), true, false, {}},
      {"superseded user data", std::make_exception_ptr(UserDataSupersededException()), true, false, {}},
      {"plain failure", std::make_exception_ptr(std::runtime_error("subscription download timed out")), true, true, {}},
      {"rejected session", std::make_exception_ptr(EncryptedHttpException(rejected)), true, true, {"reverify"}},
      {"removed device", std::make_exception_ptr(EncryptedHttpException(removed)), true, true, {"logout"}},
      {"rejected while not shown", std::make_exception_ptr(EncryptedHttpException(rejected)), false, true, {}},
  };
  for (const auto& c : cases) {
    handOvers.clear();
    // Reset for each case, since the epoch counter belongs to the fixture and not to the choice.
    teardownEpoch = 0;
    // A fresh choice has no failure recorded, so the superseded cases can show that none was
    // added.
    NodeChoice& choice = make();
    host().shown = c.shown;
    EXPECT_EQ(choice.handleLoadError(c.error), c.recorded) << c.name;
    EXPECT_EQ(choice.loadFailed(), c.recorded) << c.name;
    EXPECT_EQ(choice.loadErrorCode().has_value(), c.recorded) << c.name;
    EXPECT_EQ(choice.loadErrorMessage().has_value(), c.recorded) << c.name;
    EXPECT_EQ(handOvers, c.handOvers) << c.name;
    // The epoch moves exactly once with a hand-over and not at all without one.
    EXPECT_EQ(teardownEpoch, c.handOvers.empty() ? 0 : 1) << c.name;
  }
  // The engine's own failures read as such only on screen.
  const auto engine = std::make_exception_ptr(std::runtime_error("Failed to load Mird core library"));
  for (bool shown : {true, false}) {
    NodeChoice& choice = make();
    host().shown = shown;
    choice.handleLoadError(engine);
    // The code is the same shown or hidden; only the message depends on the screen.
    EXPECT_EQ(choice.loadErrorCode(), "KQ-C201");
    // Compares two truth values: the engine text must be there when shown and absent when hidden.
    EXPECT_EQ(choice.loadErrorMessage()->rfind("The bundled connection engine could not start.", 0) == 0, shown);
    choice.clearLoadError();
    EXPECT_FALSE(choice.loadFailed());
    EXPECT_FALSE(choice.loadErrorMessage());
  }
}

// Revokes access with the shell hidden, then shown. The list, the selection and the revision
// change both times, while the error state and the notice appear only when shown.
TEST_F(NodeChoiceTest, RevokedAccessEmptiesTheListAndShowsTheReasonWhileShown) {
  // Hidden comes first on purpose: the connection model is shared by both rounds, and an error
  // state left by the shown round would spoil the hidden check.
  for (bool shown : {false, true}) {
    NodeChoice& choice = make();
    mixin().selectNode(listed("A"));
    host().shown = shown;
    const std::int64_t revision = choice.pickerRevision().value();
    choice.clearNodesForRevokedAccess("Subscription expired");
    // The list must exist and be empty, as a missing one would read as not loaded yet.
    ASSERT_TRUE(choice.nodes());
    EXPECT_TRUE(choice.nodes()->empty());
    EXPECT_FALSE(mixin().selectedNode());
    // Moves even while hidden, so a picker that watches the revision learns of the emptied list.
    EXPECT_EQ(choice.pickerRevision().value(), revision + 1);
    EXPECT_EQ(mixin().status() == ShellStatus::error, shown);
    EXPECT_EQ(host().notices.size(), shown ? 1u : 0u);
  }
  EXPECT_EQ(mixin().statusText(), "Subscription expired");
}

// Toggles favourites on, off and on again to check that order follows the time of adding. From A,
// C, B, removing A leaves C, B, and adding it again gives C, B, A.
TEST_F(NodeChoiceTest, FavouritesKeepTheStoredOrderAndAToggledNameMovesToTheEnd) {
  NodeChoice& choice = make();
  for (const char* name : {"A", "C", "B"}) finish(choice.onToggleFavourite(name));
  EXPECT_EQ(choice.favouriteNames(), (std::vector<std::string>{"A", "C", "B"}));
  const int rebuilds = host().rebuilds;
  finish(choice.onToggleFavourite("A"));  // off
  finish(choice.onToggleFavourite("A"));  // on again: last
  const std::vector<std::string> expected{"C", "B", "A"};
  EXPECT_EQ(choice.favouriteNames(), expected);
  // Reads the preferences directly, to see that the order is stored and not just held by the
  // service.
  EXPECT_EQ(prefs.getStringList(settings_keys::kFavoriteNodes), expected);
  // One rebuild for each of the two toggles; the search below adds the third.
  EXPECT_EQ(host().rebuilds, rebuilds + 2);

  // The search text is the shell's, kept across rebuilds.
  choice.onSearchChanged("hk");
  EXPECT_EQ(choice.searchQuery(), "hk");
  EXPECT_EQ(host().rebuilds, rebuilds + 3);
}

// Chooses C while idle and then D while connected. Both are started and selected, but only the
// first takes the path that stores the last-used name.
TEST_F(NodeChoiceTest, ChoosingANodeSelectsStoresAndConnectsItOrSwitchesTheSession) {
  NodeChoice& choice = make();
  finish(choice.onSelectNode(listed("C")));
  EXPECT_EQ(mixin().status(), ShellStatus::connected);
  EXPECT_EQ(mixin().selectedNode()->name(), "C");
  EXPECT_EQ(settings.lastUsedNode(), "C");
  finish(choice.onSelectNode(listed("D")));
  EXPECT_EQ(starts, (std::vector<std::string>{"C", "D"}));
  EXPECT_EQ(mixin().selectedNode()->name(), "D");
  // Still C although D is selected, because a switch of a running session does not write the
  // setting.
  EXPECT_EQ(settings.lastUsedNode(), "C");
  EXPECT_TRUE(host().notices.empty());  // a choice by hand has no success notice
}

}  // namespace
}  // namespace kq
