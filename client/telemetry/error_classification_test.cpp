/*
 * Checks how failures map to display codes and network kinds, how the attempt trace builds on that
 * mapping, which JSON bodies yield a code, and how a list provider may be missing or throw. The
 * first and third tests are tables: a new case is a new row, and the row's name or body is printed
 * when it fails.
 */
#include "client/telemetry/error_classification.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/exceptions.h"

namespace kq {
namespace {

using std::make_exception_ptr;
using F = RequestFailureFact;

// Wraps the text in a plain runtime_error, so that the message is the only thing a classification
// can go by.
std::exception_ptr text(std::string t) { return make_exception_ptr(std::runtime_error(std::move(t))); }

// The same text can end differently by exception type: "odd" in a SocketException gets KQ-C900
// without a kind, while "odd" in a runtime_error is not classified.
TEST(ClassifyErrorCode, NetworkKinds) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
    std::optional<F> kind;
    std::optional<std::string> code;  // none: not classified
  } cases[] = {
      {"dns", make_exception_ptr(SocketException("Failed host lookup: 'x'")), F::dns, "KQ-C902"},
      {"refused", make_exception_ptr(SocketException("Connection refused")), F::connectFailed, "KQ-C904"},
      {"reset", text("Connection reset by peer"), F::connectionLost, "KQ-C905"},
      {"offline", text("Network is unreachable"), F::offline, "KQ-C903"},
      {"tls", make_exception_ptr(CertificateException("bad certificate")), F::tls, "KQ-C907"},
      {"timeout", make_exception_ptr(TimeoutException(std::chrono::milliseconds(5))), F::timeout, "KQ-C901"},
      {"other socket failure", make_exception_ptr(SocketException("odd")), std::nullopt, "KQ-C900"},
      {"panel business code", make_exception_ptr(EncryptedHttpException({.message = "m", .code = 2002, .httpStatus = 200})),
       std::nullopt, "MW-2002"},
      {"plain error", text("odd"), std::nullopt, std::nullopt},
      {"no failure", nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto classified = classifyErrorCode(c.failure);
    // This has to stop the test on a mismatch, because the lines below dereference both the result
    // and the expected code.
    ASSERT_EQ(classified.has_value(), c.code.has_value()) << c.name;
    if (!classified) continue;
    EXPECT_EQ(classified->displayCode, *c.code) << c.name;
    EXPECT_EQ(classified->networkKind, c.kind) << c.name;
  }
}

TEST(ApiAttemptTrace, NeverContactedFailuresDoNotReachAServer) {
  ApiAttemptTrace trace;
  ApiAttemptTrace::noteError(trace, make_exception_ptr(SocketException("Failed host lookup: 'x'")));
  ApiAttemptTrace::noteError(trace, make_exception_ptr(SocketException("Connection refused")));
  EXPECT_EQ(trace.failedAttempts(), 2);
  EXPECT_FALSE(trace.reachedServer());
  // A timeout is neither a DNS failure nor a refused connection, so this third failure turns the
  // flag on although the first two left it off.
  ApiAttemptTrace::noteError(trace, make_exception_ptr(TimeoutException(std::chrono::milliseconds(5))));
  EXPECT_TRUE(trace.reachedServer());
  EXPECT_EQ(trace.lastFailure()->networkKind, F::timeout);
}

TEST(ExtractBodyCode, OnlyAnIntegerCodeOfAMapCounts) {
  struct Case {
    const char* body;
    std::optional<std::int64_t> code;
  };
  // The last two rows sit on either side of the signed range: 9223372036854775807 is the largest
  // value accepted, and 18446744073709551615 parses as unsigned and is refused instead of wrapping
  // to -1. The string "12" is not converted, and 1.5 is not rounded.
  for (const Case& c : {Case{"", std::nullopt}, Case{R"({"code":4213})", 4213}, Case{R"({"code":"12"})", std::nullopt},
                        Case{R"({"code":1.5})", std::nullopt}, Case{"[1]", std::nullopt}, Case{"{not json", std::nullopt},
                        Case{R"({"msg":"x"})", std::nullopt}, Case{R"({"code":-7})", -7},
                        Case{R"({"code":9223372036854775807})", INT64_MAX},
                        Case{R"({"code":18446744073709551615})", std::nullopt}})
    EXPECT_EQ(extractBodyCode(c.body), c.code) << c.body;
}

TEST(SafeListFromProvider, AMissingOrFailingProviderGivesAnEmptyList) {
  using List = std::vector<std::string>;
  // The empty braces make a std::function without a target, which is checked before the call.
  EXPECT_TRUE(safeListFromProvider<List>({}).empty());
  EXPECT_TRUE(safeListFromProvider<List>([]() -> List { throw std::runtime_error("gone"); }).empty());
  EXPECT_EQ(safeListFromProvider<List>([] { return List{"a"}; }), List{"a"});
}

}  // namespace
}  // namespace kq
