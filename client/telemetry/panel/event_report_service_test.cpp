// The event buffer against the local test panel, on the fake clock: batches at the threshold,
// realtime sends, the gate with the panel's Retry-After in both forms, and an account boundary
// that lands while a batch is on its way.
#include "client/telemetry/event_report_service.h"

#include <gtest/gtest.h>

#include "client/telemetry/account_boundary_flush.h"

#include "client/core/testing/core_variant.h"
#include "client/foundation/classify/present_error.h"
#include "client/panel/testing/panel_actions_client.h"
#include "client/telemetry/operational_batches.h"
#include "client/telemetry/operational_error_outbox.h"
#include "client/telemetry/panel/observation_sender.h"
#include "client/telemetry/panel/testing/operational_upload_run.h"
#include "tools/test_support/suite_panel.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The panel client and the upload run share this id, so both act as the same device.
const char* const kDeviceId = "0123456789abcdef0123456789abcdef";
const char* const kTelemetryPath = "/api/v3/client/telemetry";

// Writes a time in the date form of Retry-After, in UTC and whole seconds, so the wait read back
// from it can differ from the intended span by part of a second. The weekday and month names
// follow the current C locale and must be the English ones.
std::string httpDate(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// Joins a signed-in panel client, a fake clock and an upload run with its journal in a temporary
// directory. Events go in through the service, travel to the real test panel over the routes, and
// are checked in what the panel holds or what the journal still has. Timers run on the fake clock,
// so a retry happens when a test advances it.
class EventReportServiceTest : public testing::Test {
 protected:
  // The panel is started once for the suite; the reset in the panel member's initialiser runs as
  // each fixture is built.
  static void SetUpTestSuite() { test::SuitePanel::start(); }
  static void TearDownTestSuite() { test::SuitePanel::stop(); }

  EventReportServiceTest() {
    // The fake clock starts at the real time because the panel starts with no offset, and the two
    // have to agree on timestamps.
    clock.setNow(std::chrono::system_clock::now());
    test::waitFor(standIn.core().initialize());
    EXPECT_TRUE(test::waitFor(client.airport.initGuarded()).ok);
    client.signIn("events@example.com", "secret-pass");
  }

  // Work the timers started ends before the service does.
  void TearDown() override {
    test::waitUntil([&] { return !service.flushing(); });
    test::waitFor(outbox.drain());
  }

  // Fake time moves the panel's clock along, so its timestamp checks agree with the client's. The
  // panel's moves first: the retries an advance fires fall due at its end, and an answer sealed on the
  // panel's old time would be refused as stale once the span is longer than five minutes.
  void advance(std::chrono::milliseconds d) {
    // The panel takes the total offset and not the step, so spans are added up: two advances of
    // 120001 ms send 120 and then 240. The cast drops the milliseconds, which leaves the panel
    // less than a second behind the client.
    advanced += d;
    panel.control("/clock", {{"offset", std::chrono::duration_cast<std::chrono::seconds>(advanced).count()}});
    clock.advance(d);
  }

  // The panel's store as JSON: "events" is keyed by event id, "payloads" by payload id, and a
  // payload has its own "events" array and the "operation" it came in by.
  json held() const { return panel.controlGet("/telemetry"); }
  std::size_t heldEvents() const { return held()["events"].size(); }
  // Limits the fault to the telemetry path. The gate tests set one fault and count on it being
  // used up by the request it answers, so that the retry gets through.
  void fault(json f) {
    f["path"] = kTelemetryPath;
    panel.control("/faults", f);
  }

  // Declaration order matters from here on: client, routes and run are built from members above
  // them, and destruction in reverse order takes run down before what it refers to.
  test::TestPanel& panel = test::SuitePanel::reset();
  test::TempDir dir;
  test::FakeClock clock;
  std::chrono::milliseconds advanced{0};
  test::CoreVariant standIn{""};
  test::PanelActionsClient client{panel, dir, clock, standIn.core(), kDeviceId};
  // Stands in for the stored end of the lane_rules mute, in epoch milliseconds. It is empty until
  // the service writes it through the callback given to run.
  std::optional<std::int64_t> storedMute;
  ObservationRoutes routes{client.actions, client.mutations, {}, [] { return std::int64_t{0}; }, true};
  test::OperationalUploadRun run{dir.path() / "logs" / OperationalErrorOutbox::kFileName,
                                 std::vector<std::uint8_t>(32, 7),
                                 clock,
                                 routes,
                                 kDeviceId,
                                 {[this] { return storedMute; }, [this](std::int64_t ms) { storedMute = ms; }}};
  OperationalErrorOutbox& outbox = run.outbox;
  EventReportService& service = run.service;
};

// 49 events stay under the threshold, so nothing has reached the panel. The fiftieth sends the
// batch within its own record call: once that call is awaited, the queue is already empty and the
// panel holds one payload of 50.
TEST_F(EventReportServiceTest, TheFiftiethEventSendsOneBatchWithoutDeviceOrUserIds) {
  for (int i = 0; i < 49; ++i) test::waitFor(service.record({{"n", i}}, EventType::connectionSessionStart, false));
  EXPECT_EQ(heldEvents(), 0u);
  const auto id = test::waitFor(service.record({{"platform", "own"}}, EventType::connectionSessionEnded, false));
  // rfind from position 0 can match at the start alone, so a result of 0 means the id has this
  // prefix.
  EXPECT_EQ(id.rfind("event-", 0), 0u);
  EXPECT_EQ(service.queued(), 0u);
  const auto h = held();
  ASSERT_EQ(h["payloads"].size(), 1u);
  const auto& events = h["payloads"].begin().value()["events"];
  ASSERT_EQ(events.size(), 50u);
  const auto& last = events.back();
  EXPECT_EQ(last["event_id"], id);
  EXPECT_EQ(last["event_data"]["platform"], "own");  // present keys are kept
  // The record passed no version, so this key was filled in from the service's build information.
  EXPECT_EQ(last["event_data"]["app_version"], "1.2.52");
  EXPECT_FALSE(last.contains("event_level"));  // no explicit level
  for (const auto& e : events) {
    EXPECT_FALSE(e.contains("device_id"));
    EXPECT_FALSE(e.contains("user_id"));
    EXPECT_FALSE(e.contains("is_realtime"));
  }
}

// One realtime event is far below the batch threshold, yet it has been sent and acknowledged by
// the time the awaited record call returns.
TEST_F(EventReportServiceTest, RealtimeGoesAtOnceWhileTheGateIsOpen) {
  const auto id = test::waitFor(service.record({{"host", "h"}}, EventType::certPinningFailed, true, EventLevel::warning));
  EXPECT_EQ(service.queued(), 0u);
  const auto h = held();
  ASSERT_TRUE(h["events"].contains(id));
  EXPECT_EQ(h["events"][id]["event_level"], "warning");
  EXPECT_EQ(h["payloads"].begin().key(), id);  // a lone event's id is its payload id
}

// Each case starts with an open gate and an empty queue. A failed realtime send shuts the gate, a
// second event joins the first in the queue, and moving the clock past the gate's end lets the
// timer send both. That leaves the state the next case needs.
TEST_F(EventReportServiceTest, TheGateFollowsThePanelsRetryAfterAndRetriesOnItsTimer) {
  struct Case {
    const char* name;
    // A function of the current time, because earlier cases have moved the clock and a date must
    // be counted from the moment its own case runs.
    std::function<json(std::chrono::system_clock::time_point now)> fault;
    std::chrono::seconds atLeast;
    std::chrono::seconds atMost;
  };
  // Retry-After counts for 429 and 503: 120 seconds, or a date 300 s ahead, sets the wait. A date
  // in the past gives a wait of at most 2 s. The 500 carries the same 120 but must stay within 2
  // s, which shows its header is not used, and the business error has no header at all.
  const Case cases[] = {
      {"429 seconds", [](auto) { return json{{"kind", "status"}, {"status", 429}, {"retry_after", "120"}}; }, 120s, 122s},
      {"503 date",
       [](auto now) { return json{{"kind", "status"}, {"status", 503}, {"retry_after", httpDate(now + 300s)}}; }, 298s,
       302s},
      {"503 past date",
       [](auto now) { return json{{"kind", "status"}, {"status", 503}, {"retry_after", httpDate(now - 300s)}}; }, 0s,
       2s},
      {"500 header ignored", [](auto) { return json{{"kind", "status"}, {"status", 500}, {"retry_after", "120"}}; }, 0s,
       2s},
      {"business 2002",
       [](auto) { return json{{"kind", "inner"}, {"code", 2002}, {"reason", "receipt_conflict"}}; }, 0s, 2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fault(c.fault(clock.now()));
    const auto id = test::waitFor(service.record(json::object(), EventType::certPinningFailed, true));
    EXPECT_EQ(service.queued(), 1u);  // a failed realtime send stays queued
    const auto remaining = std::chrono::duration_cast<std::chrono::seconds>(service.gate().remaining());
    // The cast cuts 119.9 s to 119, so the lower bound gives one second: the 429 case accepts 119
    // to 122.
    EXPECT_GE(remaining, c.atLeast - 1s);
    EXPECT_LE(remaining, c.atMost);
    // A realtime event while blocked is buffered, not sent.
    test::waitFor(service.record(json::object(), EventType::certPinningFailed, true));
    EXPECT_EQ(service.queued(), 2u);
    // The panel's clock moves in whole seconds: stay within one of the client's.
    advance(std::chrono::ceil<std::chrono::seconds>(service.gate().remaining()) + 1ms);
    // The retry comes from the timer and not from a call made here, so there is no task to await
    // and the queue is polled instead.
    test::waitUntil([&] { return service.queued() == 0; });
    EXPECT_TRUE(held()["events"].contains(id));
    EXPECT_TRUE(service.gate().isOpen());
  }
}

// The boundary has to fall between the panel receiving the batch and the client reading the
// answer, so the request is held at the panel while the buffer is reset and a new event is
// recorded.
TEST_F(EventReportServiceTest, AnAccountBoundaryDiscardsTheBatchOnItsWay) {
  for (int i = 0; i < 3; ++i) test::waitFor(service.record(json::object(), EventType::connectionSessionStart, false));
  fault({{"kind", "delay"}, {"hold", true}});
  // Kept as a task and not awaited yet, since it cannot finish before the fault is released.
  auto flushing = service.flush();
  // Without this wait the reset could come before the batch was sent, and the test would cover an
  // ordinary reset of a full buffer.
  test::waitUntil([&] { return panel.controlGet("/faults/held")["held"] == 1; });
  service.resetBufferForAccountBoundary();
  test::waitFor(service.record(json::object(), EventType::connectionSessionEnded, false));
  panel.control("/faults/release", json::object());
  test::waitFor(std::move(flushing));
  // The new account's event is not taken for the old batch, and the old batch is not sent again.
  EXPECT_EQ(service.queued(), 1u);
  test::waitFor(service.flush());
  EXPECT_EQ(service.queued(), 0u);
  // One payload is the held batch, which the panel took after the release; the other is the new
  // account's single event.
  EXPECT_EQ(held()["payloads"].size(), 2u);
}

// An answer can be marked acknowledged and still not settle the batch. Here 2 of the 3 events are
// accepted and 1 is rejected without being permanent, so the whole batch of 3 stays queued and the
// gate shuts for at most 2 s.
TEST_F(EventReportServiceTest, ABatchTheAcknowledgementRefusesStaysPending) {
  const json partial{{"accepted", 2}, {"rejected", 1}, {"acknowledged", true}, {"retryable", false},
                     {"permanently_rejected", false}};
  panel.control("/fixtures", {{"action", "client.telemetry.ingest"}, {"data", partial}});
  for (int i = 0; i < 3; ++i) test::waitFor(service.record(json::object(), EventType::laneRules, false));
  test::waitFor(service.flush());
  EXPECT_EQ(service.queued(), 3u);
  EXPECT_FALSE(service.gate().isOpen());
  EXPECT_LE(service.gate().remaining(), 2s);
}

}  // namespace
}  // namespace kq

namespace kq {
namespace {

// Builds a journal entry as JSON with fixed contents, so that tests differ in id, type and user. A
// type other than lane_rules must be a name eventTypeFromWire knows, because its result is
// dereferenced directly.
json operationalEvent(const std::string& id, const std::string& type, json user = nullptr) {
  TelemetryEvent e;
  e.eventId = id;
  e.eventType = type == "lane_rules" ? EventType::laneRules : *eventTypeFromWire(type);
  e.traceId = "trace-" + id;
  e.deviceId = kDeviceId;
  e.timestamp = 1700000000;
  e.eventData = {{"source", "test"}};
  json j = e.toJson();
  // A null user leaves the key out, while an empty string writes an empty user_id. The upload
  // treats the two differently, as the table below shows.
  if (!user.is_null()) j["user_id"] = user;
  return j;
}

// Reads the journal itself and not the service's index, so it shows what is still on disk. The
// limit of 100 is well above what the tests calling it enqueue.
std::vector<std::string> journalIds(OperationalErrorOutbox& outbox) {
  std::vector<std::string> ids;
  for (const auto& e : test::waitFor(outbox.readForUpload(100))) ids.push_back(e["event_id"]);
  return ids;
}

using OperationalUploadTest = EventReportServiceTest;

// Puts one event of each kind in the journal, flushes once, and then checks where it arrived and
// what was left behind.
TEST_F(OperationalUploadTest, EachEventGoesToItsAccountOrWaitsOrIsDropped) {
  struct Row {
    const char* id;
    const char* type;
    json user;
    const char* operation;  // where it arrives, "" when never
    bool staysJournalled;
  };
  // The signed-in account is user-7. Its events go to ingest, and those of user-8 wait in the
  // journal for that account. Without a user, an operational error can go by the preauth
  // operation, but a session event has no route and is dropped; an empty user is dropped even for
  // an operational error.
  const Row rows[] = {
      {"session-no-user", "connection_session_start", nullptr, "", false},
      {"error-no-user", "operational_error", nullptr, "client.telemetry.preauth", false},
      {"mine", "connection_session_ended", "user-7", "client.telemetry.ingest", false},
      {"lane-mine", "lane_rules", "user-7", "client.telemetry.ingest", false},
      {"other-account", "connection_session_failed", "user-8", "", true},
      {"empty-user", "operational_error", "", "", false},
  };
  // The false holds back the flush that enqueueing does by default, so the six events are sorted
  // together by the single flush below.
  for (const auto& r : rows) EXPECT_TRUE(test::waitFor(service.enqueueOperationalEvent(operationalEvent(r.id, r.type, r.user), false)));
  test::waitFor(service.flushOperationalOutbox());
  const auto h = held();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    // Tests the first character: an empty operation means the event must not be at the panel.
    if (*r.operation) {
      ASSERT_TRUE(h["events"].contains(r.id));
      bool found = false;
      // Which payload an event travelled in is not known beforehand, so the payloads are searched
      // for its id and the operation is taken from the one that has it.
      for (const auto& [pid, payload] : h["payloads"].items())
        for (const auto& e : payload["events"])
          if (e["event_id"] == r.id) found = payload["operation"] == r.operation;
      EXPECT_TRUE(found);
      // user_id chooses the route on the client and is taken out before sending, as is device_id.
      EXPECT_FALSE(h["events"][r.id].contains("user_id"));
      EXPECT_FALSE(h["events"][r.id].contains("device_id"));
    } else {
      EXPECT_FALSE(h["events"].contains(r.id));
    }
  }
  // Comparing the whole list also proves that the dropped events are gone from the disk and not
  // merely unsent.
  EXPECT_EQ(journalIds(outbox), (std::vector<std::string>{"other-account"}));
  EXPECT_EQ(service.operational().indexed(), 1u);
  // Events other than lane_rules carry the build identity.
  EXPECT_EQ(h["events"]["mine"]["event_data"]["app_version"], "1.2.52");
  EXPECT_FALSE(h["events"]["lane-mine"]["event_data"].contains("app_version"));
}

// The first send is answered with code 2002 and the second, under another payload id, is accepted.
// Both happen inside the enqueue call, which flushes here because its second argument is left out.
TEST_F(OperationalUploadTest, AReceiptConflictIsSentOnceMoreUnderTheRebatchId) {
  fault({{"kind", "inner"}, {"code", 2002}, {"reason", "receipt_conflict"}});
  const auto event = operationalEvent("conflicted", "connection_session_ended", "user-7");
  test::waitFor(service.enqueueOperationalEvent(event));
  json sent = event;
  // The payload id is computed from the events as sent, so the same build information has to be
  // added before the expected id can be worked out.
  sent["event_data"] = withBuildInfo(sent["event_data"], {{"app_version", "1.2.52"}, {"platform", "linux"}});
  const auto h = held();
  EXPECT_TRUE(h["payloads"].contains(operationalPayloadId({sent}, 1))) << h["payloads"].dump();
  EXPECT_TRUE(journalIds(outbox).empty());
  // A conflict solved by the resend leaves this gate open, while the event buffer above shuts its
  // own on the same code.
  EXPECT_TRUE(service.operational().gate().isOpen());
}

// The answer covers the 5 events as 3 accepted and 2 rejected for good. The whole batch leaves the
// journal, the rejected count rises by 2, and lane_rules is muted for 24 hours.
TEST_F(OperationalUploadTest, APermanentRefusalOfLaneRulesDropsTheBatchAndMutesForADay) {
  panel.control("/fixtures", {{"action", "client.telemetry.ingest"},
                              {"data", {{"accepted", 3}, {"rejected", 2}, {"acknowledged", true}, {"retryable", false},
                                        {"permanently_rejected", true}}}});
  EXPECT_FALSE(test::waitFor(service.isLaneRulesMuted()));
  for (int i = 0; i < 5; ++i)
    test::waitFor(service.enqueueOperationalEvent(operationalEvent("lane-" + std::to_string(i), "lane_rules", "user-7"), false));
  test::waitFor(service.flushOperationalOutbox());
  EXPECT_TRUE(journalIds(outbox).empty());
  EXPECT_EQ(service.operational().laneRulesServerRejected(), 2u);
  EXPECT_TRUE(test::waitFor(service.isLaneRulesMuted()));
  ASSERT_TRUE(storedMute);
  // An exact comparison works because the fake clock has not moved since the refusal.
  EXPECT_EQ(*storedMute, std::chrono::duration_cast<std::chrono::milliseconds>((clock.now() + 24h).time_since_epoch()).count());
  // One second past the stored end is enough: the mute is judged against the clock when asked.
  advance(24h + 1s);
  EXPECT_FALSE(test::waitFor(service.isLaneRulesMuted()));
}

// The enqueue call flushes at once and gets a 503, which keeps the event in the journal, shuts the
// gate for about 30 s and arms the timer. Advancing the clock past the gate is then all it takes
// to deliver.
TEST_F(OperationalUploadTest, AFailedUploadKeepsTheEventsAndTheTimerDeliversThemLater) {
  fault({{"kind", "status"}, {"status", 503}, {"retry_after", "30"}});
  test::waitFor(service.enqueueOperationalEvent(operationalEvent("later", "operational_error", "user-7")));
  EXPECT_EQ(journalIds(outbox), (std::vector<std::string>{"later"}));
  EXPECT_GE(service.operational().gate().remaining(), 29s);
  EXPECT_TRUE(service.operational().timerArmed());
  advance(std::chrono::ceil<std::chrono::seconds>(service.operational().gate().remaining()) + 1ms);
  test::waitUntil([&] { return journalIds(outbox).empty(); });
  EXPECT_TRUE(held()["events"].contains("later"));
  EXPECT_EQ(service.operational().stepIndex(), 1);  // the timer stepped on; a success set it back first
}

// The panel may have taken the batch, but its answer arrives after the account has been reset, so
// the client must not remove the events on the strength of it.
TEST_F(OperationalUploadTest, ASignOutDuringAnUploadAcknowledgesNothingOfThatBatch) {
  test::waitFor(service.enqueueOperationalEvent(operationalEvent("held", "connection_session_ended", "user-7"), false));
  fault({{"kind", "delay"}, {"hold", true}});
  auto flushing = service.flushOperationalOutbox();
  test::waitUntil([&] { return panel.controlGet("/faults/held")["held"] == 1; });
  // Started before the release and awaited after it: the reset has to begin while the upload is
  // held, and waiting for it here could block on that same upload.
  auto reset = service.resetForAccountBoundary();
  panel.control("/faults/release", json::object());
  test::waitFor(std::move(flushing));
  test::waitFor(std::move(reset));
  EXPECT_EQ(journalIds(outbox), (std::vector<std::string>{"held"}));  // waits on disk for its account
  // The reset empties the index in memory, while the journal keeps the entry.
  EXPECT_EQ(service.operational().indexed(), 0u);
}

}  // namespace
}  // namespace kq

namespace kq {
namespace {

using AccountBoundaryFlushTest = EventReportServiceTest;

// Nothing to send is a success, so a sign-out with no events is not reported as incomplete.
TEST_F(AccountBoundaryFlushTest, AnEmptyOutboxCountsAsFlushed) {
  EXPECT_TRUE(test::waitFor(service.operational().flushBeforeAccountBoundary()));
}

// The result speaks for the leaving account alone: it is true although an event of user-8 is still
// in the journal.
TEST_F(AccountBoundaryFlushTest, TheLeavingAccountsEventsGoOutAndAnotherAccountsStay) {
  test::waitFor(service.enqueueOperationalEvent(operationalEvent("mine", "connection_session_ended", "user-7"), false));
  test::waitFor(service.enqueueOperationalEvent(operationalEvent("theirs", "connection_session_ended", "user-8"), false));
  EXPECT_TRUE(test::waitFor(service.operational().flushBeforeAccountBoundary()));
  EXPECT_TRUE(held()["events"].contains("mine"));
  EXPECT_EQ(journalIds(outbox), (std::vector<std::string>{"theirs"}));
}

// The gate has at least 3 s left, more than the budget of about 2 s that the slow flush below runs
// out of. The flush must refuse on that comparison, since nothing advances the clock for it.
TEST_F(AccountBoundaryFlushTest, AGateBlockedBeyondTheBudgetGivesUpAtOnce) {
  fault({{"kind", "status"}, {"status", 503}, {"retry_after", "3"}});
  test::waitFor(service.enqueueOperationalEvent(operationalEvent("blocked", "operational_error", "user-7")));
  ASSERT_GE(service.operational().gate().remaining(), 3s);
  const auto before = clock.monotonicNow();
  EXPECT_FALSE(test::waitFor(service.operational().flushBeforeAccountBoundary()));
  EXPECT_EQ(clock.monotonicNow(), before);
}

// A boundary that delivered everything leaves no trace; one that could not records, for each
// drained session, the gap without the leaving account's id.
TEST_F(AccountBoundaryFlushTest, ABoundaryThatLeftEventsBehindRecordsTheGapOfEachDrainedSession) {
  // Filters by source because the undelivered "blocked" event stays in the same journal beside the
  // gap records.
  const auto gaps = [&] {
    std::vector<json> found;
    for (const json& e : test::waitFor(outbox.readForUpload(100)))
      if (e["event_data"]["source"] == "account_boundary_teardown") found.push_back(e);
    return found;
  };
  // With an empty outbox the flush succeeds, so the drained session gets no gap record.
  test::waitFor(flushTelemetryAtAccountBoundary(service, nullptr, {{"session-a"}, "auth_logout"}));
  EXPECT_TRUE(gaps().empty());

  fault({{"kind", "status"}, {"status", 503}, {"retry_after", "3"}});
  test::waitFor(service.enqueueOperationalEvent(operationalEvent("blocked", "operational_error", "user-7")));
  ASSERT_GE(service.operational().gate().remaining(), 3s);
  // 80 characters, longer than the 64 that the record keeps of an outcome.
  const std::string outcome(80, 'o');
  test::waitFor(flushTelemetryAtAccountBoundary(service, nullptr, {{"session-active", "session-pending"}, outcome}));
  const std::vector<json> found = gaps();
  ASSERT_EQ(found.size(), 2u);
  // The records are expected in the order in which the drained sessions were passed.
  for (std::size_t i = 0; i < found.size(); ++i) {
    const std::string session = i == 0 ? "session-active" : "session-pending";
    EXPECT_EQ(found[i]["event_type"], "operational_error");
    EXPECT_EQ(found[i]["event_level"], "warning");
    EXPECT_EQ(found[i]["trace_id"], session);
    // Without a user the record, an operational error, can still be sent by the preauth operation
    // after the account has left.
    EXPECT_FALSE(found[i].contains("user_id"));
    // Compares the complete object, so an additional field, such as one naming the account, would
    // fail the test.
    EXPECT_EQ(found[i]["event_data"], (json{{"source", "account_boundary_teardown"},
                                            {"connection_session_id", session},
                                            {"outcome", outcome.substr(0, 64)},
                                            {"lifecycle_incomplete", true},
                                            {"flow_incomplete", false},
                                            {"app_version", "1.2.52"},
                                            {"platform", "linux"}}));
  }
}

// Here the gate is open and the request does leave, but no answer comes within the budget. Moving
// the clock 2001 ms ends the wait, and the result is false even though the panel may still accept
// the batch.
TEST_F(AccountBoundaryFlushTest, AFlushStillOnItsWayAtTheEndOfTheBudgetIsNotFlushed) {
  test::waitFor(service.enqueueOperationalEvent(operationalEvent("slow", "connection_session_ended", "user-7"), false));
  fault({{"kind", "delay"}, {"hold", true}});
  auto boundary = service.operational().flushBeforeAccountBoundary();
  test::waitUntil([&] { return panel.controlGet("/faults/held")["held"] == 1; });
  advance(2001ms);
  EXPECT_FALSE(test::waitFor(std::move(boundary)));
  // Lets the held request finish so that it is not still pending when teardown waits for the
  // outbox.
  panel.control("/faults/release", json::object());
}

}  // namespace
}  // namespace kq

namespace kq {
namespace {

// The first event fails and shuts the gate, and 499 more fill the queue to 500. The next one
// pushes out the oldest, which is the failed event, so the size stays at 500 and the dropped count
// becomes 1.
TEST_F(EventReportServiceTest, WhileTheGateIsShutTheQueueKeepsTheNewest500) {
  fault({{"kind", "status"}, {"status", 503}, {"retry_after", "120"}});
  const auto first = test::waitFor(service.record(json::object(), EventType::certPinningFailed, true));
  for (int i = 0; i < 499; ++i) test::waitFor(service.record(json::object(), EventType::connectionSessionStart, false));
  EXPECT_EQ(service.queued(), 500u);
  EXPECT_EQ(service.dropped(), 0u);
  const auto last = test::waitFor(service.record(json::object(), EventType::connectionSessionEnded, false));
  EXPECT_EQ(service.queued(), 500u);
  EXPECT_EQ(service.dropped(), 1u);
  // Once the gate opens, the oldest left goes first and the evicted one never does.
  advance(std::chrono::ceil<std::chrono::seconds>(service.gate().remaining()) + 1ms);
  // The timer's flush takes 200 of the 500 events and leaves 300. The two flushes below empty the
  // rest.
  test::waitUntil([&] { return service.queued() == 300u; });
  // As the oldest event it would have been in the batch just sent, had it not been evicted.
  EXPECT_FALSE(held()["events"].contains(first));
  test::waitFor(service.flush());
  test::waitFor(service.flush());
  EXPECT_EQ(service.queued(), 0u);
  EXPECT_TRUE(held()["events"].contains(last));
  EXPECT_FALSE(held()["events"].contains(first));
}

}  // namespace
}  // namespace kq

namespace kq {
namespace {

// The connection telemetry half, with its own journal beside the fixture's.
class ConnectionTelemetryTest : public EventReportServiceTest {
 protected:
  // The second service's work ends first, then the base fixture waits for its own.
  void TearDown() override {
    test::waitUntil([&] { return !reporter.flushing(); });
    test::waitFor(reporterOutbox.drain());
    EventReportServiceTest::TearDown();
  }

  // A session with fixed values apart from its sequence. It began 10 s before the current time, so
  // a flow closed 60 s ago is older than the session.
  SessionIntent intent(std::int64_t sequence) const {
    SessionIntent i;
    i.id = "connection-session-abc";
    i.protocol = "vmess";
    i.routeMode = "rule";
    i.tunnelMode = "proxy";
    i.platform = "linux";
    i.startedAt = clock.now() - 10s;
    i.sequence = sequence;
    return i;
  }

  // Epoch milliseconds on the fake clock, the unit of close_unix_ms. It gives the same value
  // throughout a test that does not advance the clock, so expected flows can be rebuilt later.
  std::int64_t nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  }

  // What the reporter's callbacks answer: flows is the JSON text of recent flows and current the
  // running session. Left empty, they stand for having neither.
  std::optional<std::string> flows;
  std::optional<SessionIntent> current;
  // journal and trail collect what the reporter hands to its error journal and connect trail
  // callbacks.
  std::vector<std::pair<std::string, std::string>> journal;
  std::vector<ConnectTrailEntry> trail;
  // Uses a directory of its own, so the two outboxes do not share a journal file.
  OperationalErrorOutbox reporterOutbox{dir.path() / "logs2" / OperationalErrorOutbox::kFileName,
                                        []() -> QCoro::Task<JournalKeyBytes> {
                                          // Static, so repeated calls return the same key and
                                          // entries written earlier can be read back.
                                          static const auto key = std::make_shared<const std::vector<std::uint8_t>>(32, 9);
                                          co_return key;
                                        },
                                        clock};
  // Declared last because it refers to reporterOutbox and its callbacks read the members above; it
  // is therefore destroyed first. The fixed random seed makes its choices repeatable.
  EventReportService reporter{{
      .clock = clock,
      .random = makeRandomSource(9),
      .send = [this](std::string op, json body) { return sendClientObservation(routes, std::move(op), std::move(body)); },
      .deviceId = [] { return std::string(kDeviceId); },
      .userId = [] { return std::optional<std::string>("user-7"); },
      .buildInfo = [] { return BuildInfoMap{{"app_version", "1.2.52"}}; },
      .outbox = reporterOutbox,
      .recentFlowsJson = [this](std::int64_t limit) {
        // The reporter is expected to ask for at most 8 flows.
        EXPECT_EQ(limit, 8);
        return flows;
      },
      .currentSession = [this] { return current; },
      .errorJournalAppend = [this](const std::string& tag, const std::string& text) { journal.emplace_back(tag, text); },
      .connectTrail = [this](const ConnectTrailEntry& entry) { trail.push_back(entry); },
  }};
};

// Follows one report to the panel and to the error journal. Planted "canary" texts in the message
// and in a flow's host must be missing from both.
TEST_F(ConnectionTelemetryTest, AnOperationalErrorCarriesCheckedIdsARedactedMessageAndTheSessionsFlows) {
  flows = json{{"flows", json::array({{{"flow_id", "f1"}, {"close_unix_ms", nowMs()}, {"host", "canary.example.com"}}})}}
              .dump();
  current = intent(4);
  OperationalErrorReport report;
  report.context = "tunnel_recovery";
  // rid passes its check and moves to the top of the event data. op_id fails and is dropped
  // altogether, not left among the details, which end up holding attempt alone.
  report.details = {{"rid", "0123456789abcdef"}, {"rid_origin", "sent"}, {"op_id", "ABCDEF0123"}, {"attempt", 3}};
  report.errorType = "tunnel_recovery";
  // The 600 added characters push the text over the limit of 512, so redaction and shortening are
  // tested on the same message.
  report.error = "failed token=canary-secret for canary@example.com " + std::string(600, 'x');
  report.traceId = "trace-1";
  // A source other than the default error_display is what sends this report to the error journal
  // too.
  report.source = "mird_core_service";
  ASSERT_TRUE(test::waitFor(reporter.recordOperationalError(report)));
  test::waitFor(reporter.flushOperationalOutbox());

  const json events = held()["events"];
  ASSERT_EQ(events.size(), 1u);
  const json& event = events.begin().value();
  EXPECT_EQ(event["event_type"], "operational_error");
  EXPECT_EQ(event["event_level"], "warning");
  // Taken from the current session's intent, which was made with sequence 4.
  EXPECT_EQ(event["event_sequence"], 4);
  EXPECT_EQ(event["trace_id"], "trace-1");
  const json& data = event["event_data"];
  EXPECT_EQ(data["source"], "mird_core_service");
  EXPECT_EQ(data["rid"], "0123456789abcdef");
  EXPECT_EQ(data["rid_origin"], "sent");
  EXPECT_FALSE(data.contains("op_id"));
  EXPECT_EQ(data["details"], (json{{"attempt", 3}}));
  EXPECT_EQ(data["connection_session_id"], "connection-session-abc");
  const std::string message = data["message"];
  EXPECT_LE(message.size(), 512u);
  EXPECT_EQ(message.find("canary"), std::string::npos);
  ASSERT_EQ(data["recent_flows"].size(), 1u);
  EXPECT_EQ(data["recent_flows"][0], (json{{"flow_id", "f1"}, {"close_unix_ms", nowMs()}}));
  // Searches the complete event, so a canary in a field not checked above would be found as well.
  EXPECT_EQ(event.dump().find("canary"), std::string::npos);
  // A failure no screen presented goes to the error journal as well.
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].first, "tunnel_recovery");
  EXPECT_EQ(journal[0].second.rfind("trace_id=trace-1 source=mird_core_service type=tunnel_recovery detail=", 0), 0u);
  EXPECT_EQ(journal[0].second.find("canary"), std::string::npos);
}

using TelemetryPrivacy = ConnectionTelemetryTest;

// Each form the redactor knows, in an error text, in a correlation field that fails its check, in
// the free details at any depth and in a flow key outside the kept ones: the panel's events hold
// none of them, and the details keep their shape.
TEST_F(TelemetryPrivacy, CanariesInErrorTextsFailingIdsAndFlowKeysNeverReachThePanel) {
  // The redactor learns node names through hooks shared by the whole process. The destructor
  // clears them even when an assertion leaves the test early, so later tests do not inherit the
  // name.
  struct NodeNames {
    NodeNames() {
      PresentationHooks names;
      names.nodeNames = [] { return std::vector<std::string>{"CanaryNode"}; };
      PresentationHooks::install(names);
    }
    ~NodeNames() { PresentationHooks::install({}); }
  } nodeNames;
  // Pairs of a text to plant and the part of it that must not reach the panel. The rest of the
  // text may stay.
  const std::vector<std::pair<std::string, std::string>> forms{
      {"token=canary-token-1", "canary-token-1"},
      {"Authorization: Bearer canaryBearer2", "canaryBearer2"},
      {"https://sub.example.com/api/v1/client/subscribe?token=canarysub3", "canarysub3"},
      {"mail canary4@example.com", "canary4"},
      {"peer 203.0.113.77:443", "203.0.113.77"},
      {"open /home/canaryuser5/.config/app", "canaryuser5"},
      {"node \"CanaryNode\" timed out", "CanaryNode"},
  };
  flows = json{{"flows", json::array()}}.dump();
  for (const auto& [form, canary] : forms) {
    json flowList = json::parse(*flows);
    // target and sni are not among the flow keys that are kept. The list grows by one flow per
    // form and ends with seven, within the limit of 8.
    flowList["flows"].push_back({{"flow_id", "f"}, {"close_unix_ms", nowMs()}, {"target", form}, {"sni", form}});
    flows = flowList.dump();
    OperationalErrorReport report;
    report.context = "privacy";
    // Puts the form into correlation fields, where it fails the check, and into free details, both
    // directly and inside a nested list next to a number.
    report.details = {{"rid", form},         {"op_id", form},  {"display_code", form},
                      {"mw_reason", form},   {"note", form},   {"nested", {{"list", json::array({form, 7})}}}};
    report.errorType = "network";
    report.error = "failed: " + form;
    report.traceId = "trace-privacy";
    ASSERT_TRUE(test::waitFor(reporter.recordOperationalError(report)));
  }
  test::waitFor(reporter.flushOperationalOutbox());
  const std::string sent = held().dump();
  // Makes sure every report arrived; otherwise the searches below would pass on an empty store.
  EXPECT_EQ(held()["events"].size(), forms.size());
  for (const auto& [form, canary] : forms) EXPECT_EQ(sent.find(canary), std::string::npos) << canary;
}

// With no source given, the report counts as shown on screen and gets error_display, which keeps
// it out of the error journal. flows and current are left empty, so flows, session id and sequence
// must be absent and not sent as empty values.
TEST_F(ConnectionTelemetryTest, APresentedErrorIsNotJournalledTwiceAndWithoutACoreHasNoFlows) {
  OperationalErrorReport report;
  report.context = "login";
  report.errorType = "network";
  report.error = "timed out";
  report.traceId = "trace-2";
  ASSERT_TRUE(test::waitFor(reporter.recordOperationalError(report)));
  test::waitFor(reporter.flushOperationalOutbox());
  EXPECT_TRUE(journal.empty());
  const json data = held()["events"].begin().value()["event_data"];
  EXPECT_EQ(data["source"], "error_display");
  EXPECT_FALSE(data.contains("recent_flows"));
  EXPECT_FALSE(data.contains("connection_session_id"));
  EXPECT_FALSE(held()["events"].begin().value().contains("event_sequence"));
}

TEST_F(ConnectionTelemetryTest, ASessionsEventsRiseInSequenceAndFeedTheConnectTrail) {
  // "old" closed 60 s ago, before the session began 10 s ago, and "new" closed just now. Both are
  // offered, and the events may carry "new" alone.
  flows = json{{"flows", json::array({{{"flow_id", "old"}, {"close_unix_ms", nowMs() - 60000}},
                                      {{"flow_id", "new"}, {"close_unix_ms", nowMs()}}})}}
              .dump();
  struct Row {
    EventType type;
    const char* outcome;
    const char* code;
    const char* trailOutcome;  // "" when none
    bool flows;
  };
  // The code with a space in place of the hyphen fails the check and is left out of its event. The
  // start adds nothing to the connect trail, and flows are attached to the failed and ended events
  // but not to the first two.
  const Row rows[] = {
      {EventType::connectionSessionStart, "user_connect", "KQ-C204", "", false},
      {EventType::connectionSessionConnected, "ok", "KQ C204", "connected", false},
      {EventType::connectionSessionFailed, "timeout", "KQ-C204", "timeout", true},
      {EventType::connectionSessionEnded, "user_disconnect", "", "user_disconnect", true},
  };
  std::int64_t sequence = 0;
  for (const auto& r : rows) {
    ConnectionSessionValues values;
    if (*r.code) values.diagnosticCode = r.code;
    // Holds the four events back for the single flush after the loop.
    values.flushNow = false;
    test::waitFor(reporter.recordConnectionSession(r.type, r.outcome, intent(sequence++), values));
  }
  test::waitFor(reporter.flushOperationalOutbox());

  const json all = held()["events"];
  ASSERT_EQ(all.size(), 4u);
  std::vector<json> byType(4);
  // The panel keys events by id, which says nothing about their order, so the sequence 0 to 3 puts
  // them back in line with the rows. at() throws if a sequence lies outside that range.
  for (const auto& [id, event] : all.items()) byType.at(event["event_sequence"].get<std::size_t>()) = event;
  std::vector<std::string> trailOutcomes;
  for (const auto& entry : trail) trailOutcomes.push_back(entry.outcome);
  EXPECT_EQ(trailOutcomes, (std::vector<std::string>{"connected", "timeout", "user_disconnect"}));
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const json& event = byType[i];
    EXPECT_EQ(event["event_type"], std::string(wireName(rows[i].type)));
    EXPECT_EQ(event["trace_id"], "connection-session-abc");
    EXPECT_EQ(event["event_data"]["outcome"], rows[i].outcome);
    EXPECT_EQ(event["event_data"].contains("diagnostic_code"), std::string(rows[i].code) == "KQ-C204");
    EXPECT_EQ(event["event_data"].contains("recent_flows"), rows[i].flows);
    if (rows[i].flows) {
      EXPECT_EQ(event["event_data"]["recent_flows"], (json::array({{{"flow_id", "new"}, {"close_unix_ms", nowMs()}}})));
    }
  }
  // A type that is not a connection session event is refused with an exception and not recorded.
  EXPECT_THROW(test::waitFor(reporter.recordConnectionSession(EventType::laneRules, "x", intent(9))), ArgumentError);
}

}  // namespace
}  // namespace kq
