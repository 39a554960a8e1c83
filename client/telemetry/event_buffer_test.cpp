/*
 * Pins down in-place replacement and the choice of victim, using buffers filled to just below or
 * exactly at the cap of 256.
 */
#include "client/telemetry/event_buffer.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

// The errors go in first, so "e0" is the oldest entry whenever there are any, and "o0" is the
// oldest of the others.
EventBuffer filled(std::size_t errors, std::size_t others, const char* otherType = "app_start") {
  EventBuffer buffer;
  for (std::size_t i = 0; i < errors; ++i) buffer.put("e" + std::to_string(i), {{"event_type", "operational_error"}});
  for (std::size_t i = 0; i < others; ++i) buffer.put("o" + std::to_string(i), {{"event_type", otherType}});
  return buffer;
}

TEST(EventBuffer, LevelsAndInPlaceReplacement) {
  EXPECT_EQ(eventLevelOf({{"event_type", "operational_error"}}), "error");
  EXPECT_EQ(eventLevelOf(nlohmann::ordered_json::object()), "other");
  EventBuffer buffer;
  buffer.put("a", {{"n", 1}});
  buffer.put("b", {{"n", 2}});
  buffer.put("a", {{"n", 3}});
  EXPECT_EQ(buffer.entries().front().first, "a");
  EXPECT_EQ(buffer.entries().front().second["n"], 3);
}

TEST(EventBuffer, PruneHonoursCapReservesAndPreferredVictims) {
  EXPECT_FALSE(pruneEventBuffer(filled(0, 255), "error"));
  // With 160 errors the level has met its reserve, so an arriving error evicts the oldest error
  // and not an "other" event.
  EXPECT_EQ(pruneEventBuffer(filled(160, 96), "error"), "e0");
  EXPECT_EQ(pruneEventBuffer(filled(256, 0), "other"), "e0");
  EXPECT_EQ(pruneEventBuffer(filled(0, 256), "error"), "o0");

  // The session start is the newest of 256 entries, yet it is chosen ahead of "o0".
  auto buffer = filled(0, 255);
  buffer.put("start", {{"event_type", "connection_session_start"}});
  EXPECT_EQ(pruneEventBuffer(buffer, "error"), "start");
  // Below its reserve, an arriving "other" event displaces an "error" one.
  EXPECT_EQ(pruneEventBuffer(filled(200, 56), "other"), "e0");
}

}  // namespace
}  // namespace kq
