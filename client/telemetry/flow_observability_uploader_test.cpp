/*
 * Drives the uploader from core to panel with scripted doubles at both ends, while the outbox
 * writes a real sealed file in a temporary folder. A Rig joins the parts: attaching the core runs
 * the first upload, so flows, scope, panel answer and file contents must be set up before attach
 * when a test wants that run to see them. Later runs come from direct calls or from moving the
 * fake clock. Tests then compare three places that have to agree: the bodies the panel got, the
 * flows the core still holds and the state left in the file.
 */
#include "client/telemetry/flow_observability_uploader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "client/foundation/async/detached.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/sealed_line.h"
#include "client/telemetry/flow_observability_outbox.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const std::vector<std::uint8_t> kUploaderKey(32, 5);

// Gives 32 lower-case hex digits, and the buffer has one more byte for the terminator. The number
// is shifted by one, so index 0 ends in 01 and index 9 ends in 0a.
std::string uploaderFlowId(int i) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", i + 1);
  return buf;
}

// The native core's ring of closed flows: answers the oldest unacknowledged first.
struct FakeCore {
  std::vector<json> flows;
  // While set, acknowledge answers false and the flows stay, so the next fetch returns them again.
  bool refuseAcknowledgement = false;
  int fetches = 0;
  void add(int first, int count) {
    // Close times rise with the index, so adding in index order keeps the oldest flow at the
    // front, where fetch starts.
    for (int i = first; i < first + count; ++i) flows.push_back({{"flow_id", uploaderFlowId(i)}, {"close_unix_ms", 1000 + i}});
  }
  FlowObservabilityUploader::FetchPendingFlows fetch() {
    // The coroutine reaches the core through the captured pointer, so the FakeCore must stay at
    // its address while the uploader can still call it. The same holds for the other lambdas
    // handed to the uploader.
    return [this](int limit) -> QCoro::Task<std::optional<std::string>> {
      ++fetches;
      json out = json::array();
      for (std::size_t i = 0; i < flows.size() && static_cast<int>(i) < limit; ++i) out.push_back(flows[i]);
      // The count covers everything still held, not just the flows returned: with 250 held and a
      // limit of 200 it says 250.
      co_return json{{"flows", out}, {"pending", flows.size()}}.dump();
    };
  }
  FlowObservabilityUploader::AcknowledgeFlows acknowledge() {
    return [this](std::vector<std::string> keys) -> QCoro::Task<bool> {
      if (refuseAcknowledgement) co_return false;
      std::set<std::string> gone(keys.begin(), keys.end());
      // The keys are record keys, not flow ids: a flow goes only if its id followed by ":1" was
      // named. A bare id would remove nothing.
      std::erase_if(flows, [&](const json& f) { return gone.count(f["flow_id"].get<std::string>() + ":1") > 0; });
      co_return true;
    };
  }
};

// The panel: keeps what it was sent by payload id and answers each as scripted.
struct FakePanel {
  std::vector<json> bodies;
  std::set<std::string> flowsSeen;
  std::function<json(const json& body)> answer = [](const json& body) {
    return json{{"acknowledged", true}, {"accepted", body["events"].size()}, {"rejected", 0}};
  };
  FlowObservabilityUploader::SendFlowEvents send() {
    return [this](json body) -> QCoro::Task<json> {
      // Recorded before the answer is asked for, so an upload whose answer throws still counts as
      // an attempt in bodies. Its flows do not reach flowsSeen, which is filled only after an
      // answer came back, whatever that answer says.
      bodies.push_back(body);
      auto reply = answer(body);
      for (const auto& e : body["events"]) flowsSeen.insert(e["flow_id"].get<std::string>());
      co_return reply;
    };
  }
};

// Owns everything one simulated installation needs. Member order matters: the uploader is declared
// last and so destroyed first, while the outbox, clock, core and panel it refers to still exist,
// and the temporary folder goes last.
struct Rig {
  test::TempDir dir;
  std::filesystem::path file = dir.path() / "logs" / FlowObservabilityOutbox::kFileName;
  test::FakeClock clock;
  FakeCore core;
  FakePanel panel;
  // Read through a lambda at each call, so a test can sign the account out by clearing it without
  // building a new uploader.
  std::optional<std::string> scope = flowAccountScope("airport", "user-1");
  std::unique_ptr<FlowObservabilityOutbox> outbox;
  std::unique_ptr<FlowObservabilityUploader> uploader;

  Rig() { startProcess(); }
  // A fresh process on the same files.
  void startProcess() {
    // The uploader holds a reference to the outbox, so it has to go before the outbox is replaced.
    // Core, panel, clock and file carry over, and only what the two objects held in memory is
    // lost.
    uploader.reset();
    outbox = std::make_unique<FlowObservabilityOutbox>(file, []() -> QCoro::Task<JournalKeyBytes> {
      co_return std::make_shared<const std::vector<std::uint8_t>>(kUploaderKey);
    });
    uploader = std::make_unique<FlowObservabilityUploader>(FlowObservabilityUploader::Deps{
        *outbox, clock, panel.send(), [this] { return scope; }, "1.2.52", "linux", makeRandomSource(7)});
  }
  void attach(bool withAcknowledgement = true) {
    // Returns once the attach has finished, including the uploads it starts, so tests can check
    // the panel straight away. A null acknowledge stands for a core that cannot forget.
    test::waitFor(uploader->attachCore(withAcknowledgement ? core.acknowledge() : nullptr, core.fetch(), "core-1"));
  }
  FlowOutboxState stored() { return test::waitFor(outbox->load()); }
  // Writes the file without going through the outbox, so a test can plant contents or a key the
  // outbox would not produce itself. The folder is created here because no outbox write has done
  // so yet.
  void writeSealed(const std::string& text, const std::vector<std::uint8_t>& key) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << sealLogLine(text, key) << "\n";
  }
};

// 250 flows make two batches, 200 and 50, both sent during the one attach. The three fields
// checked in the loop belong to the stored batch and must not reach the panel. After delivery the
// batch is gone, but the file keeps the account scope.
TEST(FlowObservabilityUploader, UploadsEveryFlowOnceInBatchesAndTellsTheCore) {
  Rig rig;
  rig.core.add(0, 250);
  rig.attach();
  ASSERT_EQ(rig.panel.bodies.size(), 2u);
  EXPECT_EQ(rig.panel.bodies[0]["events"].size(), 200u);
  EXPECT_EQ(rig.panel.bodies[1]["events"].size(), 50u);
  EXPECT_EQ(rig.panel.flowsSeen.size(), 250u);
  EXPECT_TRUE(rig.core.flows.empty());
  for (const auto& body : rig.panel.bodies)
    for (const char* key : {"flow_ids", "record_keys", "account_scope"}) EXPECT_FALSE(body.contains(key));
  const auto state = rig.stored();
  EXPECT_FALSE(state.pending);
  EXPECT_EQ(state.scope, rig.scope);
}

TEST(FlowObservabilityUploader, NobodySignedInTouchesNeitherCoreNorOutbox) {
  Rig rig;
  // Has to come before attach, which would otherwise upload under the default scope.
  rig.scope.reset();
  rig.core.add(0, 3);
  rig.attach();
  EXPECT_EQ(rig.core.fetches, 0);
  EXPECT_TRUE(rig.panel.bodies.empty());
  EXPECT_FALSE(std::filesystem::exists(rig.file));
}

TEST(FlowObservabilityUploader, AnUnsettledUploadIsSentAgainUnderTheSamePayloadId) {
  const std::vector<std::pair<const char*, std::function<json(const json&)>>> rows{
      {"send fails", [](const json&) -> json { throw RemoteError("unreachable"); }},
      {"no durable outcome", [](const json& body) { return json{{"accepted", body["events"].size()}}; }},
  };
  for (const auto& [name, failing] : rows) {
    Rig rig;
    rig.core.add(0, 3);
    rig.panel.answer = failing;
    rig.attach();
    // One body only: the run ends at the unsettled upload instead of trying again at once.
    ASSERT_EQ(rig.panel.bodies.size(), 1u) << name;
    EXPECT_TRUE(rig.uploader->hasPendingBatch()) << name;
    ASSERT_TRUE(rig.stored().pending) << name;
    rig.panel.answer = FakePanel().answer;
    rig.clock.advance(601s);  // the gate's retry timer
    // The core is told last, so once it is empty the second upload and its record in the outbox
    // are already done.
    ASSERT_TRUE(test::waitUntil([&] { return rig.core.flows.empty(); })) << name;
    ASSERT_EQ(rig.panel.bodies.size(), 2u) << name;
    // An equal id shows that the stored batch was repeated, not a new one built from the same
    // three flows.
    EXPECT_EQ(rig.panel.bodies[1]["payload_id"], rig.panel.bodies[0]["payload_id"]) << name;
  }
}

TEST(FlowObservabilityUploader, AStoredBatchIsSentAgainAfterARestartOfTheProgram) {
  Rig rig;
  rig.core.add(0, 3);
  rig.panel.answer = [](const json&) -> json { throw RemoteError("unreachable"); };
  rig.attach();
  const auto firstId = rig.panel.bodies.at(0)["payload_id"];
  rig.panel.answer = FakePanel().answer;
  // Drops the batch held in memory, so the equal payload id below can only come from the file.
  rig.startProcess();
  rig.attach();
  ASSERT_EQ(rig.panel.bodies.size(), 2u);
  EXPECT_EQ(rig.panel.bodies[1]["payload_id"], firstId);
  EXPECT_TRUE(rig.core.flows.empty());
}

// Each row leaves a file that cannot be tied to user-1. Flow 90 is not among those the core holds,
// so the planted keys are not what keeps flows 0 to 2 from the panel; the scope is. Those three
// are acknowledged without upload, the file is deleted and the uploader stays enabled.
TEST(FlowObservabilityUploader, StateOfAnUnknownAccountIsDrainedNotUploaded) {
  const std::vector<std::pair<const char*, std::function<void(Rig&)>>> rows{
      {"older outbox without scope",
       [](Rig& rig) { rig.writeSealed(json{{"v", 1}, {"acknowledged_flow_ids", {uploaderFlowId(90)}}}.dump(), kUploaderKey); }},
      {"another account",
       [](Rig& rig) {
         rig.writeSealed(json{{"v", 1}, {"pending", nullptr}, {"acknowledged_record_keys", {uploaderFlowId(90) + ":1"}},
                              {"account_scope", flowAccountScope("airport", "user-2")}}
                             .dump(),
                         kUploaderKey);
       }},
      // Sealed under a key that is gone: unreadable, and so of no known account. It used to fail
      // every run until an account boundary deleted it.
      {"unreadable outbox", [](Rig& rig) { rig.writeSealed(R"({"v":1})", std::vector<std::uint8_t>(32, 1)); }},
  };
  for (const auto& [name, prepare] : rows) {
    Rig rig;
    prepare(rig);
    rig.core.add(0, 3);
    rig.attach();
    EXPECT_TRUE(rig.panel.bodies.empty()) << name;
    EXPECT_TRUE(rig.core.flows.empty()) << name;
    EXPECT_FALSE(std::filesystem::exists(rig.file)) << name;
    EXPECT_FALSE(rig.uploader->disabled()) << name;
    // Flows closed from now on belong to this account and go up.
    rig.core.add(10, 2);
    test::waitFor(rig.uploader->uploadPending());
    ASSERT_EQ(rig.panel.bodies.size(), 1u) << name;
    EXPECT_EQ(rig.panel.bodies[0]["events"].size(), 2u) << name;
  }
}

TEST(FlowObservabilityUploader, AnAccountBoundaryDrainsTheCoreOrDisablesUntilItCan) {
  Rig rig;
  rig.attach();
  // Added after attach, since attaching would have uploaded them before the reset could drain
  // them.
  rig.core.add(0, 4);
  test::waitFor(rig.uploader->resetForAccountBoundary());
  EXPECT_TRUE(rig.panel.bodies.empty());
  EXPECT_TRUE(rig.core.flows.empty());
  EXPECT_FALSE(std::filesystem::exists(rig.file));
  EXPECT_FALSE(rig.uploader->disabled());

  // A core that cannot forget keeps the uploader off; a later core that can brings it back.
  rig.core.add(20, 2);
  rig.core.refuseAcknowledgement = true;
  test::waitFor(rig.uploader->resetForAccountBoundary());
  EXPECT_TRUE(rig.uploader->disabled());
  rig.attach(false);
  EXPECT_TRUE(rig.uploader->disabled());
  rig.core.refuseAcknowledgement = false;
  // Attaching a core that can forget finishes the drain left over from the refused reset: flows 20
  // and 21 vanish without upload, and only flow 30, closed later, goes up.
  rig.attach();
  EXPECT_FALSE(rig.uploader->disabled());
  EXPECT_TRUE(rig.panel.bodies.empty());
  rig.core.add(30, 1);
  test::waitFor(rig.uploader->uploadPending());
  ASSERT_EQ(rig.panel.bodies.size(), 1u);
  EXPECT_EQ(rig.panel.bodies[0]["events"][0]["flow_id"], uploaderFlowId(30));
}

TEST(FlowObservabilityUploader, KeysTheCoreRefusedAreAcknowledgedAgainNotUploadedAgain) {
  Rig rig;
  rig.core.add(0, 3);
  rig.core.refuseAcknowledgement = true;
  rig.attach();
  ASSERT_EQ(rig.panel.bodies.size(), 1u);
  EXPECT_EQ(rig.core.flows.size(), 3u);
  rig.core.refuseAcknowledgement = false;
  // The core still offers all three flows, but their keys are remembered as delivered. This run
  // therefore only repeats the acknowledgement, and the body count stays at one.
  test::waitFor(rig.uploader->uploadPending());
  EXPECT_EQ(rig.panel.bodies.size(), 1u);
  EXPECT_TRUE(rig.core.flows.empty());
}

TEST(FlowObservabilityUploader, TheBoundaryFlushDeliversOrGivesUpWithinItsBudget) {
  Rig rig;
  rig.attach();
  rig.core.add(0, 5);
  EXPECT_TRUE(test::waitFor(rig.uploader->flushBeforeAccountBoundary()));
  EXPECT_EQ(rig.panel.flowsSeen.size(), 5u);

  // A panel that never settles: the flush ends false once its 2 s are spent, and the batch stays.
  rig.panel.answer = [](const json& body) { return json{{"accepted", body["events"].size()}}; };
  rig.core.add(10, 2);
  std::optional<bool> result;
  auto flush = [&]() -> QCoro::Task<void> { result = co_await rig.uploader->flushBeforeAccountBoundary(); };
  // Started detached because the budget runs on the fake clock: blocking on the flush here would
  // leave nobody to advance it. The lambda, the result and the rig must outlive the coroutine,
  // which refers to them.
  spawnDetached(flush());
  // Each round lets pending events run for up to 20 ms of real time, then moves the clock 25 ms.
  // 400 rounds allow 10 s of fake time, well beyond the 2 s budget, so a flush that never ends
  // fails the test instead of hanging it.
  for (int i = 0; i < 400 && !result; ++i) {
    test::waitUntil([&] { return result.has_value(); }, 20ms);
    rig.clock.advance(25ms);
  }
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_TRUE(rig.stored().pending);
}

TEST(FlowObservabilityUploader, TimersOnTheClockStartTheLaterRuns) {
  Rig rig;
  rig.attach();
  // A run ends (and arms the next) after the panel has the flows. A timer that fires while a run is
  // still settling hands its work to one more run soon after (0.5 s to 3 s): the clock moves on in
  // steps until the flows arrive and the run is over, at most that much more.
  const auto settled = [&](std::size_t flows) {
    return rig.panel.flowsSeen.size() == flows && !rig.uploader->uploading();
  };
  const auto arrives = [&](std::size_t flows) {
    // Waits before each step, so a run that is already over costs no clock time. 36 steps of 100
    // ms add up to 3.6 s, just more than the longest 3 s delay.
    for (int step = 0; step <= 35; ++step) {
      if (test::waitUntil([&] { return settled(flows); }, 50ms)) return true;
      rig.clock.advance(100ms);
    }
    return false;
  };
  // A failed session: one run now and one 2 s later.
  rig.core.add(0, 1);
  rig.uploader->uploadNowAndFollowUp();
  ASSERT_TRUE(test::waitUntil([&] { return settled(1); }));
  rig.core.add(1, 1);
  rig.clock.advance(1900ms);
  // Lets a timer that fired too early show its effect. At 1.9 s the second flow must still be
  // waiting, and the next 100 ms complete the 2 s follow-up delay.
  test::drainEvents();
  EXPECT_EQ(rig.panel.flowsSeen.size(), 1u);
  rig.clock.advance(100ms);
  ASSERT_TRUE(arrives(2));
  // The periodic run comes within 90 s to 210 s, and again after that.
  rig.core.add(2, 1);
  // The full upper bound in one jump, so the periodic run is due whatever delay was drawn.
  rig.clock.advance(210s);
  ASSERT_TRUE(arrives(3));
  rig.core.add(3, 1);
  rig.clock.advance(210s);
  ASSERT_TRUE(arrives(4));
}

// The same airport with another user must give another scope, and either id being empty throws.
TEST(FlowAccountScope, NeedsBothIds) {
  EXPECT_EQ(flowAccountScope("a", "u").size(), 32u);
  EXPECT_NE(flowAccountScope("a", "u"), flowAccountScope("a", "v"));
  EXPECT_THROW((void)flowAccountScope("", "u"), ArgumentError);
  EXPECT_THROW((void)flowAccountScope("a", ""), ArgumentError);
}

}  // namespace
}  // namespace kq
