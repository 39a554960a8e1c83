// Closed flows through the test panel's ingest as "flow" payloads: each flow arrives once, the
// core is told what was delivered, and a payload the panel already holds is not counted again.
#include <cstdio>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "client/core/testing/core_variant.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/panel/testing/panel_actions_client.h"
#include "client/telemetry/account_boundary_flush.h"
#include "client/telemetry/event_report_service.h"
#include "client/telemetry/flow_observability_outbox.h"
#include "client/telemetry/operational_error_outbox.h"
#include "client/telemetry/flow_observability_uploader.h"
#include "client/telemetry/panel/observation_sender.h"
#include "client/telemetry/panel/testing/debug_core_flows.h"
#include "client/telemetry/panel/testing/held_payloads.h"
#include "tools/test_support/suite_panel.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

const char* const kFlowDeviceId = "0123456789abcdef0123456789abcdef";

// The index is shifted by one, so flowId(0) ends in 1 and no id is all zeros. The result is 32 hex
// digits padded with zeros, for example flowId(9) ends in "0a", and the buffer has one more char
// for the terminator.
std::string flowId(int i) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", i + 1);
  return buf;
}

// One panel serves the suite, and each test starts by calling reset on it. The members depend on
// their order of declaration: the panel is reset before the client is built on it, and each outbox
// comes before the uploader or service that is given it, so it is destroyed after it. The
// constructor body then signs in, with every member already in place.
class FlowUploadTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { test::SuitePanel::start(); }
  static void TearDownTestSuite() { test::SuitePanel::stop(); }

  FlowUploadTest() {
    // The fake clock starts at the real time, because the panel compares request times with its
    // own clock.
    clock.setNow(std::chrono::system_clock::now());
    test::waitFor(standIn.core().initialize());
    EXPECT_TRUE(test::waitFor(client.airport.initGuarded()).ok);
    client.signIn("flows@example.com", "secret-pass");
  }

  // The senders capture this, so uploads still running must end before the members they use are
  // destroyed.
  void TearDown() override {
    test::waitUntil([&] { return !uploader.uploading() && !events.flushing(); });
    test::waitFor(operational.drain());
  }

  // Attaches a core played by the two lambdas over the flows vector. The fetch hands out at most
  // limit flows but reports the size of the whole vector as pending; the acknowledgement removes
  // what was delivered, so an empty vector means the core was told of everything.
  void attach() {
    FlowObservabilityUploader::FetchPendingFlows fetch = [this](int limit) -> QCoro::Task<std::optional<std::string>> {
      json out = json::array();
      for (std::size_t i = 0; i < flows.size() && static_cast<int>(i) < limit; ++i) out.push_back(flows[i]);
      co_return json{{"flows", out}, {"pending", flows.size()}}.dump();
    };
    FlowObservabilityUploader::AcknowledgeFlows acknowledge = [this](std::vector<std::string> keys) -> QCoro::Task<bool> {
      acknowledged.insert(keys.begin(), keys.end());
      // Acknowledgement keys have the form flow_id:revision. The flows put in this vector carry no
      // record_revision, and they are matched as revision 1.
      std::erase_if(flows, [&](const json& f) { return acknowledged.count(f["flow_id"].get<std::string>() + ":1") > 0; });
      co_return true;
    };
    test::waitFor(uploader.attachCore(std::move(acknowledge), std::move(fetch), "core-1"));
  }

  json payloads() const { return panel.controlGet("/telemetry")["payloads"]; }

  test::TestPanel& panel = test::SuitePanel::reset();
  test::TempDir dir;
  test::FakeClock clock;
  test::CoreVariant standIn{""};
  test::PanelActionsClient client{panel, dir, clock, standIn.core(), kFlowDeviceId};
  // The explicit true replaces the default taken from the build's transport mode. With no scope
  // check given, pre-auth operations also go through the action client, so the account generation
  // is not asked for.
  ObservationRoutes routes{client.actions, client.mutations, {}, [] { return std::int64_t{0}; }, true};
  std::vector<json> flows;
  std::set<std::string> acknowledged;
  FlowObservabilityOutbox outbox{dir.path() / "logs" / FlowObservabilityOutbox::kFileName,
                                 []() -> QCoro::Task<JournalKeyBytes> {
                                   // The static keeps one key for every call, so whatever is
                                   // stored under it can be read back later in the test.
                                   static const auto key = std::make_shared<const std::vector<std::uint8_t>>(32, 3);
                                   co_return key;
                                 }};
  FlowObservabilityUploader uploader{{outbox, clock,
                                      [this](json body) { return sendFlowObservation(routes, std::move(body)); },
                                      [] { return std::optional<std::string>(flowAccountScope("airport", "user-7")); },
                                      "1.2.52", "linux", makeRandomSource(3)}};
  OperationalErrorOutbox operational{dir.path() / "logs" / OperationalErrorOutbox::kFileName,
                                     []() -> QCoro::Task<JournalKeyBytes> {
                                       static const auto key = std::make_shared<const std::vector<std::uint8_t>>(32, 4);
                                       co_return key;
                                     },
                                     clock};
  EventReportService events{{
      .clock = clock,
      .random = makeRandomSource(4),
      .send = [this](std::string op, json body) { return sendClientObservation(routes, std::move(op), std::move(body)); },
      .deviceId = [] { return std::string(kFlowDeviceId); },
      .userId = [] { return std::optional<std::string>("user-7"); },
      .buildInfo = [] { return BuildInfoMap{}; },
      .outbox = operational,
  }};
};

TEST_F(FlowUploadTest, EachClosedFlowArrivesOnceAsAFlowPayloadAndTheCoreForgetsIt) {
  for (int i = 0; i < 230; ++i)
    flows.push_back({{"flow_id", flowId(i)}, {"close_unix_ms", 1000 + i}, {"host", "canary.example.com"}});
  attach();
  const json held = payloads();
  // 230 flows need two payloads, so the test also covers the step from one batch to the next.
  ASSERT_EQ(held.size(), 2u);
  std::set<std::string> seen;
  for (const auto& [id, payload] : held.items()) {
    EXPECT_EQ(payload["kind"], "flow");
    EXPECT_EQ(payload["operation"], "client.telemetry.ingest");
    for (const auto& event : payload["events"]) {
      // The set spans both payloads, so a flow sent again in the second batch fails here as well
      // as one repeated within a batch.
      EXPECT_TRUE(seen.insert(event["flow_id"].get<std::string>()).second);
      EXPECT_FALSE(event.contains("host"));
    }
  }
  EXPECT_EQ(seen.size(), 230u);
  EXPECT_EQ(acknowledged.size(), 230u);
  EXPECT_TRUE(flows.empty());
  // Searching the whole dump finds the host's value even if it were kept under another field name.
  EXPECT_EQ(payloads().dump().find("canary"), std::string::npos);
}

// Does the same delivery with a debug core in place of the vector, so the summaries pass through
// its own fetch and acknowledge functions.
TEST_F(FlowUploadTest, SummariesInTheCoreArriveOnceAndTheCoreHoldsNonePendingAfterwards) {
  test::DebugCoreFlows debug;
  ASSERT_NE(debug.push, nullptr);
  json given = json::array();
  // Revisions alternate: even indexes get 1 and odd ones 2, which is why flowId(1) is expected
  // with revision 2 below.
  for (int i = 0; i < 230; ++i)
    given.push_back({{"flow_id", flowId(i)}, {"record_revision", 1 + i % 2}, {"close_unix_ms", 1000 + i},
                     {"network", "tcp"}, {"account_scope", "canary-scope"}});
  ASSERT_EQ(debug.push(given.dump().c_str()), 230);

  test::waitFor(uploader.attachCore(debug.acknowledge(), debug.fetch(), "debug-core"));
  test::waitUntil([&] { return !uploader.uploading(); });

  const json held = payloads();
  std::map<std::string, int> revisions;
  for (const auto& [id, payload] : held.items())
    for (const auto& event : payload["events"]) {
      // The map is keyed by flow id alone, so the same flow under two revisions would also count
      // as a duplicate.
      EXPECT_TRUE(revisions.emplace(event["flow_id"].get<std::string>(), event.value("record_revision", 0)).second);
      EXPECT_FALSE(event.contains("account_scope"));
    }
  ASSERT_EQ(revisions.size(), 230u);
  EXPECT_EQ(revisions[flowId(1)], 2);
  const json left = debug.pending();
  EXPECT_EQ(left["pending"], 0);
  EXPECT_EQ(left["flows"], json::array());
  EXPECT_EQ(payloads().dump().find("canary"), std::string::npos);
}

// A program stopped at one step of an upload, started again on the same outbox over the same core:
// the panel holds each flow once and the core is left with none pending.
TEST_F(FlowUploadTest, AnUploadStoppedAtAnyStepIsFinishedOnceAfterTheRestart) {
  enum class Stop { storedNotSent, acceptedNotRecorded, recordedCoreNotTold };
  const std::pair<const char*, Stop> rows[] = {{"stored, not sent", Stop::storedNotSent},
                                               {"accepted, not recorded in the outbox", Stop::acceptedNotRecorded},
                                               {"recorded, the core not told", Stop::recordedCoreNotTold}};
  test::DebugCoreFlows debug;
  ASSERT_NE(debug.push, nullptr);
  // The rows share one debug core and one panel, so each takes three ids of its own: 0 to 2, 3 to
  // 5, then 6 to 8.
  int next = 0;
  for (const auto& [name, stop] : rows) {
    SCOPED_TRACE(name);
    // Both runs of a row use this directory. The outbox file in it is what carries state from the
    // stopped run to the next.
    const test::TempDir files;
    json given = json::array();
    for (int i = 0; i < 3; ++i) given.push_back({{"flow_id", flowId(next + i)}, {"record_revision", 1}, {"close_unix_ms", 1000}});
    ASSERT_EQ(debug.push(given.dump().c_str()), 3);
    // One run of the program: its outbox and uploader over the files; the first may fail its send.
    auto run = [&](bool first) {
      FlowObservabilityOutbox runOutbox{files.path() / FlowObservabilityOutbox::kFileName,
                                        []() -> QCoro::Task<JournalKeyBytes> {
                                          static const auto key = std::make_shared<const std::vector<std::uint8_t>>(32, 5);
                                          co_return key;
                                        }};
      // Two of the stops are made by a failing send. The third lets the send succeed and has the
      // core refuse the acknowledgement instead.
      const bool failSend = first && stop != Stop::recordedCoreNotTold;
      const bool sendFirst = stop == Stop::acceptedNotRecorded;
      FlowObservabilityUploader runUploader{{runOutbox, clock,
                                             [this, failSend, sendFirst](json body) -> QCoro::Task<json> {
                                               if (!failSend) co_return co_await sendFlowObservation(routes, std::move(body));
                                               // The panel takes the batch before the throw, so the
                                               // uploader sees a failure for a payload that did
                                               // arrive. The second run must not make the panel
                                               // count it twice.
                                               if (sendFirst) co_await sendFlowObservation(routes, std::move(body));
                                               throw RemoteError("the program stopped here");
                                             },
                                             [] { return std::optional<std::string>(flowAccountScope("airport", "user-7")); },
                                             "1.2.52", "linux", makeRandomSource(5)}};
      const int refusals = first && stop == Stop::recordedCoreNotTold ? 1 : 0;
      test::waitFor(runUploader.attachCore(debug.acknowledge(refusals), debug.fetch(), "debug-core"));
      // The uploader and its outbox are local to this run, so the upload has to end before they go
      // out of scope.
      test::waitUntil([&] { return !runUploader.uploading(); });
    };
    run(true);
    // The first flow stands for its batch of three. Only the stop before the send leaves the panel
    // without it.
    EXPECT_EQ(test::heldIds(payloads(), "flow_id").count(flowId(next)), stop == Stop::storedNotSent ? 0u : 1u);
    // At each of the three stops the core has not yet accepted an acknowledgement, so all three
    // flows are still pending.
    EXPECT_EQ(debug.pending()["pending"], 3);
    run(false);
    const std::map<std::string, int> held = test::heldIds(payloads(), "flow_id");
    // A missing flow is read as 0, so a lost flow and one held twice both fail with the id shown.
    for (int i = next; i < next + 3; ++i) EXPECT_EQ(held.count(flowId(i)) ? held.at(flowId(i)) : 0, 1) << flowId(i);
    EXPECT_EQ(debug.pending()["pending"], 0);
    for (const char* suffix : {".tmp", ".bak"})
      EXPECT_FALSE(std::filesystem::exists(files.path() / (std::string(FlowObservabilityOutbox::kFileName) + suffix)));
    next += 3;
  }
}

TEST_F(FlowUploadTest, AtTheAccountBoundaryTheLeavingAccountsFlowsGoOutAndTheOutboxStartsEmpty) {
  for (int i = 0; i < 3; ++i) flows.push_back({{"flow_id", flowId(i)}, {"close_unix_ms", 1000 + i}});
  attach();
  // These three join after the attach, so it is left to the boundary flush to pick them up.
  for (int i = 3; i < 6; ++i) flows.push_back({{"flow_id", flowId(i)}, {"close_unix_ms", 1000 + i}});
  test::waitFor(events.enqueueOperationalEvent(
      json{{"event_id", "leaving"}, {"device_id", kFlowDeviceId}, {"event_type", "connection_session_ended"},
           {"event_level", "info"}, {"timestamp", 1700000000}, {"user_id", "user-7"}},
      false));
  test::waitFor(flushTelemetryAtAccountBoundary(events, &uploader));
  const json held = payloads();
  std::set<std::string> seen;
  // The leaving event goes out too, so payloads of other kinds are skipped when flows are counted.
  for (const auto& [id, payload] : held.items())
    if (payload["kind"] == "flow")
      for (const auto& event : payload["events"]) seen.insert(event.value("flow_id", ""));
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_TRUE(flows.empty());
  EXPECT_TRUE(panel.controlGet("/telemetry")["events"].contains("leaving"));
  // The outbox file itself must be gone, so the next account finds nothing of this one, while the
  // uploader stays enabled.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs" / FlowObservabilityOutbox::kFileName));
  EXPECT_FALSE(uploader.disabled());
}

}  // namespace
}  // namespace kq
