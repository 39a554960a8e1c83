// The recent account over the real session cache on a fake clock: named while the cached user
// information is fresh, gone once the cache let it go.
#include "client/lanes/session_state.h"

#include <gtest/gtest.h>

#include "client/account/session/session_data_cache.h"
#include "tools/test_support/fake_clock.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

TEST(SessionState, TheRecentAccountLastsAsLongAsTheCachedUserInformation) {
  test::FakeClock clock;
  SessionDataCache cache(clock);
  SessionState state([&] { return cache.userInfo(); });
  EXPECT_EQ(state.recentAccountId(), std::nullopt) << "nothing cached";

  ASSERT_TRUE(cache.setUserInfo({{"email", "ada@example.test"}, {"uuid", "u-1"}}, cache.generation()));
  EXPECT_EQ(state.recentAccountId(), "u-1") << "the uuid before the e-mail";
  clock.advance(SessionDataCache::kUserInfoLifetime);
  EXPECT_EQ(state.recentAccountId(), "u-1");
  clock.advance(1s);
  EXPECT_EQ(state.recentAccountId(), std::nullopt) << "older than 300 s";

  ASSERT_TRUE(cache.setUserInfo({{"nickname", "ada"}}, cache.generation()));
  EXPECT_EQ(state.recentAccountId(), std::nullopt) << "information without an id";
  EXPECT_EQ(SessionState().recentAccountId(), std::nullopt) << "no reader";
}

}  // namespace
}  // namespace kq
