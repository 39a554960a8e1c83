#include "client/panel/request_scope.h"

#include <gtest/gtest.h>

#include "tools/test_support/fake_clock.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

TEST(RequestScope, IdsShareTheScopeIdUntilItIsSixHundredSecondsOld) {
  test::FakeClock clock;
  auto scope = RequestScope::create(clock);
  const std::string first = scope->requestIdFor("a/1/kid");
  const std::string second = scope->requestIdFor("a/1/kid");
  EXPECT_EQ(first.substr(0, 10), second.substr(0, 10));
  EXPECT_NE(first, second);
  clock.advance(599s);
  EXPECT_EQ(scope->requestId().substr(0, 10), first.substr(0, 10));
  clock.advance(1s);
  EXPECT_NE(scope->requestId().substr(0, 10), first.substr(0, 10));
}

TEST(RequestScope, AnotherLabelDrawsANewScopeId) {
  test::FakeClock clock;
  auto scope = RequestScope::create(clock);
  const std::string first = scope->requestIdFor("a/1/kid_1");
  EXPECT_NE(scope->requestIdFor("a/1/kid_2").substr(0, 10), first.substr(0, 10));
}

TEST(RequestContext, RecordIsSentOnlyAfterTheRequestWentOut) {
  test::FakeClock clock;
  auto scope = RequestScope::create(clock);
  auto context = RequestContext::create("a/1/kid", scope, clock);
  EXPECT_EQ(context->ridRecord().origin, RidOrigin::local);
  const HttpHeaders headers = context->withRequestIdHeader({{"X-Key-ID", "kid"}});
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[1].first, "X-KQ-Request-Id");
  EXPECT_EQ(context->ridRecord().origin, RidOrigin::local);
  context->markSent();
  EXPECT_EQ(context->ridRecord(), (RequestIdRecord{headers[1].second, RidOrigin::sent}));
  // Nested requests of one call share the scope's id.
  auto nested = RequestContext::create("a/1/kid", scope, clock);
  EXPECT_EQ(nested->withRequestIdHeader({})[0].second.substr(0, 10), headers[1].second.substr(0, 10));
  EXPECT_NE(RequestContext::create("a/1/kid", nullptr, clock)->scope(), scope);
}

}  // namespace
}  // namespace kq
