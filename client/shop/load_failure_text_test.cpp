/*
 * Checks which sentence an error ends up as, for the general variant and for the order history.
 * Errors are built as exception pointers, some typed and some plain `Exception` objects that carry
 * words alone, so both the type rules and the phrase rules are reached. Expected texts come from
 * the same English localization, which keeps the tests independent of the wording.
 */
#include "client/shop/load_failure_text.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/l10n/app_localizations.h"

namespace kq {
namespace {

const AppLocalizations& en() { return AppLocalizations::of(AppLocale::parse("en")); }

// The pointer holds an object of the deduced type E, so passing the concrete class is what lets
// the type rules catch it.
template <typename E>
std::exception_ptr error(E e) {
  return std::make_exception_ptr(std::move(e));
}

// The plain `Exception` cases reach the phrases. "HTTP 502 bad gateway" matches the "http 5"
// prefix, while "HTTP 404" matches nothing and, with no fallback given, reads as a timeout, just
// like "weird".
TEST(LoadFailureTextTest, TypeFirstThenPhrases) {
  const std::string timedOut(en().requestTimedOut()), network(en().networkError()), failed(en().requestFailed());
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"our timeout", error(TimeoutException(std::chrono::seconds(8))), timedOut},
      {"socket", error(SocketException("refused")), network},
      {"format", error(FormatException("bad")), failed},
      {"http 503", error(EncryptedHttpException({.message = "busy", .code = 503, .httpStatus = 503})), failed},
      {"http 404 text", error(Exception("HTTP 404")), timedOut},
      {"http 5 text", error(Exception("HTTP 502 bad gateway")), failed},
      {"connection timed out", error(Exception("Connection timed out")), timedOut},
      {"DNS", error(Exception("DNS failure")), network},
      {"unexpected character", error(Exception("Unexpected character at 3")), failed},
      {"anything", error(Exception("weird")), timedOut},
      // A panel error that mentions a timeout in its words is still read by its words.
      {"panel words", error(EncryptedHttpException({.message = "upstream timeout", .code = 400, .httpStatus = 400})),
       timedOut},
  };
  for (const auto& c : cases) EXPECT_EQ(describeLoadFailure(c.error, en()), c.text) << c.name;
  // The same unknown error with a fallback: the caller's text replaces the default timeout.
  EXPECT_EQ(describeLoadFailure(error(Exception("weird")), en(), failed), failed);
}

// Covers the three ways to recognise an expired session: the code of a typed error, the digits in
// plain text, and the panel's Chinese words.
TEST(LoadFailureTextTest, TheOrderHistoryNamesAnExpiredSessionByItsCodeFirst) {
  const std::string expired(en().sessionExpiredRelogin());
  // The message "x" matches no phrase, so the result can come only from the code.
  EXPECT_EQ(describeOrderLoadFailure(error(AuthApiException({.message = "x", .code = 2002})), en()), expired);
  EXPECT_EQ(describeOrderLoadFailure(error(EncryptedHttpException({.message = "x", .code = 3003})), en()), expired);
  // Holds both a timeout phrase and the digits; the digits win.
  EXPECT_EQ(describeOrderLoadFailure(error(Exception("timed out 2002")), en()), expired);
  EXPECT_EQ(describeOrderLoadFailure(error(Exception("登录已过期")), en()), expired);
  // A timeout of ours whose text happens to hold the digits is a timeout.
  EXPECT_EQ(describeOrderLoadFailure(error(TimeoutException(std::chrono::milliseconds(2002))), en()),
            std::string(en().requestTimedOut()));
  // Outside expired sessions the typed result is the same as in the general variant.
  EXPECT_EQ(describeOrderLoadFailure(error(SocketException("x")), en()), std::string(en().networkError()));
}

}  // namespace
}  // namespace kq
