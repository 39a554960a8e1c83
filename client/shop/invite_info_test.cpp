#include "client/shop/invite_info.h"

#include <gtest/gtest.h>

#include "client/account/session/session_data_cache.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Two spellings compete for each field: a non-empty `codes` list beats `code`, `count` beats
// `invite_num`, and `commission` beats `payback_sum`. With both 5 and 7 present the count is 5.
// Absent fields become 0, 0.0 and an empty string, so the record has the same three keys whatever
// was sent.
TEST(InviteInfoTest, TheAnswerIsReadIntoOneShape) {
  struct Case {
    const char* name;
    Json data;
    Json record;
  };
  const Case cases[] = {
      {"codes list first", Json{{"codes", {"FIRST", "SECOND"}}, {"code", "C"}},
       Json{{"invite_num", 0}, {"payback_sum", 0.0}, {"code", "FIRST"}}},
      {"empty codes list", Json{{"codes", Json::array()}, {"code", "C"}},
       Json{{"invite_num", 0}, {"payback_sum", 0.0}, {"code", "C"}}},
      {"no code", Json::object(), Json{{"invite_num", 0}, {"payback_sum", 0.0}, {"code", ""}}},
      {"count before invite_num", Json{{"count", 5}, {"invite_num", 7}},
       Json{{"invite_num", 5}, {"payback_sum", 0.0}, {"code", ""}}},
      {"invite_num alone", Json{{"invite_num", 7}}, Json{{"invite_num", 7}, {"payback_sum", 0.0}, {"code", ""}}},
      {"commission widened", Json{{"commission", 12}, {"payback_sum", 3.5}},
       Json{{"invite_num", 0}, {"payback_sum", 12.0}, {"code", ""}}},
      {"payback_sum alone", Json{{"payback_sum", 12.6}}, Json{{"invite_num", 0}, {"payback_sum", 12.6}, {"code", ""}}},
  };
  for (const Case& c : cases) {
    const Json record = normaliseInviteInfo(c.data);
    EXPECT_EQ(record, c.record) << c.name;
    // ordered_json keeps insertion order, so the first key shows that the record is built with the
    // count in front.
    EXPECT_EQ(record.begin().key(), "invite_num") << c.name;
  }
  // nlohmann compares 12 and 12.0 as equal, so the table above cannot tell whether the integer was
  // widened; the stored type has to be asked for.
  EXPECT_TRUE(normaliseInviteInfo(Json{{"commission", 12}})["payback_sum"].is_number_float());
  // A number sent as text, or a fractional count, is refused rather than converted or rounded.
  for (const Json& bad : {Json{{"count", "5"}}, Json{{"invite_num", 1.5}}, Json{{"commission", "12"}}})
    EXPECT_THROW(normaliseInviteInfo(bad), FormatException) << bad.dump();
}

// A missing slash is added and surrounding blanks are trimmed from the base. The code is
// percent-encoded, since a raw `&` would end the query value: `a&b#c d` becomes `a%26b%23c%20d`,
// while `-`, `_`, `.` and `~` stay as they are. A blank or absent base, or an empty code, gives an
// empty link.
TEST(InviteInfoTest, TheLinkIsTheRegistrationPageWithTheCodeAsAQueryValue) {
  struct Case {
    std::optional<std::string> base;
    std::string code;
    std::string link;
  };
  const Case cases[] = {
      {"https://panel.test/", "AB12", "https://panel.test/#/auth/register?code=AB12"},
      {"https://panel.test//", "AB12", "https://panel.test//#/auth/register?code=AB12"},  // one slash goes
      {"  https://panel.test  ", "AB12", "https://panel.test/#/auth/register?code=AB12"},
      {"https://panel.test", "a&b#c d", "https://panel.test/#/auth/register?code=a%26b%23c%20d"},
      {"https://panel.test", "x-y_z.~9", "https://panel.test/#/auth/register?code=x-y_z.~9"},
      {"   ", "AB12", ""},
      {std::nullopt, "AB12", ""},
      {"https://panel.test", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(inviteLink(c.base, c.code), c.link) << c.base.value_or("none") << " " << c.code;
}

// The type matches by containing a known name, whatever its case, so a fork's name still counts.
// Anything unknown, empty or absent falls to the kind that issues no codes.
TEST(InviteInfoTest, OnlyTheV2boardFamilyIssuesCodes) {
  const std::pair<std::optional<std::string>, PanelType> cases[] = {
      {"v2board", PanelType::v2boardFamily},      {"XBoard", PanelType::v2boardFamily},
      {"my-v2board-fork", PanelType::v2boardFamily}, {"sspanel", PanelType::ssPanelMetron},
      {"metron", PanelType::ssPanelMetron},       {"other", PanelType::ssPanelMetron},
      {"", PanelType::ssPanelMetron},             {std::nullopt, PanelType::ssPanelMetron},
  };
  for (const auto& [type, kind] : cases) EXPECT_EQ(invitePanelKind(type), kind) << type.value_or("none");
}

TEST(InviteInfoTest, AGeneratedCodeIsTheAnswersText) {
  auto answering = [](Json data) {
    return [data](std::string action) -> QCoro::Task<Json> {
      EXPECT_EQ(action, "invite.generate");
      co_return Json(data);
    };
  };
  EXPECT_EQ(test::waitFor(AuthApi::generateInviteCode(answering(Json{{"code", "NEW1"}}))), "NEW1");
  // A missing code is an empty string, not an exception; callers have to test for it.
  EXPECT_EQ(test::waitFor(AuthApi::generateInviteCode(answering(Json::object()))), "");
  EXPECT_THROW(test::waitFor(AuthApi::generateInviteCode(answering(Json{{"code", 7}}))), FormatException);
}

// The preload notes the cache's generation before it asks and stores only if that is unchanged
// when the answer arrives.
TEST(InviteInfoTest, APreloadThatOutlivesItsLoginStoresNothing) {
  test::FakeClock clock;
  SessionDataCache cache(clock);
  cache.nextGeneration();
  Completer<Json> answer;
  // `answer` is captured by reference, so assigning another completer to it below redirects the
  // next call of the same query.
  InviteQuery query = [&answer](std::string action) -> QCoro::Task<Json> {
    EXPECT_EQ(action, "invite.info");
    co_return co_await answer.future();
  };
  auto stale = preloadInviteInfo(query, cache);
  // QCoro tasks start running at once, so the preload has already read the old generation and is
  // waiting when this moves the cache on.
  cache.nextGeneration();
  answer.complete(Json{{"code", "OLD"}});
  test::waitFor(std::move(stale));
  EXPECT_FALSE(cache.inviteInfo());

  Completer<Json> second;
  // The copy shares its result with `second`: the query waits on `answer` while the test completes
  // `second`.
  answer = second;
  auto current = preloadInviteInfo(query, cache);
  second.complete(Json{{"code", "NEW"}, {"count", 2}});
  test::waitFor(std::move(current));
  ASSERT_TRUE(cache.inviteInfo());
  EXPECT_EQ((*cache.inviteInfo())["code"], "NEW");
}

}  // namespace
}  // namespace kq
