/*
 * Checks the event's type names, default levels and JSON forms without any fixture or shared
 * state. Events are built field by field, and most forms are compared as dumped text, which fixes
 * the key order along with the values.
 */
#include "client/telemetry/telemetry_event.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

TEST(TelemetryEvent, DefaultLevelsWarnOnlyForFailedPinsAndSessions) {
  const std::pair<EventType, EventLevel> cases[] = {
      {EventType::certPinningFailed, EventLevel::warning},   {EventType::connectionSessionFailed, EventLevel::warning},
      {EventType::connectionSessionStart, EventLevel::info}, {EventType::connectionSessionConnected, EventLevel::info},
      {EventType::connectionSessionEnded, EventLevel::info}, {EventType::laneRules, EventLevel::info},
      {EventType::operationalError, EventLevel::info}};
  // The round trip through the wire name also catches two types that share a name, since the
  // lookup would return the first of them.
  for (const auto& [type, level] : cases) {
    EXPECT_EQ(defaultLevel(type), level) << wireName(type);
    EXPECT_EQ(eventTypeFromWire(wireName(type)), type);
  }
  // An unknown name gives no value instead of falling back to operationalError.
  EXPECT_FALSE(eventTypeFromWire("app_start"));
}

TEST(TelemetryEvent, FullAndCompactFormsCarryOnlyWhatIsSet) {
  TelemetryEvent bare;
  bare.eventId = "event-1";
  bare.eventType = EventType::certPinningFailed;
  bare.timestamp = 7;
  // The empty device id is still written, while the other unset fields are left out. The level
  // comes from the type's default.
  EXPECT_EQ(bare.toJson().dump(),
            R"({"event_id":"event-1","device_id":"","event_type":"cert_pinning_failed","event_level":"warning","timestamp":7})");
  EXPECT_EQ(bare.toCompactJson().dump(), R"({"event_id":"event-1","event_type":"cert_pinning_failed","timestamp":7})");

  // The copy keeps a type whose default level is warning, so "info" below shows that an explicit
  // level wins.
  TelemetryEvent full = bare;
  full.eventSequence = 3;
  full.eventLevel = EventLevel::info;
  full.eventData = {{"host", "h"}};
  full.traceId = "t";
  full.userId = "u";
  full.isRealtime = true;
  const auto j = full.toJson();
  EXPECT_EQ(j["event_level"], "info");
  EXPECT_EQ(j["user_id"], "u");
  EXPECT_EQ(j["is_realtime"], true);
  const auto c = full.toCompactJson();
  // The user id and the realtime flag are set on this event, yet the compact form must not contain
  // them.
  EXPECT_EQ(c.dump(),
            R"({"event_id":"event-1","event_type":"cert_pinning_failed","timestamp":7,"event_sequence":3,"event_level":"info","event_data":{"host":"h"},"trace_id":"t"})");
}

// Every level keeps its own wire text in both forms; a critical event must not be sent as "info".
TEST(TelemetryEvent, EachLevelIsWrittenByItsOwnWireText) {
  const std::pair<EventLevel, const char*> cases[] = {
      {EventLevel::info, "info"}, {EventLevel::warning, "warning"}, {EventLevel::critical, "critical"}};
  for (const auto& [level, wire] : cases) {
    TelemetryEvent event;
    event.eventLevel = level;
    EXPECT_EQ(event.toJson()["event_level"], wire);
    EXPECT_EQ(event.toCompactJson()["event_level"], wire);
  }
}

}  // namespace
}  // namespace kq
