/*
 * Checks the gate's delays, the header parser and the reading of waits from exceptions. A fake
 * clock moves only when a test advances it, and the random source is replaced by one that returns
 * a fixed end of its range, so delays can be compared exactly and not as ranges. The parser tests
 * pass their own "now", which makes each expected wait a plain difference between two written
 * times.
 */
#include "client/telemetry/retry_backoff.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/panel_exceptions.h"
#include "tools/test_support/fake_clock.h"

namespace kq {
namespace {

using namespace std::chrono;

// Draws the top of the range, so a bound shows exactly.
RandomSource highest() { return [](std::uint64_t max) { return max; }; }

// Builds a UTC time point, at midnight unless a time is given. The date is not validated, so
// callers must pass a real one.
system_clock::time_point at(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return sys_days(year_month_day{year(y), month(m), day(d)}) + hours(h) + minutes(mi) + seconds(s);
}

// With the highest draw each delay equals its upper bound, so the doubling shows directly. The
// tenth failure would reach 1024 s and is held at 600, and the eleventh shows that it stays there.
TEST(RetryBackoff, ExponentialBoundDoublesToTheCapAndSuccessOpensAtOnce) {
  test::FakeClock clock;
  RetryBackoff gate(clock, highest());
  EXPECT_TRUE(gate.isOpen());
  const int expected[] = {2, 4, 8, 16, 32, 64, 128, 256, 512, 600, 600};
  for (int s : expected) EXPECT_EQ(gate.recordFailure(std::nullopt), seconds(s));
  gate.reset();
  EXPECT_TRUE(gate.isOpen());
  EXPECT_EQ(gate.failureCount(), 0u);
}

// Covers both ways a block may change: a later failure can only move its end further out, and time
// alone lets it run down to open.
TEST(RetryBackoff, BlockOnlyGrowsAndPassesWithTime) {
  test::FakeClock clock;
  RetryBackoff gate(clock, highest());
  // 120 s from the server plus the full 2 s of jitter.
  EXPECT_EQ(gate.recordFailure(seconds(120)), seconds(122));
  EXPECT_EQ(gate.recordFailure(std::nullopt), seconds(122));  // 4 s would end sooner: the block stays
  clock.advance(seconds(100));
  EXPECT_EQ(gate.remaining(), seconds(22));
  // 130 s have now passed against a block of 122 s; remaining stops at zero and does not go
  // negative, so the gate counts as open.
  clock.advance(seconds(30));
  EXPECT_TRUE(gate.isOpen());
}

// Negative waits rise to zero and long ones fall to 3600 s before the 2 s of jitter are added,
// which is why 5 h and 11315 days end at the same 3602 s.
TEST(RetryBackoff, RetryAfterIsClampedToAnHourPlusJitter) {
  const std::pair<std::optional<seconds>, seconds> cases[] = {
      {seconds(120), seconds(122)}, {seconds(0), seconds(2)}, {seconds(-5), seconds(2)},
      {hours(5), seconds(3602)},    {days(11315), seconds(3602)}};
  for (const auto& [after, expected] : cases) {
    // A fresh gate for each case is needed because a block only grows: after the 122 s case, a
    // shared gate would answer 122 for the shorter ones too.
    test::FakeClock clock;
    RetryBackoff gate(clock, highest());
    EXPECT_EQ(gate.recordFailure(after), expected);
  }
  test::FakeClock clock;
  // With the lowest draw the result is exactly the server's 120 s, so jitter does not let a retry
  // go out early.
  RetryBackoff low(clock, [](std::uint64_t) { return 0; });
  EXPECT_EQ(low.recordFailure(seconds(120)), seconds(120));
}

TEST(RetryBackoff, ParsesSecondsAndTheThreeHttpDateForms) {
  const auto now = at(2026, 3, 1, 12, 0, 0);
  // The date rows are measured from noon on 1 March 2026, so 12:01:00 means 60 s. Nine digits are
  // still read as a number, while ten give the fixed far-future value. A leading space or a minus
  // sign fits neither the digit check nor a date form.
  const std::pair<const char*, std::optional<seconds>> cases[] = {
      {"", std::nullopt},
      {"120", seconds(120)},
      {"0", seconds(0)},
      {"999999999", seconds(999999999)},
      {"1234567890", days(11315)},
      {" 120", std::nullopt},
      {"-5", std::nullopt},
      {"Sun, 01 Mar 2026 12:01:00 GMT", seconds(60)},
      {"sun, 01 MAR 2026 12:01:00 GMT", seconds(60)},
      {"Sunday, 01-Mar-26 12:00:30 GMT", seconds(30)},
      {"Sun Mar  1 12:00:10 2026", seconds(10)},
      {"Sun, 01 Mar 2026 11:00:00 GMT", seconds(0)},      // past: no wait
      {"Monday, 01-Mar-99 12:00:00 GMT", seconds(0)},     // 1999
      {"Sun, 31 Apr 2026 12:00:00 GMT", std::nullopt},    // would roll over
      {"Sun, 29 Feb 2026 12:00:00 GMT", std::nullopt},
      {"Sun, 01 Mar 2026 24:00:00 GMT", std::nullopt},
      {"Sun, 01 Mar 2026 12:60:00 GMT", std::nullopt},
      {"Sun, 01 Mar 2026 12:00:60 GMT", seconds(60)},     // leap second allowed
      {"Sun, 00 Mar 2026 12:00:00 GMT", std::nullopt},
      {"Sun, 01 Foo 2026 12:00:00 GMT", std::nullopt},
      {"Sun, 01 Mar 2026 12:01:00 UTC", std::nullopt},
      {"tomorrow", std::nullopt},
      {"Wed, 21 Oct 1720 07:28:00 GMT", seconds(0)},  // further back than a nanosecond clock reaches
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(RetryBackoff::parseRetryAfterHeader(text, now), expected) << text;
  // As far ahead as a four-digit year goes: the wait is counted in seconds, without overflow.
  const auto last = sys_days(year(9999) / 12 / 31) + hours(23) + minutes(59) + seconds(59);
  // The expected value is built from sys_days in whole seconds and not with at(), since a
  // nanosecond time point cannot hold the year 9999.
  EXPECT_EQ(RetryBackoff::parseRetryAfterHeader("Fri, 31 Dec 9999 23:59:59 GMT", now),
            last - time_point_cast<seconds>(now));
}

TEST(RetryBackoff, RetryAfterOfReadsOnlyPanelFailures) {
  const auto now = at(2026, 3, 1);
  // Builds a panel exception with just the parts a case needs: the status, one header value and a
  // wait already carried as a number.
  auto failure = [](std::optional<int> status, std::optional<std::string> header, std::optional<int> carried) {
    EncryptedHttpException::Fields f;
    f.message = "x";
    f.code = status.value_or(0);
    f.httpStatus = status;
    if (header) f.retryAfterHeader = std::vector<std::string>{*header};
    f.retryAfterSeconds = carried;
    return std::make_exception_ptr(EncryptedHttpException(f));
  };
  EXPECT_EQ(retryAfterOf(failure(429, "30", std::nullopt), now), seconds(30));
  EXPECT_EQ(retryAfterOf(failure(503, "Sun, 01 Mar 2026 00:00:45 GMT", std::nullopt), now), seconds(45));
  EXPECT_EQ(retryAfterOf(failure(500, "30", std::nullopt), now), std::nullopt);
  // The carried 7 s win over the header's 30, and they count even for a 500, where the header
  // alone gives nothing.
  EXPECT_EQ(retryAfterOf(failure(500, "30", 7), now), seconds(7));
  EXPECT_EQ(retryAfterOf(failure(429, std::nullopt, std::nullopt), now), std::nullopt);
  // The text "429" in another exception type is not taken for a status.
  EXPECT_EQ(retryAfterOf(std::make_exception_ptr(std::runtime_error("429")), now), std::nullopt);
  EXPECT_EQ(retryAfterOf(nullptr, now), std::nullopt);
}

}  // namespace
}  // namespace kq
