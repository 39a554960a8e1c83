/*
 * Checks the text length estimate at its exact limit, then large documents through a real
 * EntryPool, then the worker helper by itself. The large document is fetched, stored and restored,
 * and both parses must give the same snapshot version and journal the same lane reason. The helper
 * test compares thread ids to show where the parse ran.
 */
#include "client/lanes/entry_pool_worker_parse.h"

#include <thread>

#include <gtest/gtest.h>

#include "client/lanes/entry_pool.h"
#include "client/lanes/testing/entry_pool_fixture.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

TEST(JsonTextLengthTest, AgreesWithTheCompactTextAroundTheLimit) {
  const Json document = Json::parse(R"({"version": "v1", "pools": {"p1": [{"addr": "e1", "port": 443, "priority": -10,
      "probe_only": false}]}, "hosts": {"origin.example": "p1"}, "ext": {"truncated": null, "list": [1, 22, 333]}})");
  // The document has no escapes or real numbers, so the count must equal the dumped size. The
  // limit is exclusive: a text of exactly that size is not longer.
  const std::size_t size = document.dump().size();
  EXPECT_TRUE(jsonTextLongerThan(document, size - 1));
  EXPECT_FALSE(jsonTextLongerThan(document, size));
  EXPECT_FALSE(jsonTextLongerThan(Json::object(), 2));
  // The quotes count, so "abc" is 5 characters long.
  EXPECT_TRUE(jsonTextLongerThan(Json("abc"), 4));
}

// A lanes document whose members name a pool the document does not have: a journalled reason.
Json largeAnswer(const std::string& version) {
  Json answer{{"version", version}, {"pools", {{"p1", {test::EntryPoolFixture::member("e1", 10)}}}}};
  Json hosts = Json::object();
  // An entry such as host-1000 takes 69 characters of key and 8 of quotes, colon, value and comma.
  // The 4096 of them come to about 314,000 characters, above the limit of 262,144.
  for (int i = 0; i < 4096; ++i) hosts["host-" + std::to_string(i) + ".a-rather-long-mirror-name-for-the-origin-server.cdn.example"] = "p1";
  hosts["origin.example"] = "p1";
  answer["hosts"] = std::move(hosts);
  answer["ext"] = {{"lanes", Json::parse(R"({"v": 1, "unlabelled": "d", "download_rules": [],
      "types": [{"id": "d", "kind": "dedicated", "fallback": "p"}, {"id": "p", "kind": "public", "fallback": "d"}],
      "members": {"gone": []}})")}};
  return answer;
}

struct LargeDocumentTest : ::testing::Test, test::EntryPoolFixture {};

TEST_F(LargeDocumentTest, RefreshAndRestoreParseOffTheUiThreadWithTheSameResult) {
  Json answer = largeAnswer("v-large");
  // Removes host-0, the first in insertion order, from 4097 hosts. origin.example was added last
  // and stays.
  answer["hosts"].erase(answer["hosts"].begin());  // within the 4096 hosts of a plain read
  // Without this check a shorter document would take the in-place path and the test would still
  // pass.
  ASSERT_TRUE(jsonTextLongerThan(answer, kWorkerParseBytes));
  panel.answer = [answer](const std::string& action, const Json&) { return action == "entry.probe" ? Json::object() : answer; };
  ASSERT_TRUE(run(pool.refresh("timer")));
  EXPECT_EQ(pool.liveSnapshotVersion(), "v-large");
  EXPECT_EQ(pool.currentSnapshot()->hosts.size(), 4096u);
  EXPECT_TRUE(lanes.journalled("lanes_pool_unknown pool=gone"));
  run(pool.enqueueCacheOperation([]() -> QCoro::Task<void> { co_return; }));
  // The stored record has to be over the limit too, or the restore below would not use the worker.
  ASSERT_GT(store.values.at(EntryPool::kSnapshotKey).size(), kWorkerParseBytes);

  // The stored record comes back through the worker too, for its own scope only.
  lanes.journal.clear();
  // The journal was emptied just before, so the reason found below must come from this restore.
  EntryPool restored{parts()};
  run(restored.ensureLoaded());
  EXPECT_EQ(restored.liveSnapshotVersion(), "v-large");
  EXPECT_TRUE(lanes.journalled("lanes_pool_unknown pool=gone"));
  account = "user-2";
  EntryPool other{parts()};
  run(other.ensureLoaded());
  EXPECT_EQ(other.liveSnapshotVersion(), "");
  EXPECT_GT(store.values.at(EntryPool::kSnapshotKey).size(), kWorkerParseBytes);  // another account's record stays
}

TEST(WorkerParseTest, ReasonsOfAWorkerParseAreRecordedOnTheCallingThread) {
  test::EntryPoolFixture f;
  const auto caller = std::this_thread::get_id();
  std::thread::id parsedOn;
  // Kept in a variable because it is run twice. The thread id it writes is read only after the
  // task has finished.
  std::function<SharedEntryPoolSnapshot(EntryLanes&)> parse = [&parsedOn](EntryLanes& reasons) {
    parsedOn = std::this_thread::get_id();
    reasons.recordReason("lanes_pool_unknown", std::string("gone"), Json::object(), true);
    return SharedEntryPoolSnapshot();
  };
  // The flag alone chooses the worker, however small the work is. The empty snapshot comes back as
  // empty.
  EXPECT_FALSE(f.run(parseEntryPoolOffThread(true, parse, f.lanes.reasons)));
  EXPECT_NE(parsedOn, caller);
  EXPECT_TRUE(f.lanes.journalled("lanes_pool_unknown pool=gone"));
  // Clears the first run's entry, so the last check sees only what the in-place parse recorded.
  f.lanes.journal.clear();
  EXPECT_FALSE(f.run(parseEntryPoolOffThread(false, parse, f.lanes.reasons)));
  EXPECT_EQ(parsedOn, caller);
  EXPECT_TRUE(f.lanes.journalled("lanes_pool_unknown pool=gone"));
}

}  // namespace
}  // namespace kq
