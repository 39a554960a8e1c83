/*
 * Checks how failures turn into display codes, how a supplied code is validated, and how the
 * server clock holds and buckets a measured skew. The failure and validity checks are tables run
 * by one loop, so a mismatch names its row. The clock test moves a captured time variable forward
 * between its expectations, so those steps depend on their order.
 */
#include "client/foundation/classify/display_code.h"

#include <gtest/gtest.h>

#include "client/foundation/classify/server_clock.h"
#include "client/foundation/errors/exceptions.h"

namespace kq {
namespace {

using std::make_exception_ptr;

// The fields a row names must follow the declaration order of Fields, as C++20 requires; the
// others keep their defaults.
std::exception_ptr encrypted(EncryptedHttpException::Fields f) { return make_exception_ptr(EncryptedHttpException(f)); }
// A plain runtime_error has no telling type, so the code can come from its words alone.
std::exception_ptr text(std::string t) { return make_exception_ptr(std::runtime_error(std::move(t))); }

TEST(DisplayCode, OfFailures) {
  // Several rows set rival fields to pin which one wins: clockSkew beats both bodyTooLarge and
  // code 2002, and bodyTooLarge beats status 502. An absent code means the failure has no display
  // code, as with errno = 70, which must not be taken for errno = 7.
  struct Case {
    std::string name;
    std::exception_ptr failure;
    std::optional<std::string> code;
  } cases[] = {
      {"skew first", encrypted({.message = "m", .code = 2002, .clockSkew = true, .bodyTooLarge = true}), "KQ-C921"},
      {"too large", encrypted({.message = "m", .code = 500, .httpStatus = 502, .bodyTooLarge = true}), "KQ-C914"},
      {"untrusted", encrypted({.message = "m", .code = 500, .integrityFailure = true}), "KQ-C920"},
      {"business", encrypted({.message = "m", .code = 2002, .httpStatus = 200}), "MW-2002"},
      {"text fact", encrypted({.message = "Connection reset by peer", .code = 0}), "KQ-C905"},
      {"other", encrypted({.message = "No middleware available", .code = 0}), "KQ-C900"},
      {"status with json code", encrypted({.message = "m", .code = 502, .httpStatus = 502, .body = R"({"code":5001})"}),
       "MW-5001"},
      {"status without json", encrypted({.message = "m", .code = 502, .httpStatus = 502, .body = "<html>"}), "HTTP-502"},
      {"status with string code", encrypted({.message = "m", .code = 502, .httpStatus = 502, .body = R"({"code":"5001"})"}),
       "HTTP-502"},
      {"auth 404", make_exception_ptr(AuthApiException({"m", 404})), "HTTP-404"},
      {"auth 200", make_exception_ptr(AuthApiException({"m", 200})), "KQ-C900"},
      {"auth 1003", make_exception_ptr(AuthApiException({"m", 1003})), "MW-1003"},
      {"auth status", make_exception_ptr(AuthApiException({"m", 1003, 503})), "HTTP-503"},
      {"reality uncertain", make_exception_ptr(ApiRealityRequestUncertain()), "KQ-C911"},
      {"https fallback", make_exception_ptr(ApiRealityFallbackDisabledException()), "KQ-C913"},
      {"timeout", make_exception_ptr(TimeoutException(std::chrono::milliseconds(1))), "KQ-C901"},
      {"tls", make_exception_ptr(CertificateException("c")), "KQ-C907"},
      {"redirect", text("too many redirects"), "KQ-C915"},
      {"dns", text("errno = 7"), "KQ-C902"},
      {"errno 70 is no dns", text("errno = 70"), std::nullopt},
      {"offline", text("Network is down"), "KQ-C903"},
      {"refused", text("connection refused"), "KQ-C904"},
      {"broken pipe", text("Broken pipe"), "KQ-C905"},
      {"bare socket", make_exception_ptr(SocketException("weird")), "KQ-C900"},
      {"nothing", text("weird"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto code = displayCodeOfFailure(c.failure);
    EXPECT_EQ(code ? std::optional<std::string>(code->code) : std::nullopt, c.code) << c.name;
  }
  // The fact travels with a client-side code and is absent for a panel code such as MW-1003.
  EXPECT_EQ(displayCodeOfFailure(text("timed out"))->fact, RequestFailureFact::timeout);
  EXPECT_EQ(displayCodeOfFailure(make_exception_ptr(AuthApiException({"m", 1003})))->fact, std::nullopt);
}

TEST(DisplayCode, ForAFailureAndValidity) {
  auto panic = text("core panic");
  EXPECT_EQ(displayCodeFor(panic), "KQ-C207");
  EXPECT_EQ(displayCodeFor(panic, "KQ-R123"), "KQ-R123");
  // Five digits are one too many, so the explicit code is dropped and the failure's own is used.
  EXPECT_EQ(displayCodeFor(panic, "MW-12345"), "KQ-C207");
  EXPECT_EQ(displayCodeFor(text("")), "KQ-C000");
  EXPECT_EQ(displayCodeFor(make_exception_ptr(TimeoutException(std::chrono::milliseconds(1)))), "KQ-C901");
  // The match covers the whole text and respects case: a leading space, a lower-case prefix or a
  // fourth HTTP digit is refused.
  struct Case {
    std::optional<std::string_view> code;
    bool valid;
  } cases[] = {{"KQ-C000", true}, {"KQ-R999", true}, {"MW-123", true},    {"MW-1234", true}, {"HTTP-404", true},
               {"MW-12345", false}, {"kq-c000", false}, {"KQ-C00", false}, {"HTTP-4040", false}, {" KQ-C000", false},
               {"", false},        {std::nullopt, false}};
  for (const auto& c : cases) EXPECT_EQ(isValidDisplayCode(c.code), c.valid) << c.code.value_or("<none>");
}

TEST(ServerClock, RecentWithinThirtyMinutesAndBuckets) {
  std::chrono::system_clock::time_point now{std::chrono::hours(1000)};
  ServerClock clock([&] { return now; });
  EXPECT_EQ(clock.recent(), std::nullopt);
  // The difference is 1,000,999 - 911,000 = 89,999 ms, kept as 89 seconds: the fraction is
  // dropped, not rounded up to 90.
  clock.recordDateHeader(1'000'999, 1'000'000 - 89'000);
  ASSERT_TRUE(clock.recent());
  EXPECT_EQ(clock.recent()->seconds, 89);
  // Exactly 30 minutes still counts as recent; the further minute makes it 31 and the sample is no
  // longer given.
  now += std::chrono::minutes(30);
  EXPECT_TRUE(clock.recent());
  now += std::chrono::minutes(1);
  EXPECT_EQ(clock.recent(), std::nullopt) << "31 minutes old";

  // A bucket includes its lower bound and excludes its upper one: 119 is in 30s_2m, 120 in 2m_10m.
  // Below 30 seconds the sign is ignored.
  struct Case {
    long long skew;
    std::string bucket;
  } cases[] = {{29, "lt_30s"},        {-29, "lt_30s"},        {30, "ahead_30s_2m"},  {119, "ahead_30s_2m"},
               {120, "ahead_2m_10m"}, {599, "ahead_2m_10m"},  {600, "ahead_10m_1h"}, {3599, "ahead_10m_1h"},
               {3600, "ahead_gt_1h"}, {-45, "behind_30s_2m"}, {-7200, "behind_gt_1h"}};
  for (const auto& c : cases) EXPECT_EQ(clockSkewBucket(c.skew), c.bucket) << c.skew;
}

}  // namespace
}  // namespace kq
