/*
 * Checks time parsing, field reading, the five-key maps and the notice service. The time, item and
 * map cases call the functions directly. The service cases go through a fixture whose listNotices
 * function returns canned maps or throws, so no panel is needed, and whose PreferencesStore works
 * on a file in a temporary directory, so that stored ids can be read back by a second store.
 */
#include "client/support/notice_item.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Each row goes through parseNoticeTime and then noticeDateText, so a refused value shows up as an
// empty date.
TEST(ParseNoticeTimeTest, ReadsSecondsAndIsoTextsWithinTheirBounds) {
  struct Case {
    Json value;
    std::string date;  // "" for none, "?" for a date that depends on the local zone
    bool utc;
  };
  const std::vector<Case> cases = {
      {Json(1709812800), "2024-03-07", false},  // midday UTC: the same day from UTC-11 to UTC+11
      {Json("1709812800"), "2024-03-07", false},
      {Json("2024-03-07T10:00:00Z"), "2024-03-07", true},
      {Json("2024-03-07T23:30:00+02:00"), "2024-03-07", true},
      {Json("2024-03-07T23:30:00"), "2024-03-07", false},
      {Json(1), "?", false},
      {Json(253402300799LL), "?", false},  // integers: the last second counts
      {Json("253402300798"), "?", false},
      {Json("253402300799"), "", false},  // texts: strictly below it
      {Json(0), "", false},
      {Json(-5), "", false},
      {Json("0"), "", false},
      {Json(253402300800LL), "", false},
      {Json(18446744073709551615ULL), "", false},
      {Json(""), "", false},
      {Json("soon"), "", false},
      {Json("12abc"), "", false},
      {Json(1.5), "", false},
      {Json(true), "", false},
      {Json::array({1709812800}), "", false},
      {Json(), "", false},
  };
  for (const Case& c : cases) {
    const auto time = parseNoticeTime(c.value);
    if (c.date == "?") {
      EXPECT_FALSE(noticeDateText(time).empty()) << c.value.dump();
    } else {
      EXPECT_EQ(noticeDateText(time), c.date) << c.value.dump();
    }
    if (time) {
      EXPECT_EQ(time->utc, c.utc) << c.value.dump();
    }
  }
  // A number and its decimal text must give the same instant and the same local-time flag.
  EXPECT_EQ(parseNoticeTime(Json(1709812800)), parseNoticeTime(Json("1709812800")));
  // 10:00 UTC is two hours before the 1709812800 used above, so 1709805600 seconds, times 1000.
  EXPECT_EQ(parseNoticeTime(Json("2024-03-07T10:00:00Z"))->msSinceEpoch, 1709805600000);
}

TEST(NoticeItemTest, ReadsEachFieldWithItsFallbacks) {
  // The number 42 is read as text, and an unreadable updated_at leaves the field empty instead of
  // failing the item.
  const NoticeItem full = NoticeItem::fromJson(
      {{"id", 7}, {"title", 42}, {"content", "body"}, {"created_at", 1709812800}, {"updated_at", "bad"}});
  EXPECT_EQ(full.id, 7);
  EXPECT_EQ(full.title, "42");
  EXPECT_EQ(full.content, "body");
  EXPECT_EQ(noticeDateText(full.createdAt), "2024-03-07");
  EXPECT_FALSE(full.updatedAt);

  const NoticeItem bare = NoticeItem::fromJson({{"id", nullptr}, {"createdAt", "2024-03-07T10:00:00Z"}});
  EXPECT_EQ(bare.id, 0);
  EXPECT_EQ(bare.title, "");
  EXPECT_EQ(bare.content, "");
  EXPECT_EQ(noticeDateText(bare.createdAt), "2024-03-07");

  // The last value is an integer but above the signed 64-bit range, so it meets the separate range
  // check in fromJson.
  for (const Json& id : {Json("7"), Json(7.5), Json(true), Json::object(), Json(18446744073709551615ULL)})
    EXPECT_THROW(NoticeItem::fromJson({{"id", id}}), FormatException) << id.dump();
}

TEST(NoticeMapsTest, GivesExactlyTheFiveKeysAndRefusesElementsThatAreNotMaps) {
  // The first element has a null created_at, so createdAt supplies 5; the second has both keys, so
  // created_at wins with 6 over 9.
  const auto maps = noticeMapsOf({{"items",
                                   {{{"id", 1}, {"createdAt", 5}, {"created_at", nullptr}, {"extra", "x"}},
                                    {{"title", "t"}, {"created_at", 6}, {"createdAt", 9}, {"updatedAt", 8}}}}});
  ASSERT_EQ(maps.size(), 2u);
  // The dump keeps insertion order, so this also pins the order of the keys.
  EXPECT_EQ(maps[0].dump(), R"({"id":1,"title":null,"content":null,"created_at":5,"updated_at":null})");
  EXPECT_EQ(maps[1].dump(), R"({"id":null,"title":"t","content":null,"created_at":6,"updated_at":8})");

  for (const Json& data : {Json::object(), Json({{"items", nullptr}}), Json({{"items", "x"}}),
                           Json({{"items", Json::object()}}), Json({{"items", Json::array()}})})
    EXPECT_TRUE(noticeMapsOf(data).empty()) << data.dump();
  // One bad element refuses the whole list, even after a good one.
  EXPECT_THROW(noticeMapsOf({{"items", {{{"id", 1}}, 3}}}), FormatException);
}

class NoticeServiceTest : public ::testing::Test {
 protected:
  NoticeServiceParts parts(std::vector<Json> maps, bool fail = false) {
    NoticeServiceParts p;
    // The co_return makes this a coroutine, so the exception is kept in the task and surfaces
    // where the service awaits it.
    p.listNotices = [this, maps, fail]() -> QCoro::Task<std::vector<Json>> {
      ++calls;
      if (fail) throw SocketException("connection refused");
      co_return maps;
    };
    p.prefs = &prefs;
    return p;
  }

  test::TempDir dir;
  // Built from dir, so it must stay declared after it.
  PreferencesStore prefs{dir.file("shared_preferences.json")};
  int calls = 0;
};

// Ids 2 and 1 are served in descending order, so sorting by id would be noticed.
TEST_F(NoticeServiceTest, FetchKeepsThePanelsOrderAndSanitisesTitleAndContent) {
  NoticeService service(parts({{{"id", 2}, {"title", "<script>alert(1)</script>Two"}, {"content", "b"}},
                               {{"id", 1}, {"title", "One"}, {"content", "<p onclick=\"x()\">a</p>"}}}));
  const std::vector<NoticeItem> notices = test::waitFor(service.fetchNotices());
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].id, 2);
  EXPECT_EQ(notices[1].id, 1);
  EXPECT_EQ(notices[0].title.find("script"), std::string::npos);
  EXPECT_NE(notices[0].title.find("Two"), std::string::npos);
  EXPECT_EQ(notices[1].content.find("onclick"), std::string::npos);
  EXPECT_EQ(calls, 1);
}

TEST_F(NoticeServiceTest, FailuresAndBadIdsPropagate) {
  NoticeService failing(parts({}, true));
  EXPECT_THROW(test::waitFor(failing.fetchNotices()), SocketException);
  NoticeService badId(parts({{{"id", "3"}}}));
  EXPECT_THROW(test::waitFor(badId.fetchNotices()), FormatException);
}

// The second store reads the same file again, so ids that had stayed in memory only would be
// missing.
TEST_F(NoticeServiceTest, ViewedIdsAreAddedOnceAndOutliveTheService) {
  {
    NoticeService service(parts({}));
    EXPECT_TRUE(service.viewedIds().empty());
    EXPECT_FALSE(service.isViewed(12));
    service.markViewed(12);
    service.markViewed(3);
    service.markViewed(12);
    EXPECT_TRUE(service.isViewed(12));
  }
  PreferencesStore reread(dir.file("shared_preferences.json"));
  const auto stored = reread.getStringList("notice_viewed_ids");
  ASSERT_TRUE(stored);
  // The set orders ids as text, so "12" comes before "3".
  EXPECT_EQ(*stored, (std::vector<std::string>{"12", "3"}));

  NoticeServiceParts again = parts({});
  again.prefs = &reread;
  NoticeService next(again);
  EXPECT_TRUE(next.isViewed(3));
  EXPECT_TRUE(next.isViewed(12));
  EXPECT_FALSE(next.isViewed(4));
}

}  // namespace
}  // namespace kq
