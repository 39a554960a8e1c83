// The journal's stored form: what the store refuses, what parses, and what each derived record
// keeps of its source.
#include "client/device/migration/device_id_migration_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kq {
namespace {

using nlohmann::ordered_json;

// A committed record with every field but "done_at". Its keys stand in the order toJson writes
// them, because ordered_json compares objects in order and the round trip below would otherwise
// fail.
ordered_json committed() {
  return {{"v", 1},
          {"state", "committed"},
          {"airport", "ap"},
          {"from", "old"},
          {"kind", "A"},
          {"attempts", 2},
          {"next_attempt_at", 0},
          {"operation_id", "op"},
          {"operation_created_at", 100},
          {"public_key", "pub"},
          {"private_key", "priv"},
          {"immutable_request_body", {{"device_id", "old"}}},
          {"session_digest", "digest"},
          {"new_device_id", "new"},
          {"response", {{"key_id", "k"}}},
          {"relogin", "none"},
          {"session_proven", true},
          {"slot_inherited", false}};
}

// An empty reason means the document is accepted. Each document goes through both validate and
// fromJson, so the two cannot drift apart.
TEST(DeviceIdMigrationRecord, ValidationTable) {
  struct Case {
    const char* name;
    ordered_json doc;
    std::optional<std::string> reason;
  };
  // A committed record needs the panel's response, so removing that one key must be enough to
  // refuse it.
  ordered_json noResponse = committed();
  noResponse.erase("response");
  ordered_json textFlag = committed();
  // Text in place of a flag is refused by the validator, before the parser could read it as false.
  textFlag["session_proven"] = "true";
  const std::vector<Case> cases = {
      {"version 2", {{"v", 2}, {"state", "done"}}, "unknown_version"},
      {"no version", {{"state", "done"}}, "malformed_root"},
      {"committed without response", noResponse, "malformed_root"},
      {"done without operation fields", {{"v", 1}, {"state", "done"}, {"airport", "a"}, {"from", "f"}, {"new_device_id", "n"}}, std::nullopt},
      {"text flag", textFlag, "malformed_root"},
      {"negative attempts", {{"v", 1}, {"state", "backoff"}, {"attempts", -1}}, "malformed_root"},
      {"unknown state", {{"v", 1}, {"state", "later"}}, "malformed_root"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeviceIdMigrationRecord::validate(c.doc), c.reason) << c.name;
    // A record must come back exactly when there is no reason to refuse the document.
    EXPECT_EQ(DeviceIdMigrationRecord::fromJson(c.doc).has_value(), !c.reason) << c.name;
  }
}

TEST(DeviceIdMigrationRecord, RoundTripsAndReadsLooseValuesAsDefaults) {
  const auto record = DeviceIdMigrationRecord::fromJson(committed());
  ASSERT_TRUE(record);
  ordered_json back = record->toJson();
  // Compares whole documents, so a field that is lost, added or moved on the way through the
  // record shows up.
  EXPECT_EQ(back, committed());

  // These values pass validation and fall back to defaults: an unknown re-login name reads as
  // none, a null flag as false and missing attempts as 0.
  ordered_json loose = {{"v", 1}, {"state", "backoff"}, {"relogin", "later"}, {"slot_inherited", nullptr}};
  const auto parsed = DeviceIdMigrationRecord::fromJson(loose);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->relogin, DeviceIdMigrationRelogin::none);
  EXPECT_EQ(parsed->attempts, 0);
  EXPECT_FALSE(parsed->slotInherited);
}

// Changing the request body held by a record must not reach the document it was parsed from.
TEST(DeviceIdMigrationRecord, ParsedObjectsAreCopies) {
  const ordered_json source = committed();
  auto record = DeviceIdMigrationRecord::fromJson(source);
  ASSERT_TRUE(record);
  (*record->immutableRequestBody)["device_id"] = "changed";
  EXPECT_EQ(source["immutable_request_body"]["device_id"], "old");
}

TEST(DeviceIdMigrationRecord, BackoffKeepsOnlyTheReplacedIdAndSchedule) {
  const auto record = *DeviceIdMigrationRecord::fromJson(committed());
  const ordered_json b = record.backoff(3, 999).toJson();
  // These keys must be absent, not null, because toJson leaves out empty values.
  for (const char* gone : {"operation_id", "public_key", "private_key", "response", "new_device_id", "session_digest"})
    EXPECT_FALSE(b.contains(gone)) << gone;
  // These are written whatever the record holds, so they appear even after a back-off.
  for (const char* kept : {"attempts", "next_attempt_at", "relogin", "session_proven", "slot_inherited"})
    EXPECT_TRUE(b.contains(kept)) << kept;
  EXPECT_EQ(b["state"], "backoff");
  EXPECT_EQ(b["from"], "old");
  EXPECT_EQ(b["attempts"], 3);
  // The source has this flag set to true, so false shows that it was reset and not copied.
  EXPECT_EQ(b["session_proven"], false);

  // The counterpart to the back-off: the operation stays and only the attempts and the time
  // change, here from 2 to 4 and from 0 to 5.
  const ordered_json r = record.rescheduled(4, 5).toJson();
  EXPECT_EQ(r["operation_id"], "op");
  EXPECT_EQ(r["attempts"], 4);
}

TEST(DeviceIdMigrationRecord, DoneOwesAReloginOnlyWhenASessionWasSent) {
  auto record = *DeviceIdMigrationRecord::fromJson(committed());
  const auto done = record.asDone(1234);
  EXPECT_EQ(done.state, DeviceIdMigrationState::done);
  EXPECT_EQ(done.relogin, DeviceIdMigrationRelogin::pending);
  EXPECT_EQ(done.doneAt, 1234);
  // The source counted 2 attempts; a finished move starts again from 0.
  EXPECT_EQ(done.attempts, 0);
  EXPECT_FALSE(done.operationId || done.privateKey || done.response || done.immutableRequestBody);
  EXPECT_TRUE(done.sessionProven);
  // The reduced record must still pass the validator, or the next read would find no record of the
  // finished move.
  EXPECT_TRUE(DeviceIdMigrationRecord::fromJson(done.toJson()));

  // With the digest removed, the same source owes no re-login.
  record.sessionDigest.reset();
  EXPECT_EQ(record.asDone(1).relogin, DeviceIdMigrationRelogin::none);

  // Derived from the done record, not from the committed one, since the state and the done time
  // are copied from the source.
  const auto relogged = done.withReloginDone();
  EXPECT_EQ(relogged.relogin, DeviceIdMigrationRelogin::done);
  EXPECT_FALSE(relogged.sessionDigest);
  EXPECT_EQ(relogged.newDeviceId, "new");
  EXPECT_EQ(relogged.doneAt, 1234);
}

TEST(DeviceIdMigrationRecord, NamesAMigratedIdOnlyForItsAirportOnceCommitted) {
  auto record = *DeviceIdMigrationRecord::fromJson(committed());
  EXPECT_TRUE(record.namesMigratedId("ap"));
  EXPECT_FALSE(record.namesMigratedId("other"));
  // The airport and the new id are still in place, so the state alone turns the answer to false.
  record.state = DeviceIdMigrationState::prepared;
  EXPECT_FALSE(record.namesMigratedId("ap"));
}

TEST(DeviceIdMigrationRecord, NumbersBeyondTheSignedRangeStayLargeWhenWrittenBack) {
  // A stored count or time the store accepts must not turn negative on its way through a record:
  // a negative count is refused on the next read, a negative time ends the back-off at once.
  ordered_json doc = committed();
  // The largest unsigned value, 18446744073709551615, is cut to 9223372036854775807 in all three
  // fields when read.
  doc["attempts"] = std::numeric_limits<std::uint64_t>::max();
  doc["next_attempt_at"] = std::numeric_limits<std::uint64_t>::max();
  doc["done_at"] = std::numeric_limits<std::uint64_t>::max();
  const auto record = DeviceIdMigrationRecord::fromJson(doc);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->attempts, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(record->nextAttemptAt, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(record->doneAt, std::numeric_limits<std::int64_t>::max());
  // Rescheduled with its own values, so any difference from the stored document comes from reading
  // and writing alone.
  const ordered_json written = record->rescheduled(record->attempts, record->nextAttemptAt).toJson();
  EXPECT_EQ(DeviceIdMigrationRecord::validate(written), std::nullopt);
  // A second trip changes nothing more: once cut to the signed range, the numbers stay the same.
  EXPECT_EQ(DeviceIdMigrationRecord::fromJson(written)->toJson(), written);
}

}  // namespace
}  // namespace kq
