// The pending sign-out's retry: callers during an attempt share it, and the answer is the marker's,
// whether the delivery failed or not.
#include "client/account/pending_sign_out_retry.h"

#include <gtest/gtest.h>

#include "client/foundation/async/shared_task.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

TEST(PendingSignOutRetry, OneAttemptAtATimeAnsweredByTheMarker) {
  bool pending = true, fails = false;
  int sends = 0;
  Completer<void> panel;
  PendingSignOutRetry retry({[&]() -> QCoro::Task<void> {
                               ++sends;
                               SharedTask<void> answer = panel.future();
                               co_await answer;
                               if (fails) throw SocketException("Connection refused");
                               pending = false;
                             },
                             [&] { return pending; }});
  QCoro::Task<bool> first = retry.attempt();
  QCoro::Task<bool> second = retry.attempt();
  EXPECT_TRUE(retry.running());
  panel.complete();
  EXPECT_TRUE(test::waitFor(std::move(first)));
  EXPECT_TRUE(test::waitFor(std::move(second)));
  EXPECT_EQ(sends, 1);
  EXPECT_FALSE(retry.running());

  pending = true;
  fails = true;
  EXPECT_FALSE(test::waitFor(retry.attempt()));  // the marker stays; no error
  EXPECT_EQ(sends, 2);
}

}  // namespace
}  // namespace kq
