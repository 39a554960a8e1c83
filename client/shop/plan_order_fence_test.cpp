/*
 * Runs the order fence against an in-memory store and a hand-set clock, waiting for each coroutine
 * so that its result or exception is known before the stored state is checked. The cases follow a
 * fence from arming through recording an order id to settling, then turn to documents that are
 * full, invalid or of another schema, and end with field backups merged back into the document.
 * Documents, backups, settle marks and failures are planted in the storage beforehand, and its
 * counters and lists show afterwards what the fence did with them.
 */
#include "client/shop/plan_order_fence.h"

#include <gtest/gtest.h>

#include <deque>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/service_exceptions.h"
#include "client/shop/testing/memory_fence_storage.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/thrown_message.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using test::MemoryFenceStorage;

// The default attempt id has the 32 characters of an armed one, so settling can name it; createdAt
// is what merges and settle times are compared with.
Json recordJson(std::int64_t createdAt, std::string attempt = std::string(32, 'a')) {
  return PlanOrderFenceRecord{attempt, "month_price", createdAt, "", ""}.toJson();
}

// Uses the production key function, so a record planted under this key is the one a lookup for
// "air", "user" and the same plan finds.
std::string key(std::int64_t planId) { return planOrderScopeKey("air", "user", planId); }

// Records for plans 1 to count are created at 1001, 1002 and so on, all before the fixture's
// clock. A count of 0 gives an empty records object for a test to fill.
Json documentOf(int count, std::int64_t version = 1) {
  Json records = Json::object();
  for (int i = 1; i <= count; ++i) records[key(i)] = recordJson(1000 + i);
  return Json{{"version", version}, {"records", records}};
}

class PlanOrderFenceTest : public ::testing::Test {
 protected:
  // A fresh arming is therefore stamped exactly 5,000,000 ms until a test advances the clock.
  PlanOrderFenceTest() { clock.setNow(std::chrono::system_clock::time_point(5'000'000ms)); }

  PlanOrderFenceRecord arm(std::int64_t planId, std::string account = "user") {
    return test::waitFor(fence.arm("air", std::move(account), "", "month_price", planId));
  }

  // The fence is built from the storage and the clock, so both must stay declared before it.
  test::FakeClock clock;
  MemoryFenceStorage storage;
  PlanOrderFence fence{storage, clock};
};

// An active fence refuses a second arming of its scope, and the exception carries the stored
// record so the caller can go on with the first attempt.
TEST_F(PlanOrderFenceTest, ASecondArmOfTheSameScopeCarriesTheFirstRecord) {
  const auto first = arm(7);
  EXPECT_EQ(first.createdAtUnixMs, 5'000'000);
  EXPECT_EQ(first.attemptId.size(), 32u);
  try {
    // Padding, letter case and a different period do not make a new scope: this still meets the
    // fence of plan 7.
    test::waitFor(fence.arm(" air ", "USER", "", "year_price", 7));
    FAIL() << "armed twice";
  } catch (const PlanOrderFenceActiveException& e) {
    EXPECT_EQ(PlanOrderFenceRecord::fromJson(e.existing()), first);
  }
  // Another plan and another account are scopes of their own, which gives three records with the
  // first.
  arm(8);
  arm(7, "other");
  EXPECT_EQ(storage.records().size(), 3u);
}

// QCoro tasks start when called, so both armings are under way before the first wait. The second
// must still see the first one's record.
TEST_F(PlanOrderFenceTest, TwoConcurrentArmsOfOneScopeLetOnlyOneThrough) {
  auto a = fence.arm("air", "user", "", "month_price", 1);
  auto b = fence.arm("air", "user", "", "month_price", 1);
  test::waitFor(std::move(a));
  EXPECT_THROW(test::waitFor(std::move(b)), PlanOrderFenceActiveException);
}

// The limit of 256 applies twice. A full document is valid but takes no further fence, while one
// holding 257 is invalid as a whole: it is quarantined, the loss is recorded as an event, and the
// arming goes into a fresh document as its one record.
TEST_F(PlanOrderFenceTest, TheLimitAndItsDocument) {
  storage.store(documentOf(256));
  EXPECT_EQ(test::thrownMessage<StateError>([&] { arm(300); }), "too many unresolved plan order submissions");

  storage.store(documentOf(257));
  arm(300);
  EXPECT_EQ(storage.quarantined, std::vector<std::string>{"invalid_document"});
  ASSERT_EQ(storage.events.size(), 1u);
  EXPECT_EQ(storage.events[0].first, "plan_fence_lost");
  EXPECT_EQ(storage.events[0].second, (Json{{"reason", "invalid_document"}}));
  EXPECT_EQ(storage.records().size(), 1u);
}

// A readable version 2 document is used, one of a newer schema that cannot be read is refused and
// left in place, and a document invalid under the current rules is quarantined.
TEST_F(PlanOrderFenceTest, DocumentVersions) {
  storage.store(documentOf(2, 2));
  EXPECT_TRUE(test::waitFor(fence.lookup("air", "user", 1)));
  arm(3);
  // The next write puts the version back to 1 but keeps the two records it read beside the new
  // one.
  EXPECT_EQ(storage.stored.document["version"], 1);
  EXPECT_EQ(storage.records().size(), 3u);

  // An empty period makes this record invalid; together with version 3 that leads to the refusal.
  Json newer = documentOf(2, 3);
  newer["records"][key(1)]["period"] = "";
  storage.store(newer);
  // The second round shows that a refusal changes nothing: the same document is refused again in
  // the same way.
  for (int round = 0; round < 2; ++round)
    EXPECT_EQ(test::thrownMessage<FormatException>([&] { test::waitFor(fence.lookup("air", "user", 1)); }),
              "plan order fence document of a newer schema");
  EXPECT_TRUE(storage.quarantined.empty());
  EXPECT_EQ(storage.stored.document, newer);

  // The version is missing, then below 1, and last a valid record sits under a key of the wrong
  // form. Each condemns the whole document, so the lookup finds no fence.
  for (const Json& bad : {Json{{"records", Json::object()}}, Json{{"version", 0}, {"records", Json::object()}},
                          Json{{"version", 1}, {"records", Json{{"nothex", recordJson(1)}}}}}) {
    storage.quarantined.clear();
    storage.store(bad);
    EXPECT_FALSE(test::waitFor(fence.lookup("air", "user", 1)));
    EXPECT_EQ(storage.quarantined, std::vector<std::string>{"invalid_document"}) << bad.dump();
  }
  // A value the store cannot read goes the same way under a reason of its own.
  storage.stored = {StoredValueState::unreadable, {}};
  storage.quarantined.clear();
  EXPECT_FALSE(test::waitFor(fence.lookup("air", "user", 1)));
  EXPECT_EQ(storage.quarantined, std::vector<std::string>{"decrypt_failed"});
}

// The unreadable document must be backed up before the fence goes on without it, so repeated
// failure ends in an error instead of an answer of "no fence".
TEST_F(PlanOrderFenceTest, ThreeFailedQuarantinesGiveUp) {
  storage.stored = {StoredValueState::unreadable, {}};
  storage.quarantineAnswers = {false, false, false};
  EXPECT_EQ(test::thrownMessage<StateError>([&] { test::waitFor(fence.lookup("air", "user", 1)); }),
            "plan order fence backup failed");
  // Each attempt reads the document again before trying to quarantine it.
  EXPECT_EQ(storage.reads, 3);
  storage.quarantineAnswers = {false, true};
  EXPECT_FALSE(test::waitFor(fence.lookup("air", "user", 1)));
}

// Settling needs the attempt id that armed the fence. Without a fence it answers false and writes
// nothing; with a fence of another attempt it throws.
TEST_F(PlanOrderFenceTest, SettlingAndRecordingTheOrderId) {
  EXPECT_FALSE(test::waitFor(fence.settle("air", "user", std::string(32, 'x'), 1)));
  EXPECT_EQ(storage.writes + storage.deletes, 0);

  const auto armed = arm(1);
  clock.advance(1500ms);
  EXPECT_THROW(test::waitFor(fence.settle("air", "user", std::string(32, 'x'), 1)), PlanOrderFenceStaleException);
  // The order id is stored trimmed, and the updated record is both returned and found by the next
  // lookup.
  const auto withId = test::waitFor(fence.recordOrderId("air", "user", armed.attemptId, " ord-1 ", 1));
  EXPECT_EQ(withId.orderId, "ord-1");
  EXPECT_EQ(test::waitFor(fence.lookup("air", "user", 1)), withId);

  EXPECT_TRUE(test::waitFor(fence.settle("air", "user", armed.attemptId, 1)));
  // The mark is the settling time, 5,000,000 plus the 1,500 ms advanced.
  EXPECT_EQ(storage.settledAt[key(1)], 5'001'500);
  EXPECT_EQ(storage.stored.state, StoredValueState::absent);  // the last fence takes the document with it
  EXPECT_EQ(storage.deletes, 1);
  EXPECT_THROW(test::waitFor(fence.recordOrderId("air", "user", armed.attemptId, "ord-1", 1)),
               PlanOrderFenceStaleException);
}

// The mark is the later of the clock and the arming: 9,000,000 here, though the clock says
// 5,000,000. With the earlier time, a backup of this record would count as armed after its
// settling and come back.
TEST_F(PlanOrderFenceTest, ASettleTimeNeverPrecedesTheArming) {
  Json doc = documentOf(0);
  doc["records"][key(1)] = recordJson(9'000'000);  // armed on a clock that ran ahead
  storage.store(doc);
  EXPECT_TRUE(test::waitFor(fence.settle("air", "user", std::string(32, 'a'), 1)));
  EXPECT_EQ(storage.settledAt[key(1)], 9'000'000);
}

// Overlong, blank and multi-line texts and a negative plan id are refused up front; the read
// counter at the end proves that the store was not touched.
TEST_F(PlanOrderFenceTest, ArgumentsAreCheckedBeforeAnythingIsRead) {
  for (const std::string& orderId : {std::string(513, 'o'), std::string("a\nb"), std::string(" ")})
    EXPECT_THROW(test::waitFor(fence.recordOrderId("air", "user", std::string(32, 'a'), orderId, 1)), ArgumentError);
  EXPECT_THROW(test::waitFor(fence.arm("air", "user", "", std::string(65, 'p'), 1)), ArgumentError);
  EXPECT_THROW(test::waitFor(fence.arm("air", "user", std::string(513, 'c'), "month_price", 1)), ArgumentError);
  EXPECT_THROW(test::waitFor(fence.lookup("air", " ", 1)), ArgumentError);
  EXPECT_THROW(test::waitFor(fence.settle("air", "user", "a", -1)), ArgumentError);
  EXPECT_EQ(storage.reads, 0);
}

// A mark equal to the arming time covers the record, so plan 1 stays settled at 2000. Plan 2 was
// armed at 3000, one ms after its mark, and returns. With both records dealt with, the backup is
// consumed.
TEST_F(PlanOrderFenceTest, BackupsComeBackUnlessSettledAfterTheirArming) {
  Json backup = documentOf(0);
  backup["records"][key(1)] = recordJson(2000);
  backup["records"][key(2)] = recordJson(3000);
  storage.backupTexts = {backup.dump()};
  storage.settledAt = {{key(1), 2000}, {key(2), 2999}};
  EXPECT_FALSE(test::waitFor(fence.lookup("air", "user", 1)));
  EXPECT_TRUE(test::waitFor(fence.lookup("air", "user", 2)));
  EXPECT_EQ(storage.consumed, std::vector<int>{0});
  ASSERT_FALSE(storage.events.empty());
  EXPECT_EQ(storage.events.front(), (std::pair<std::string, Json>{"plan_fence_merged", Json{{"merged", 1}}}));
}

// The record of 3000 beats that of 2000, and of the two at 3000 the backup listed first wins.
// Backups whose record lost are consumed too, but the unparsable text and the version 0 document
// are not.
TEST_F(PlanOrderFenceTest, TheNewestBackupRecordOfAScopeWinsAndTiesKeepTheFirst) {
  Json older = documentOf(0), newer = documentOf(0);
  older["records"][key(1)] = recordJson(2000, std::string(32, 'o'));
  newer["records"][key(1)] = recordJson(3000, std::string(32, 'n'));
  Json tie = documentOf(0);
  tie["records"][key(1)] = recordJson(3000, std::string(32, 't'));
  storage.backupTexts = {older.dump(), newer.dump(), tie.dump(), "not json", Json{{"version", 0}}.dump()};
  EXPECT_EQ(test::waitFor(fence.lookup("air", "user", 1))->attemptId, std::string(32, 'n'));
  EXPECT_EQ(storage.consumed, (std::vector<int>{0, 1, 2}));
}

// With 250 fences stored only 6 of the 10 backup records fit. The newest go first, 10,009 down to
// 10,004, so entries 4 to 9 enter. The other four exist only in the backup, which must not be
// consumed.
TEST_F(PlanOrderFenceTest, AMergeStopsAtTheLimitAndKeepsTheBackupAlive) {
  storage.store(documentOf(250));
  Json backup = documentOf(0);
  for (int i = 0; i < 10; ++i) backup["records"][key(500 + i)] = recordJson(10'000 + i);
  storage.backupTexts = {backup.dump()};
  test::waitFor(fence.lookup("air", "user", 1));
  const Json records = storage.records();
  EXPECT_EQ(records.size(), 256u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(records.contains(key(500 + i)), i >= 4) << i;
  EXPECT_TRUE(storage.consumed.empty());
}

// One bad entry does not cost the backup its good records, but under a newer schema the skipped
// entry keeps the backup in place.
TEST_F(PlanOrderFenceTest, ANewerBackupWithABadEntryGivesItsGoodRecordsButStays) {
  Json backup = documentOf(0, 2);
  backup["records"][key(1)] = recordJson(2000);
  backup["records"][key(2)] = Json{{"attempt_id", "short"}};
  storage.backupTexts = {backup.dump()};
  EXPECT_TRUE(test::waitFor(fence.lookup("air", "user", 1)));
  EXPECT_FALSE(test::waitFor(fence.lookup("air", "user", 2)));
  EXPECT_TRUE(storage.consumed.empty());

  // The same entry skipped from a current-schema backup does not hold it back.
  backup["version"] = 1;
  storage.backupTexts = {backup.dump()};
  test::waitFor(fence.lookup("air", "user", 1));
  EXPECT_EQ(storage.consumed, std::vector<int>{0});
}

// The lookup answers from the merged records even though they could not be stored. The backup
// remains their only lasting copy, so a later merge can try again.
TEST_F(PlanOrderFenceTest, AMergeThatCannotWriteConsumesNothingAndFailsNoOne) {
  Json backup = documentOf(1);
  storage.backupTexts = {backup.dump()};
  storage.failWrites = true;
  EXPECT_TRUE(test::waitFor(fence.lookup("air", "user", 1)));
  EXPECT_TRUE(storage.consumed.empty());
}

// Where a lookup would quarantine or throw, the background merge leaves both document and backup
// as they are.
TEST_F(PlanOrderFenceTest, TheBackgroundMergeNeitherQuarantinesNorThrows) {
  Json backup = documentOf(1);
  storage.backupTexts = {backup.dump()};
  storage.stored = {StoredValueState::unreadable, {}};
  test::waitFor(fence.backgroundMergeRestore());
  EXPECT_TRUE(storage.quarantined.empty());
  EXPECT_TRUE(storage.consumed.empty());

  Json newer = documentOf(1, 2);
  newer["records"][key(1)]["period"] = "";
  storage.store(newer);
  test::waitFor(fence.backgroundMergeRestore());
  EXPECT_EQ(storage.stored.document, newer);

  // With no document in the way the same backup merges and is consumed, so it was the stored
  // document that held back the earlier rounds.
  storage.stored = {};
  test::waitFor(fence.backgroundMergeRestore());
  EXPECT_EQ(storage.records().size(), 1u);
  EXPECT_EQ(storage.consumed, std::vector<int>{0});
}

}  // namespace
}  // namespace kq
