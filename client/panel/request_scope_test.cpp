/*
 * Checks how request ids are grouped, when a scope stops counting as open and which id a request
 * reports. Time comes from a fake clock, so rotation by age is tested without waiting. Ids are
 * random, so the tests compare the first 10 characters, which carry the scope id, or match a
 * pattern. The last two tests cover the id and tag helpers directly, without a scope.
 */
#include "client/panel/request_scope.h"

#include <gtest/gtest.h>

#include <regex>

#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

// Two ids under one label share the prefix but differ as a whole.
TEST(RequestScopeTest, IdsShareTheScopeIdUntilItIsSixHundredSecondsOld) {
  test::FakeClock clock;
  auto scope = RequestScope::create(clock);
  const std::string first = scope->requestIdFor("a/1/kid");
  const std::string second = scope->requestIdFor("a/1/kid");
  EXPECT_EQ(first.substr(0, 10), second.substr(0, 10));
  EXPECT_NE(first, second);
  // 599 seconds is one short of the limit; the further second below reaches 600, where the scope
  // id changes.
  clock.advance(599s);
  EXPECT_EQ(scope->requestId().substr(0, 10), first.substr(0, 10));
  clock.advance(1s);
  EXPECT_NE(scope->requestId().substr(0, 10), first.substr(0, 10));
}

// The clock does not move here, so the changed label alone causes the new prefix.
TEST(RequestScopeTest, AnotherLabelDrawsANewScopeId) {
  test::FakeClock clock;
  auto scope = RequestScope::create(clock);
  const std::string first = scope->requestIdFor("a/1/kid_1");
  EXPECT_NE(scope->requestIdFor("a/1/kid_2").substr(0, 10), first.substr(0, 10));
}

TEST(RequestContextTest, RecordIsSentOnlyAfterTheRequestWentOut) {
  test::FakeClock clock;
  auto scope = RequestScope::create(clock);
  auto context = RequestContext::create("a/1/kid", scope, clock);
  // No id has been drawn yet, so the record can only be a local one.
  EXPECT_EQ(context->ridRecord().origin, RidOrigin::local);
  const HttpHeaders headers = context->withRequestIdHeader({{"X-Key-ID", "kid"}});
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[1].first, "X-KQ-Request-Id");
  // The id is now in the headers but the request is not marked as sent, so the record stays local.
  EXPECT_EQ(context->ridRecord().origin, RidOrigin::local);
  context->markSent();
  // Once marked, the record must carry the very id that was put into the headers.
  EXPECT_EQ(context->ridRecord(), (RequestIdRecord{headers[1].second, RidOrigin::sent}));
  // Nested requests of one call share the scope's id.
  auto nested = RequestContext::create("a/1/kid", scope, clock);
  EXPECT_EQ(nested->withRequestIdHeader({})[0].second.substr(0, 10), headers[1].second.substr(0, 10));
  // Without a scope the context makes its own instead of joining the one above.
  EXPECT_NE(RequestContext::create("a/1/kid", nullptr, clock)->scope(), scope);
}

TEST(RequestContextTest, AScopeWhoseCallSettledGroupsNoLaterRequest) {
  test::FakeClock clock;
  auto scope = RequestScope::create(clock);
  EXPECT_EQ(RequestScope::current(scope), scope);
  scope->close();
  EXPECT_EQ(RequestScope::current(scope), nullptr);
  EXPECT_EQ(RequestScope::current(nullptr), nullptr);
  // Passing a closed scope works like passing none: the context gets a fresh open one.
  auto context = RequestContext::create("a/1/kid", scope, clock);
  EXPECT_NE(context->scope(), scope);
  EXPECT_FALSE(context->scope()->closed());
}

// As a coroutine it delivers the error through its task, so the scope runner meets it when it
// awaits the body.
QCoro::Task<int> settle(bool fail) {
  if (fail) throw StateError("body failed");
  co_return 7;
}

// Each pass runs the body nested and then outermost, first with a result and then with a failure,
// since closing must not depend on the outcome.
TEST(RequestScopeTest, RunInRequestScopeJoinsAnOpenScopeElseOpensOneUntilTheBodySettles) {
  test::FakeClock clock;
  auto outer = RequestScope::create(clock);
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    // Records the scope the body was given, so it can be examined after the task has ended.
    std::shared_ptr<RequestScope> seen;
    std::function<QCoro::Task<int>(std::shared_ptr<RequestScope>)> body = [&](std::shared_ptr<RequestScope> scope) {
      seen = scope;
      return settle(fail);
    };
    // Nested: the body runs in the given open scope, which stays open.
    if (fail) {
      EXPECT_THROW(test::waitFor(runInRequestScope(outer, body, clock)), StateError);
    } else {
      EXPECT_EQ(test::waitFor(runInRequestScope(outer, body, clock)), 7);
    }
    EXPECT_EQ(seen, outer);
    EXPECT_FALSE(outer->closed());
    // Outermost: a scope of its own, closed once the body settled either way.
    if (fail) {
      EXPECT_THROW(test::waitFor(runInRequestScope<int>(nullptr, body, clock)), StateError);
    } else {
      EXPECT_EQ(test::waitFor(runInRequestScope<int>(nullptr, body, clock)), 7);
    }
    ASSERT_TRUE(seen);
    EXPECT_NE(seen, outer);
    EXPECT_TRUE(seen->closed());
  }
}

TEST(RequestScopeTest, TheSignInTokenIsSeenOnlyWhileItsCallRunsAndWhenNotEmpty) {
  test::FakeClock clock;
  EXPECT_EQ(zoneOperationLabel(nullptr), std::nullopt);
  auto scope = RequestScope::create(clock);
  EXPECT_EQ(zoneOperationLabel(scope), std::nullopt);
  // An empty token is stored but reported as none.
  scope->bindSignInToken("");
  EXPECT_EQ(zoneOperationLabel(scope), std::nullopt);
  // A later bind replaces the earlier token.
  scope->bindSignInToken("desk-token");
  EXPECT_EQ(zoneOperationLabel(scope), "desk-token");
  // A request of the sign-in's call sees it; once the call settled, nothing does.
  EXPECT_EQ(zoneOperationLabel(RequestContext::create("a/1/kid", scope, clock)->scope()), "desk-token");
  scope->close();
  EXPECT_EQ(zoneOperationLabel(scope), std::nullopt);
}

TEST(RequestScopeTest, ComposeRequestIdTakesOnlyTenLowerCaseHexDigits) {
  // The 10 given digits are followed by 6 more, 16 in all.
  EXPECT_TRUE(std::regex_match(composeRequestId("0123456789"), std::regex("0123456789[0-9a-f]{6}")));
  // In turn: upper case, 11 digits, 9 digits, and 10 characters of which one is not hexadecimal.
  for (const char* bad : {"ABCDEF0123", "abcdef01234", "abcdef012", "abcdefg123"}) {
    try {
      (void)composeRequestId(bad);
      ADD_FAILURE() << bad;
    } catch (const ArgumentError& e) {
      EXPECT_NE(std::string(e.what()).find("not 10 lower-case hex digits"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
    }
  }
}

TEST(RequestScopeTest, OperationTagIsTheCleanedActionAndAUuid) {
  // The fixed 4 and the [89ab] group are the version and variant marks of a random UUID.
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  const std::string letters47(47, 'a');
  struct Case {
    std::string action;
    std::string prefix;  // before the UUID
  };
  // Outer blanks go, letters become lower case and a dot becomes a dash, while underscores and
  // dashes stay. An action with nothing usable leaves the UUID alone, and 60 letters are cut to
  // 48.
  const Case cases[] = {
      {"  User.Info ", "user-info-"},
      {"user.list_rule-entries", "user-list_rule-entries-"},
      {"..!? ", ""},
      {std::string(60, 'b'), std::string(48, 'b') + "-"},
      // The cut at 48 falls on the dash of ".x"; no dash is left before the UUID's.
      {letters47 + ".x", letters47 + "-"},
  };
  for (const auto& c : cases) {
    const std::string tag = makeOperationTag(c.action);
    EXPECT_TRUE(std::regex_match(tag, std::regex(c.prefix + uuid))) << c.action << " -> " << tag;
  }
}

}  // namespace
}  // namespace kq
