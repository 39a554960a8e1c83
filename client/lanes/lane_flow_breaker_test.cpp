/*
 * Drives LaneFlowBreaker tick by tick with made-up status and flows texts and checks both the
 * signal codes it answers and the per-lane history it keeps. The text builders produce the JSON
 * the core would send, Session holds the current texts of both lanes and passes them to evaluate,
 * and codes() reduces a tick to its signal codes. Because the breaker carries state from tick to
 * tick, a case gets its own breaker, and the order and spacing of its ticks are part of what is
 * tested. The opening comparison, the object decoding and the flow list reading are also called
 * directly, without a session.
 */
#include "client/lanes/lane_flow_breaker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <tuple>

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using Time = LaneFlowBreaker::Time;

// Times in the tests are offsets from this fixed instant, so no result depends on the real clock.
const Time kStart = Time{} + std::chrono::milliseconds(1'800'000'000'000);

// Flow records carry close times as whole Unix milliseconds while the tests reckon in time points;
// kStart + 1s becomes 1800000001000.
std::int64_t ms(Time time) { return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count(); }

// An unset field is left out of the JSON instead of being written as null, so a case can describe
// a breaker that is unhealthy but gives no open time.
struct Breaker {
  std::optional<bool> healthy;
  std::optional<std::int64_t> failures;
  std::optional<std::int64_t> openForMs;
};

// Without a breaker the member is missing altogether. The default scope stays the same from call
// to call, so successive samples count as one outbound; passing another scope makes the lane start
// over.
std::string status(const std::string& tag, std::int64_t up, std::int64_t down, std::optional<Breaker> breaker = {},
                   const std::string& scope = "7") {
  json document{{"schema_version", 1}, {"outbound_tag", tag}, {"scope_id", scope}, {"upload_bytes", up}, {"download_bytes", down}};
  if (breaker) {
    json b = json::object();
    // This tests whether the field is set, not its value, so healthy = false is still written.
    if (breaker->healthy) b["healthy"] = *breaker->healthy;
    if (breaker->failures) b["consecutive_failures"] = *breaker->failures;
    if (breaker->openForMs) b["open_for_ms"] = *breaker->openForMs;
    document["breaker"] = b;
  }
  return document.dump();
}

// The defaults give a TCP flow that received nothing and started 100 ms before it closed. The
// start is not stored in a record: it is the close time minus the duration, so a case moves the
// start through durationMs.
json flow(const std::string& id, const std::string& tag, const std::string& host, const std::string& reason, Time closedAt,
          std::int64_t bytesDown = 0, std::optional<std::string> network = "tcp", std::int64_t revision = 1,
          std::int64_t durationMs = 100) {
  json record{{"flow_id", id},         {"record_revision", revision}, {"outbound_tag", tag},  {"target_host", host},
              {"close_reason", reason}, {"bytes_down", bytesDown},    {"close_unix_ms", ms(closedAt)},
              {"duration_ms", durationMs}};
  // Passing nullopt drops the member, which gives a flow of unknown network; leaving the argument
  // out gives "tcp".
  if (network) record["network"] = *network;
  return record;
}

// The inner braces start with a string, so the library builds an object with one member here and
// not an array.
std::string flows(const json& list = json::array()) { return json{{"flows", list}}.dump(); }

// An unread tick and a tick without signals both give an empty list, so a case that must tell them
// apart has to check the optional itself.
std::vector<std::string> codes(const std::optional<LaneMonitorTick>& tick) {
  std::vector<std::string> out;
  if (tick) {
    for (const auto& signal : tick->laneSignals()) out.push_back(signal.code);
  }
  return out;
}

// One lane-split session's breaker, ticked with quiet defaults for whatever a case does not set.
struct Session {
  LaneFlowBreaker breaker;
  LaneFlowBreaker::LaneContext context;
  // The dedicated status must carry the tag "proxy"; the public lane here runs on "p2". Flows are
  // matched to a lane by the same tags, so one tagged "d0" belongs to neither.
  std::string dedicated = status("proxy", 0, 0);
  std::string public_ = status("p2", 0, 0);

  // The texts and the context are read afresh at each call, so a test changes the members between
  // ticks to play the core's next report.
  std::optional<LaneMonitorTick> tick(Time now, const json& list = json::array()) {
    return breaker.evaluate(dedicated, now, public_, flows(list), context);
  }
};

// Each row breaks one of the three texts and leaves the other two readable, so the missing answer
// can be put down to that one text.
TEST(LaneFlowBreakerTest, UnreadableInputAnswersNoneAndResetsSamples) {
  struct Case {
    const char* name;
    std::string dedicated;
    std::string public_;
    std::string flows;
  };
  // status() writes schema version 1, so the other version is made by parsing its output and
  // overwriting the member.
  json schema2 = json::parse(status("proxy", 0, 0));
  schema2["schema_version"] = 2;
  const Case cases[] = {
      {"schema 2", schema2.dump(), status("p2", 0, 0), flows()},
      {"wrong tag", status("p2", 0, 0), status("p2", 0, 0), flows()},
      {"scope with a leading zero", status("proxy", 0, 0, {}, "07"), status("p2", 0, 0), flows()},
      {"negative counter", status("proxy", -1, 0), status("p2", 0, 0), flows()},
      {"breaker not an object", R"({"schema_version":1,"outbound_tag":"proxy","scope_id":"1","upload_bytes":0,"download_bytes":0,"breaker":3})",
       status("p2", 0, 0), flows()},
      {"flows not a list", status("proxy", 0, 0), status("p2", 0, 0), R"({"flows":{}})"},
      {"malformed flows", status("proxy", 0, 0), status("p2", 0, 0), "{"},
      {"public status a list", status("proxy", 0, 0), "[]", flows()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaneFlowBreaker breaker;
    // A readable tick comes first, so that both lanes hold a sample whose fate the next tick can
    // show.
    ASSERT_TRUE(breaker.evaluate(status("proxy", 0, 0), kStart, status("p2", 0, 0), flows(), {}));
    EXPECT_FALSE(breaker.evaluate(c.dedicated, kStart + 5s, c.public_, c.flows, {}));
    for (auto kind : {EntryLaneKind::dedicated, EntryLaneKind::public_}) {
      EXPECT_FALSE(breaker.lane(kind).previousSample);
      // Both lanes are reset although one text failed: the next good sample must not be compared
      // across the gap in either lane.
      EXPECT_TRUE(breaker.lane(kind).restart);
      // The last sample stays for counter continuity.
      EXPECT_TRUE(breaker.lane(kind).lastSample);
    }
  }
}

// The rows pin the rule from both sides: three failing flows to at least two named hosts, with no
// bytes received on that lane. Hosts a, b, a signal; a, a, a do not, and neither do two counted
// flows to a and b.
TEST(LaneFlowBreakerTest, FailingFlowsSignalOnlyToTwoHostsWithoutReceivedBytes) {
  struct Case {
    const char* name;
    std::string tag;
    std::vector<json> extra;
    std::vector<std::string> hosts;
    bool ruleSetActive;
    std::vector<std::string> expected;
  };
  const Time closed = kStart + 2s;
  const Case cases[] = {
      {"one host", "proxy", {}, {"a", "a", "a"}, false, {}},
      {"two hosts", "proxy", {}, {"a", "b", "a"}, false, {"lane_fail_dedicated"}},
      {"empty host is no host", "proxy", {}, {"a", "", ""}, false, {}},
      {"public lane", "p2", {}, {"a", "b", "c"}, false, {"lane_fail_public"}},
      {"bytes received on the lane", "proxy", {flow("ok", "proxy", "c", "eof", closed, 10)}, {"a", "b", "c"}, false, {}},
      {"bytes received on the other lane", "proxy", {flow("ok", "p2", "c", "eof", closed, 10)}, {"a", "b", "c"}, false,
       {"lane_fail_dedicated"}},
      {"udp does not count", "proxy", {flow("u", "proxy", "c", "outbound_connect_failed", closed, 0, "udp")}, {"a", "b"},
       false, {}},
      {"another close reason does not count", "proxy", {flow("e", "proxy", "c", "eof", closed)}, {"a", "b"}, false, {}},
      {"other tag does not count", "proxy", {flow("d", "d0", "c", "outbound_connect_failed", closed)}, {"a", "b"}, false, {}},
      {"networkless first byte time-out counts without a rule set", "p2",
       {flow("f", "p2", "c", "first_byte_timeout", closed, 0, std::nullopt)}, {"a", "b"}, false, {"lane_fail_public"}},
      {"networkless first byte time-out on the public lane under a rule set", "p2",
       {flow("f", "p2", "c", "first_byte_timeout", closed, 0, std::nullopt)}, {"a", "b"}, true, {}},
      {"networkless first byte time-out on the dedicated lane under a rule set", "proxy",
       {flow("f", "proxy", "c", "first_byte_timeout", closed, 0, std::nullopt)}, {"a", "b"}, true, {"lane_fail_dedicated"}},
      {"upper case network reads", "proxy", {flow("T", "proxy", "c", "tls_handshake_failed", closed, 0, "TCP")}, {"a", "b"},
       true, {"lane_fail_dedicated"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    session.context.ruleSetActive = c.ruleSetActive;
    ASSERT_TRUE(session.tick(kStart));
    json list = json::array();
    for (std::size_t i = 0; i < c.hosts.size(); ++i) {
      // The index makes every flow id different. With a shared id and revision the flows would
      // count as one, and the host rows would test nothing.
      list.push_back(flow("f" + std::to_string(i), c.tag, c.hosts[i], "outbound_connect_timeout", closed));
    }
    // The extra flow is either the possible third failure after hosts a and b, or a flow with
    // received bytes that may clear the lane.
    for (const auto& e : c.extra) list.push_back(e);
    EXPECT_EQ(codes(session.tick(kStart + 5s, list)), c.expected);
  }
}

TEST(LaneFlowBreakerTest, FlowsAreTakenOncePerRevisionAndOnlyInsideTheirWindow) {
  Session session;
  ASSERT_TRUE(session.tick(kStart));
  const Time closed = kStart + 1s;
  auto failing = [&](const std::string& id, const std::string& host, Time at, std::int64_t revision = 1) {
    return flow(id, "proxy", host, "outbound_connect_refused", at, 0, "tcp", revision);
  };
  // The same record twice: one flow, not two.
  EXPECT_EQ(codes(session.tick(kStart + 5s, {failing("a", "x", closed), failing("a", "x", closed), failing("b", "y", closed)})),
            std::vector<std::string>{});
  // After this tick the lane holds two flows, a and b, which is one short of a signal although
  // their hosts differ.
  EXPECT_EQ(session.breaker.knownRevision("a"), 1);
  // A higher revision replaces the record; it closed after the high water, so it is read.
  EXPECT_EQ(codes(session.tick(kStart + 10s, {failing("a", "x", kStart + 6s, 2), failing("c", "z", kStart + 6s)})),
            std::vector<std::string>{"lane_fail_dedicated"});
  EXPECT_EQ(session.breaker.knownRevision("a"), 2);
  // Flow b is kept from the earlier tick, a is replaced under its id and c is new: three flows,
  // not four, to hosts x, y and z.
  EXPECT_EQ(session.breaker.lane(EntryLaneKind::dedicated).recentFlows.size(), 3u);
  // Twenty seconds after their close the flows leave the window.
  EXPECT_EQ(codes(session.tick(kStart + 27s)), std::vector<std::string>{});
  // The latest flows closed at 6 s and are 21 s old at 27 s, just past the 20 s window.
  EXPECT_TRUE(session.breaker.lane(EntryLaneKind::dedicated).recentFlows.empty());

  // Flows from the future, from before the window, and from before the baseline are not taken.
  Session later;
  later.breaker.restart(kStart + 4s, {"open-at-start"});
  ASSERT_TRUE(later.tick(kStart + 5s));
  // At 30 s the window reaches back to 10 s, so the close at 9 s is too old and the one at 31 s
  // lies ahead of the tick. The flow closed at 29 s fits the window and is dropped for its id
  // alone.
  later.tick(kStart + 30s, {failing("future", "x", kStart + 31s), failing("old", "x", kStart + 9s),
                            failing("open-at-start", "y", kStart + 29s)});
  EXPECT_TRUE(later.breaker.lane(EntryLaneKind::dedicated).recentFlows.empty());
  // The high water stands at the ignored flow's close, 29 s, and not at the future flow's 31 s. A
  // close time ahead of the clock would otherwise hide later flows that close before it.
  EXPECT_EQ(later.breaker.closeHighWater(), ms(kStart + 29s));
  Session baseline;
  baseline.breaker.restart(kStart + 4s);
  // The flow is 2 s old and well inside the window, so the baseline at 4 s is what keeps it out.
  // json::array is spelled out because bare braces around a single json value may copy that value
  // instead of making a list.
  ASSERT_TRUE(baseline.tick(kStart + 5s, json::array({failing("before", "x", kStart + 3s)})));
  EXPECT_TRUE(baseline.breaker.lane(EntryLaneKind::dedicated).recentFlows.empty());
}

// The cutoff goes by when a flow started, not when it closed. All three close at 4 s, after the
// swap at 3 s, but the old ones ran 2000 ms and started at 2 s, while the new one ran 500 ms and
// started at 3.5 s.
TEST(LaneFlowBreakerTest, ASwapCutsOffFlowsThatStartedOnTheOldOutbound) {
  Session session;
  ASSERT_TRUE(session.tick(kStart));
  session.breaker.markSwapped(EntryLaneKind::dedicated, kStart + 3s);
  const Time closed = kStart + 4s;
  auto tick = session.tick(kStart + 5s,
                           {flow("old1", "proxy", "a", "first_byte_timeout", closed, 0, "tcp", 1, 2000),
                            flow("old2", "proxy", "b", "first_byte_timeout", closed, 0, "tcp", 1, 2000),
                            flow("new", "proxy", "c", "first_byte_timeout", closed, 0, "tcp", 1, 500)});
  // Three failures to three hosts would signal if the old outbound's flows were still counted
  // against the new member.
  EXPECT_EQ(codes(tick), std::vector<std::string>{});
  const auto& recent = session.breaker.lane(EntryLaneKind::dedicated).recentFlows;
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_TRUE(recent.contains("new"));
}

TEST(LaneFlowBreakerTest, RevisionsForgetTheOldestFlowBeyondTheLimit) {
  Session session;
  ASSERT_TRUE(session.tick(kStart));
  json list = json::array();
  // The loop includes the limit itself, so 8193 different flows arrive, f0 to f8192, one more than
  // is remembered. Their tag belongs to neither lane, which shows that revisions are kept for such
  // flows too.
  for (std::size_t i = 0; i <= LaneFlowBreaker::kRevisionLimit; ++i) {
    list.push_back(flow("f" + std::to_string(i), "d0", "h", "eof", kStart + 1s));
  }
  ASSERT_TRUE(session.tick(kStart + 2s, list));
  EXPECT_FALSE(session.breaker.knownRevision("f0"));
  // f1 still being known shows that a single entry left, the one seen first.
  EXPECT_EQ(session.breaker.knownRevision("f1"), 1);
  EXPECT_EQ(session.breaker.knownRevision("f" + std::to_string(LaneFlowBreaker::kRevisionLimit)), 1);
}

// One unhealthy sample is not enough: the opening must be confirmed by a further tick that is
// fresh, still unhealthy and without traffic.
TEST(LaneFlowBreakerTest, BreakerOpeningNeedsASecondFreshUnhealthyTick) {
  // The open time grows by as much as the ticks are apart, so both samples describe the same
  // opening. A smaller open time at the second tick would look like a new one.
  const Breaker open5{false, 1, 5000};
  const Breaker open10{false, 1, 10000};
  struct Step {
    std::chrono::seconds at;
    std::optional<Breaker> breaker;
    std::int64_t download;
    std::vector<std::string> expected;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The stale row leaves 12 s between its first two ticks, more than the 10 s a sample stays
  // fresh, and the tick at 17 s does not revive the signal. In the row opened long ago, 30000 ms
  // is already over the 25000 ms limit at first sight.
  const Case cases[] = {
      {"second tick five seconds later", {{0s, open5, 0, {}}, {5s, open10, 0, {"lane_breaker_open_dedicated"}}}},
      {"second tick stale", {{0s, open5, 0, {}}, {12s, open10, 0, {}}, {17s, Breaker{false, 1, 15000}, 0, {}}}},
      {"traffic moved", {{0s, open5, 0, {}}, {5s, open10, 100, {}}}},
      {"opened long ago", {{0s, Breaker{false, 1, 30000}, 0, {}}, {5s, Breaker{false, 1, 35000}, 0, {}}}},
      {"healed", {{0s, open5, 0, {}}, {5s, Breaker{true, 0, std::nullopt}, 0, {}}}},
      {"failure count fell", {{0s, Breaker{false, 3, 5000}, 0, {}}, {5s, Breaker{false, 2, 10000}, 0, {}}}},
      // Two unhealthy ticks already: a new opening is confirmed at once.
      {"reopened while unhealthy",
       {{0s, Breaker{false, 0, std::nullopt}, 0, {}},
        {5s, Breaker{false, 0, std::nullopt}, 0, {}},
        {10s, open5, 0, {"lane_breaker_open_dedicated"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One session runs through a row's steps, since the signal depends on what the earlier ticks
    // left behind.
    Session session;
    for (const auto& step : c.steps) {
      session.dedicated = status("proxy", 0, step.download, step.breaker);
      EXPECT_EQ(codes(session.tick(kStart + step.at)), step.expected) << "at " << step.at.count() << " s";
    }
  }
}

TEST(LaneFlowBreakerTest, BreakerJustOpenedComparesWithThePreviousSample) {
  auto sample = [](std::optional<bool> healthy, std::optional<std::int64_t> failures, std::optional<std::int64_t> open) {
    // The fields are filled by position, so this line depends on their order in the struct. Scope
    // and counters are the same everywhere, which leaves the three breaker fields to decide.
    return OutboundStatusSample{"1", 0, 0, healthy, failures, open};
  };
  struct Case {
    const char* name;
    OutboundStatusSample now;
    std::optional<OutboundStatusSample> previous;
    bool expected;
  };
  // With no previous sample the open time decides, and 25000 ms still counts as fresh while 25001
  // does not. With an equal failure count, a drop from 4000 to 1000 ms means the breaker closed
  // and opened again, while a rise to 9000 is the same opening. A higher count is an opening even
  // if the open time grew; a lower one is not, even if it fell. A previous sample without a count
  // does not report an open state.
  const Case cases[] = {
      {"fresh opening, no previous", sample(false, 1, 25000), std::nullopt, true},
      {"old opening, no previous", sample(false, 1, 25001), std::nullopt, false},
      {"after a healthy sample", sample(false, 2, 100), sample(true, 0, std::nullopt), true},
      {"not open", sample(false, 0, 100), std::nullopt, false},
      {"no open time", sample(false, 1, std::nullopt), std::nullopt, false},
      {"more failures", sample(false, 3, 9000), sample(false, 2, 4000), true},
      {"same failures, still open", sample(false, 2, 9000), sample(false, 2, 4000), false},
      {"same failures, opened again", sample(false, 2, 1000), sample(false, 2, 4000), true},
      {"fewer failures, opened again", sample(false, 1, 1000), sample(false, 2, 4000), false},
      {"previous count unknown, opened again", sample(false, 1, 1000), sample(false, std::nullopt, 4000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(breakerJustOpened(c.now, c.previous), c.expected);
  }
}

// The rows stand on both edges of the rule: 8192 bytes sent over 10 s signal, while one byte less
// or one second less does not.
TEST(LaneFlowBreakerTest, BlackholeAfterTenSecondsOfUploadWithoutDownload) {
  struct Case {
    std::int64_t upload;
    std::chrono::seconds after;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {8191, 10s, {}},
      {8192, 10s, {"lane_blackhole_public"}},
      {8192, 9s, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upload);
    Session session;
    // Counters start above zero because growth is what counts: in the first row the upload ends at
    // 8291, above the limit, yet it grew by 8191 and gives no signal.
    session.public_ = status("p2", 100, 50);
    ASSERT_TRUE(session.tick(kStart));
    session.public_ = status("p2", 100 + c.upload / 2, 50);
    // Half the upload and no download: sending alone does not move the progress point, so the
    // window still runs from the first tick. Whole seconds are halved here, so 9 s puts this tick
    // at 4 s.
    EXPECT_EQ(codes(session.tick(kStart + c.after / 2)), std::vector<std::string>{});
    session.public_ = status("p2", 100 + c.upload, 50);
    EXPECT_EQ(codes(session.tick(kStart + c.after)), c.expected);
  }
}

// The first text changes the scope from 7 to 8; the second keeps it but lets the download fall
// from 50 to 40, which a running counter cannot do.
TEST(LaneFlowBreakerTest, NewScopeOrFallingCounterStartsTheLaneOver) {
  for (const auto& next : {status("p2", 9000, 50, {}, "8"), status("p2", 9000, 40)}) {
    Session session;
    session.public_ = status("p2", 100, 50);
    ASSERT_TRUE(session.tick(kStart));
    session.public_ = next;
    // The replaced outbound's progress point is gone: no blackhole from counters of two outbounds.
    EXPECT_EQ(codes(session.tick(kStart + 10s)), std::vector<std::string>{});
    // The progress point is set anew at this tick, so the 10 s window starts again from the new
    // counters.
    EXPECT_EQ(session.breaker.lane(EntryLaneKind::public_).progressAt, kStart + 10s);
  }
}

TEST(LaneFlowBreakerTest, PublicProgressFollowsItsDownloadCounter) {
  Session session;
  auto first = session.tick(kStart);
  ASSERT_TRUE(first);
  // With no earlier sample there is nothing to compare with, so the first tick reports no
  // progress.
  EXPECT_FALSE(first->publicProgressed());
  session.public_ = status("p2", 0, 10);
  EXPECT_TRUE(session.tick(kStart + 5s)->publicProgressed());
  // The public counter stays at 10 while the dedicated one grows, and that growth must not pass
  // for public progress.
  session.dedicated = status("proxy", 0, 99);
  EXPECT_FALSE(session.tick(kStart + 10s)->publicProgressed());
}

TEST(LaneFlowBreakerTest, SuppressedLaneRecordsButNeverSignals) {
  Session session;
  // The first entry is the dedicated lane, following the position of its enum value.
  session.context.suppressed = {true, false};
  ASSERT_TRUE(session.tick(kStart));
  const Time closed = kStart + 1s;
  json list = json::array();
  for (const auto* tag : {"proxy", "p2"}) {
    for (const auto* host : {"a", "b", "c"}) {
      // The tag is part of the id, as in "proxya" and "p2a"; with the host alone, the second
      // lane's flows would repeat the ids of the first.
      list.push_back(flow(std::string(tag) + host, tag, host, "outbound_connect_failed", closed));
    }
  }
  EXPECT_EQ(codes(session.tick(kStart + 5s, list)), std::vector<std::string>{"lane_fail_public"});
  // Both lanes got the same failures, so suppression holds back the signal and not the recording:
  // flows and sample time keep moving, and the history has no gap when the lane is no longer
  // suppressed.
  EXPECT_EQ(session.breaker.lane(EntryLaneKind::dedicated).recentFlows.size(), 3u);
  EXPECT_EQ(session.breaker.lane(EntryLaneKind::dedicated).sampledAt, kStart + 5s);
}

TEST(LaneFlowBreakerTest, MapDecoding) {
  EXPECT_TRUE(decodeJsonMapOrNull(R"({"a":1})"));
  // The first two are malformed; the other four are valid JSON whose top value is not an object,
  // and they must be refused just the same.
  for (const auto* text : {"", "{", "[]", "1", "\"x\"", "null"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decodeJsonMapOrNull(text));
  }
}

// The flows text is read in one pass: the result must be what the document says, item by item.
TEST(LaneFlowBreakerTest, TheFlowListIsReadAsTheDocumentSays) {
  const std::string a = flow("a", "proxy", "h", "eof", kStart).dump();
  const std::string b = flow("b", "p2", "h", "eof", kStart).dump();
  // Cuts the closing brace off record a and appends a member to the text. A json object cannot
  // hold the same key twice, so a repeated member has to be made in the text.
  const auto with = [&](const std::string& member) { return a.substr(0, a.size() - 1) + "," + member + "}"; };
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::vector<std::optional<std::string>>> ids;  // none: the text does not read
  };
  using Ids = std::vector<std::optional<std::string>>;
  // A bad item costs its own place in the list, while a bad document costs the whole list. The
  // record wrapped in an inner list must give one empty place and not slip in as a flow. 1.0 is
  // refused as a revision because it is not written as an integer, and 18446744073709551615
  // because it exceeds a signed 64-bit value.
  const Case cases[] = {
      {"empty list", R"({"flows":[]})", Ids{}},
      {"items in order, those that do not read kept as none", "{\"flows\":[1,[" + a + "],null," + b + "," + a + "]}",
       Ids{std::nullopt, std::nullopt, std::nullopt, "b", "a"}},
      {"the last flows member counts", "{\"flows\":[" + a + "],\"x\":{\"flows\":3},\"flows\":[" + b + "]}", Ids{"b"}},
      {"a later flows member that is no list", "{\"flows\":[" + a + "],\"flows\":{}}", std::nullopt},
      {"flows only nested", "{\"x\":{\"flows\":[" + a + "]}}", std::nullopt},
      {"no object", "[" + a + "]", std::nullopt},
      {"trailing text", R"({"flows":[]} x)", std::nullopt},
      {"malformed", "{\"flows\":[" + a, std::nullopt},
      {"a repeated member: the last counts", "{\"flows\":[" + with(R"("flow_id":"c")") + "]}", Ids{"c"}},
      {"a field holding an object", "{\"flows\":[" + with(R"("flow_id":{"x":"d"})") + "]}", Ids{std::nullopt}},
      {"an unknown member's nested flow id", "{\"flows\":[" + with(R"("extra":{"flow_id":"e"})") + "]}", Ids{"a"}},
      {"a revision as a fraction", "{\"flows\":[" + with(R"("record_revision":1.0)") + "]}", Ids{std::nullopt}},
      {"a revision beyond 64 bits", "{\"flows\":[" + with(R"("record_revision":18446744073709551615)") + "]}",
       Ids{std::nullopt}},
      {"negative bytes", "{\"flows\":[" + with(R"("bytes_down":-1)") + "]}", Ids{std::nullopt}},
      {"an empty flow id", "{\"flows\":[" + with(R"("flow_id":"")") + "]}", Ids{std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto list = LaneFlowRecord::readList(c.text);
    ASSERT_EQ(list.has_value(), c.ids.has_value());
    // Both sides are known to be none here, so the row has passed and there is no list to compare.
    if (!list) continue;
    Ids ids;
    // An unreadable item keeps its place as none, so the comparison checks positions as well as
    // ids.
    for (const auto& record : *list) ids.push_back(record ? std::optional(record->flowId) : std::nullopt);
    EXPECT_EQ(ids, *c.ids);
  }
  // Every field as the record's rules take it.
  const auto read = LaneFlowRecord::readList(
      "{\"flows\":[" + flow("f", "p2", "host", "first_byte_timeout", kStart, 7, "UDP", 3, 40).dump() + "," +
      with(R"("network":"quic","duration_ms":-5)") + "]}");
  // The lines below dereference the list and both records, so the test has to stop here if one of
  // them is missing.
  ASSERT_TRUE(read && read->size() == 2 && (*read)[0] && (*read)[1]);
  const LaneFlowRecord& f = *(*read)[0];
  // The expected numbers are spelled as 64-bit values to match the record's fields; the comparison
  // covers everything but the network, which is checked on its own.
  EXPECT_EQ(std::tie(f.flowId, f.revision, f.outboundTag, f.targetHost, f.closeReason, f.bytesDown, f.closeUnixMs, f.durationMs),
            std::make_tuple(std::string("f"), std::int64_t{3}, std::string("p2"), std::string("host"),
                            std::string("first_byte_timeout"), std::int64_t{7}, ms(kStart), std::int64_t{40}));
  EXPECT_EQ(f.network, LaneFlowNetwork::udp);
  // The appended members override the record's "tcp" and 100. An unknown network becomes none and
  // a negative duration becomes 0, so the flow is still read, whereas negative received bytes
  // reject the whole record.
  EXPECT_EQ((*read)[1]->network, std::nullopt);
  EXPECT_EQ((*read)[1]->durationMs, 0);
}

}  // namespace
}  // namespace kq
