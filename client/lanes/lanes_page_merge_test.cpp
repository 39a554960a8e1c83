/*
 * Feeds hand-built pages to LanesPageMerge and checks the merged document, the failure state and
 * the recorded reasons. Three tests pass in a recorder whose journal they inspect; the other two
 * leave the pointer null, so a reason would go to the shared EntryLanes instance.
 */
#include "client/lanes/lanes_page_merge.h"

#include <gtest/gtest.h>

#include "client/lanes/testing/recorded_lane_reasons.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// p1 and p2 are both public, so either is a valid fallback for d1 and the choice changes nothing
// but the shape.
Json pageExt(Json members, const std::string& fallback = "p1") {
  Json lanes = Json::parse(R"({"v": 1, "unlabelled": "d1", "download_rules": []})");
  lanes["types"] = Json::array({{{"id", "d1"}, {"kind", "dedicated"}, {"fallback", fallback}},
                                {{"id", "p1"}, {"kind", "public"}, {"fallback", "d1"}},
                                {{"id", "p2"}, {"kind", "public"}, {"fallback", "d1"}}});
  lanes["members"] = std::move(members);
  return Json{{"lanes", std::move(lanes)}};
}

Json pageMember(const std::string& a, const std::string& l) { return Json{{"a", a}, {"p", 443}, {"l", l}}; }

TEST(LanesPageMergeTest, MergesMembersOfDifferentPools) {
  test::RecordedLaneReasons recorded;
  LanesPageMerge merge(false, false, &recorded.reasons);
  merge.addPage(pageExt({{"a", {pageMember("e1", "d1")}}}));
  merge.addPage(Json{{"truncated", false}});  // a page without lanes neither adds nor fails
  merge.addPage(pageExt({{"b", {pageMember("e2", "p1")}}}));
  const auto result = merge.result();
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["members"].size(), 2u);
  EXPECT_TRUE(recorded.journal.empty());
}

TEST(LanesPageMergeTest, ShapeDifferenceFailsTheMerge) {
  test::RecordedLaneReasons recorded;
  LanesPageMerge merge(false, false, &recorded.reasons);
  merge.addPage(pageExt({{"a", {pageMember("e1", "d1")}}}));
  // Valid by itself; only its difference from the first page fails the merge.
  merge.addPage(pageExt({{"b", {pageMember("e2", "p1")}}}, "p2"));
  EXPECT_TRUE(merge.failed());
  EXPECT_FALSE(merge.result());
  EXPECT_TRUE(recorded.journalled("lanes_pages_inconsistent pool=-"));
}

TEST(LanesPageMergeTest, SamePoolTwiceMustAgreeInOrder) {
  test::RecordedLaneReasons recorded;
  LanesPageMerge merge(false, false, &recorded.reasons);
  merge.addPage(pageExt({{"a", {pageMember("e1", "d1"), pageMember("e2", "p1")}}, {"b", {pageMember("e3", "d1"), pageMember("e4", "p1")}}}));
  // Pool a differs only in blanks, which are trimmed before the comparison. Pool b has the same
  // members in another order, and lists are compared by position, so b alone is dropped.
  merge.addPage(pageExt({{"a", {pageMember(" e1 ", "d1"), pageMember("e2", "p1")}}, {"b", {pageMember("e4", "p1"), pageMember("e3", "d1")}}}));
  const auto result = merge.result();
  ASSERT_TRUE(result);
  EXPECT_TRUE((*result)["members"].contains("a"));
  EXPECT_FALSE((*result)["members"].contains("b"));
  EXPECT_TRUE(recorded.journalled("lanes_members_mismatch pool=b"));
}

TEST(LanesPageMergeTest, NoLanesOnAnyPageGivesNoDocument) {
  LanesPageMerge merge(true, true);
  merge.addPage(Json::object());
  // No result without a failure: a caller has to ask failed() to tell the two apart.
  EXPECT_FALSE(merge.result());
  EXPECT_FALSE(merge.failed());
}

TEST(LanesPageMergeTest, AcceptedDescriptorsAreKeptFromTheFirstPage) {
  Json first = pageExt({{"a", {pageMember("e1", "d1")}}});
  first["lanes"]["rule_set"] = Json{{"generation", 2}, {"sha256", "s"}, {"raw_sha256", "r"}, {"bytes", 5}};
  Json second = pageExt({{"b", {pageMember("e2", "p1")}}});
  // bytes is not among the compared members, so 9 against 5 is no conflict and the first page's
  // value stays.
  second["lanes"]["rule_set"] = Json{{"generation", 2}, {"sha256", "s"}, {"raw_sha256", "r"}, {"bytes", 9}};
  LanesPageMerge merge(false, true);
  merge.addPage(first);
  merge.addPage(second);
  ASSERT_TRUE(merge.result());
  EXPECT_EQ((*merge.result())["rule_set"]["bytes"], 5);
  // generation is compared, so the same pair of pages now fails. A new merge is needed because the
  // earlier one has already taken in both pages.
  second["lanes"]["rule_set"]["generation"] = 3;
  LanesPageMerge other(false, true);
  other.addPage(first);
  other.addPage(second);
  EXPECT_TRUE(other.failed());
}

}  // namespace
}  // namespace kq
