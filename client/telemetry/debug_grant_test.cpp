/*
 * Checks token shapes, the parsing of panel answers, the remaining session time and the code
 * length against literal inputs. Times are built from one fixed instant, so the results do not
 * depend on when the tests run. Grants come from parseTwoFactorGrant rather than being filled by
 * hand, which also covers the way from JSON to token and ttl.
 */
#include "client/telemetry/debug_grant.h"

#include <limits>

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

// Dividing by 1s turns the time since the epoch into a plain count, so 10min gives
// "1700000600.ab12.CD34".
std::string tokenExpiringIn(std::chrono::seconds in) {
  return std::to_string((kNow + in).time_since_epoch() / 1s) + ".ab12.CD34";
}

TEST(DebugToken, OnlyTheFixedShapeWithAReadableExpiryCounts) {
  const std::pair<std::string, bool> shapes[] = {
      {"1700000600.ab12.CD34", true}, {" 1700000600.a.b ", true}, {"1700000600.ab12", false},
      {"x700000600.ab.cd", false},    {"1700000600.xy.cd", false}, {"1700000600..cd", false},
      {"1700000600.ab.cd.ef", false}, {"", false},
  };
  for (const auto& [token, valid] : shapes) EXPECT_EQ(isDebugToken(token), valid) << token;
  EXPECT_EQ(debugTokenExpiry("1700000600.ab.cd"), kNow + 600s);
  // These have the right shape but no usable expiry: zero, a number too long for 64 bits, and two
  // that parse but lie past the 9223372036 seconds a clock in nanoseconds can hold.
  for (const char* unreadable : {"0.ab.cd", "99999999999999999999999.ab.cd", "253402300800.ab.cd", "17000006000.ab.cd"})
    EXPECT_FALSE(debugTokenExpiry(unreadable)) << unreadable;
}

TEST(TwoFactorGrant, UsableOnlyWhenValidWithAWellFormedTokenAndATimeToLive) {
  struct Row {
    json answer;
    bool usable;
  };
  const std::string token = tokenExpiringIn(10min);
  const Row rows[] = {
      {{{"valid", true}, {"debug_token", token}, {"expires_in", 3600}}, true},
      {{{"valid", true}, {"debug_token", token}, {"expires_in", "3600"}}, true},
      {{{"valid", "true"}, {"debug_token", token}, {"expires_in", 3600}}, false},
      {{{"valid", true}, {"debug_token", token}, {"expires_in", 0}}, false},
      {{{"valid", true}, {"debug_token", token}, {"expires_in", "soon"}}, false},
      {{{"valid", true}, {"debug_token", "not-a-token"}, {"expires_in", 60}}, false},
      {{{"valid", true}, {"debug_token", 5}, {"expires_in", 60}}, false},
      {json::array(), false},
  };
  for (const auto& r : rows) EXPECT_EQ(parseTwoFactorGrant(r.answer).usable(), r.usable) << r.answer.dump();
}

TEST(TwoFactorGrant, TheSessionLastsTheShorterOfTheTokenAndTheTimeToLive) {
  const auto longTtl = parseTwoFactorGrant({{"valid", true}, {"debug_token", tokenExpiringIn(10min)}, {"expires_in", 3600}});
  EXPECT_EQ(longTtl.remaining(kNow), 10min);
  const auto shortTtl = parseTwoFactorGrant({{"valid", true}, {"debug_token", tokenExpiringIn(10min)}, {"expires_in", 90}});
  EXPECT_EQ(shortTtl.remaining(kNow), 90s);
  // The largest 64-bit ttl would overflow if turned into milliseconds; comparing in seconds lets
  // the token's 10 minutes win.
  const auto huge = parseTwoFactorGrant(
      {{"valid", true}, {"debug_token", tokenExpiringIn(10min)}, {"expires_in", std::numeric_limits<std::int64_t>::max()}});
  EXPECT_EQ(huge.remaining(kNow), 10min);
  // Usable and expired at once: usable() ignores the clock, and remaining() refuses an expiry one
  // second before kNow.
  const auto expired = parseTwoFactorGrant({{"valid", true}, {"debug_token", tokenExpiringIn(-1s)}, {"expires_in", 60}});
  EXPECT_TRUE(expired.usable());
  EXPECT_FALSE(expired.remaining(kNow));
}

TEST(TwoFactorCode, SixCharactersAfterTrimming) {
  EXPECT_EQ(checkedTwoFactorCode(" 123456 "), "123456");
  for (const char* bad : {"12345", "1234567", "", "      "})
    EXPECT_THROW(checkedTwoFactorCode(bad), ArgumentError) << bad;
}

}  // namespace
}  // namespace kq
