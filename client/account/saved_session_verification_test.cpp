// Which panel failures end a session, how old a validation may be, and what one verification run
// makes of its attempts.
#include "client/account/saved_session_verification.h"

#include <gtest/gtest.h>

#include "client/account/session/session_data_cache.h"
#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

// Builds a panel failure whose code, business flag, reason and clock skew can be varied one at a
// time, since the code alone does not decide whether a session ends.
EncryptedHttpException panelError(int code, bool business, std::optional<std::string> reason = std::nullopt,
                                  bool clockSkew = false) {
  EncryptedHttpException::Fields f{"refused", code, business};
  f.reason = std::move(reason);
  f.clockSkew = clockSkew;
  return EncryptedHttpException(std::move(f));
}

TEST(SavedSessionVerification, OnlyTrustedSessionAnswersEndASession) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool ended;
  };
  // Cases with the same code are paired so that one other field flips the result: 2002 ends the
  // session as a business answer, but not as a transport failure or with a clock skew. Code 4209
  // depends on its reason.
  const Case cases[] = {
      {"2002 business", std::make_exception_ptr(panelError(2002, true)), true},
      {"3003 business", std::make_exception_ptr(panelError(3003, true)), true},
      {"2002 transport", std::make_exception_ptr(panelError(2002, false)), false},
      {"2002 with a clock skew", std::make_exception_ptr(panelError(2002, true, std::nullopt, true)), false},
      {"4209 source changed", std::make_exception_ptr(panelError(4209, true, "account_source_changed")), true},
      {"4209 other", std::make_exception_ptr(panelError(4209, true, "rate_limited")), false},
      {"account 3002", std::make_exception_ptr(AuthApiException({"gone", 3002, std::nullopt, true, false})), true},
      {"account 3002 untrusted", std::make_exception_ptr(AuthApiException({"gone", 3002, std::nullopt, true, true})),
       false},
      {"socket", std::make_exception_ptr(SocketException("refused")), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isSessionEndedError(c.error), c.ended) << c.name;
}

TEST(SavedSessionVerification, OfflineTrustLastsSeventyTwoHoursFromTheLastValidation) {
  test::FakeClock clock;
  // Gives the stored form of a moment the given time ago, in epoch milliseconds of the fake clock.
  // A negative argument yields a time in the future.
  const auto at = [&clock](std::chrono::milliseconds ago) {
    return std::chrono::duration_cast<std::chrono::milliseconds>((clock.now() - ago).time_since_epoch()).count();
  };
  struct Case {
    std::function<std::optional<std::int64_t>()> read;
    OfflineTrustState state;
  };
  // The 72 and 73 hour rows sit on either side of the limit and pin down that exactly 72 hours is
  // still valid.
  const Case cases[] = {
      {[] { return std::nullopt; }, OfflineTrustState::absent},
      {[&] { return at(10h); }, OfflineTrustState::valid},
      {[&] { return at(72h); }, OfflineTrustState::valid},
      {[&] { return at(73h); }, OfflineTrustState::expired},
      {[&] { return at(-1h); }, OfflineTrustState::expired},  // a clock set back
      {[]() -> std::optional<std::int64_t> { throw FormatException("not a number"); }, OfflineTrustState::unreadable},
  };
  for (const Case& c : cases) EXPECT_EQ(readOfflineTrust(c.read, clock).state, c.state) << enumName(c.state);
  // Row 3 is the 73 hour one: an expired reading must still carry its age.
  EXPECT_EQ(readOfflineTrust(cases[3].read, clock).age, std::chrono::milliseconds(73h));
}

TEST(SavedSessionVerification, ARejectionIsOnlyAsFinalAsItsTeardown) {
  test::FakeClock clock;
  struct Case {
    std::optional<bool> tornDown;
    SavedSessionVerification outcome;
  };
  // One case for each value the teardown callback can give: done, not confirmed, and already
  // running elsewhere.
  for (const Case& c : {Case{true, SavedSessionVerification::rejected},
                        Case{false, SavedSessionVerification::rejectionTeardownPending},
                        Case{std::nullopt, SavedSessionVerification::superseded}}) {
    SavedSessionRun run;
    // With no co_await or co_return in its body this lambda is not a coroutine: it throws at the
    // call itself, not when a task is awaited. The rejection is conclusive, so the retry allowed
    // by default is not made.
    run.request = []() -> QCoro::Task<void> { throw panelError(2002, true); };
    run.guard = [] { return true; };
    // This one is a coroutine and reads its capture from the closure, which stays alive because
    // run owns it.
    run.onRejected = [torn = c.tornDown]() -> QCoro::Task<std::optional<bool>> { co_return torn; };
    run.mark = [](const std::string&, const std::string&) {};
    run.debug = [](const std::string&) {};
    EXPECT_EQ(test::waitFor(runSavedSessionVerification(std::move(run), clock)), c.outcome);
  }
}

TEST(SavedSessionVerification, ADiscardedAnswerOrAGuardThatNoLongerHoldsIsSuperseded) {
  test::FakeClock clock;
  std::vector<std::string> marks;
  // The two rounds reach the same outcome by different ways: with the guard holding, the request
  // itself reports that it was superseded; with the guard failing, the request succeeds and its
  // answer is dropped afterwards.
  for (bool guardHolds : {true, false}) {
    SavedSessionRun run;
    run.request = [guardHolds]() -> QCoro::Task<void> {
      // The co_return below makes this lambda a coroutine, so the exception travels in the task
      // and surfaces when it is awaited.
      if (guardHolds) throw UserDataSupersededException();
      co_return;
    };
    run.guard = [guardHolds] { return guardHolds; };
    run.onRejected = []() -> QCoro::Task<std::optional<bool>> { co_return true; };
    run.mark = [&marks](const std::string& stage, const std::string&) { marks.push_back(stage); };
    run.debug = [](const std::string&) {};
    EXPECT_EQ(test::waitFor(runSavedSessionVerification(std::move(run), clock)), SavedSessionVerification::superseded);
    // In the second round ".accepted" is marked before the guard is asked, so the last mark must
    // be the one that overrides it.
    EXPECT_EQ(marks.back(), "auth.session.request.superseded");
  }
}

}  // namespace
}  // namespace kq
