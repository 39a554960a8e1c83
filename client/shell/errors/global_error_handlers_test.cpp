#include "client/shell/errors/global_error_handlers.h"

#include <gtest/gtest.h>

#include <regex>

#include "client/foundation/async/detached.h"
#include "client/foundation/errors/network_exceptions.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/diag_breadcrumbs.h"
#include "client/telemetry/testing/recording_crash_report.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

template <typename E>
std::exception_ptr errorOf(E e) {
  return std::make_exception_ptr(std::move(e));
}

TEST(TransientNetworkError, Table) {
  const std::pair<std::exception_ptr, bool> cases[] = {
      {errorOf(SocketException("whatever", OsError{10061, "x"})), true},
      {errorOf(SocketException("whatever", OsError{111, "x"})), true},
      {errorOf(SocketException("whatever", OsError{10060, "x"})), false},
      {errorOf(SocketException("Network is unreachable")), true},
      {errorOf(RequestCancelledException()), true},
      {errorOf(EncryptedHttpException(2001, "x")), true},
      {errorOf(EncryptedHttpException(500, "响应签名验证失败")), false},
      {errorOf(RhttpNetworkException("a:443", "CONNECT", SocketException("Connection refused"), false)), true},
      {errorOf(RhttpNetworkException("a:443", "CONNECT", SocketException("odd", OsError{5, "EIO"}), false)), false},
      {errorOf(ArgumentError("close code must be 1000 or in the range 3000-4999")), true},
      {errorOf(ArgumentError("bad")), false},
      {errorOf(StateError("connection refused")), false},
      {std::make_exception_ptr(42), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(isTransientNetworkError(cases[i].first), cases[i].second) << i;
}

TEST(CutWithEllipsis, CountsUtf16AndKeepsPairsWhole) {
  EXPECT_EQ(cutWithEllipsis(std::string(130, 'a'), 120), std::string(120, 'a') + "…");
  EXPECT_EQ(cutWithEllipsis("short", 120), "short");
  std::string withEmoji = std::string(119, 'a') + "😀tail";
  EXPECT_EQ(cutWithEllipsis(withEmoji, 120), std::string(119, 'a') + "…");
}

TEST(GlobalErrorHandlers, TransientOnlyBreadcrumbsOthersReportUnlessSwitchedOff) {
  test::RecordingCrashReport crashes;
  bool reportsOn = true;
  installErrorHandlers({[&] { return reportsOn; }, [&]() -> CrashReport& { return crashes; }});
  zoneErrorHandler(errorOf(SocketException("refused", OsError{111, "x"})));
  test::drainEvents();
  EXPECT_TRUE(crashes.kinds().empty());
  EXPECT_EQ(DiagBreadcrumbs::instance().entries().back().category, "network");

  zoneErrorHandler(errorOf(StateError("boom")));
  EXPECT_TRUE(platformErrorHandler(errorOf(StateError("boom"))));
  test::drainEvents();
  EXPECT_EQ(crashes.kinds(), (std::vector<std::string>{"zone_error", "platform_error"}));

  reportsOn = false;
  frameworkErrorHandler(errorOf(StateError("paint")));
  test::drainEvents();
  EXPECT_EQ(crashes.kinds().size(), 2u);
  EXPECT_EQ(DiagBreadcrumbs::instance().entries().back().message, "PlomtarError: StateError: paint");
}

TEST(GlobalErrorHandlers, DetachedCoroutineErrorsReachTheGuard) {
  test::RecordingCrashReport crashes;
  installErrorHandlers({{}, [&]() -> CrashReport& { return crashes; }});
  spawnDetached([]() -> QCoro::Task<void> {
    throw StateError("escaped");
    co_return;
  }());
  test::drainEvents();
  EXPECT_EQ(crashes.kinds(), std::vector<std::string>{"zone_error"});
}

TEST(SecureStorageEventId, StableAndShapedLikeAUuid) {
  auto a = secureStorageEventId("L1", "e1", "salt_mismatch");
  EXPECT_EQ(a, secureStorageEventId("L1", "e1", "salt_mismatch"));
  EXPECT_NE(a, secureStorageEventId("L1", "e2", "salt_mismatch"));
  EXPECT_TRUE(std::regex_match(a, std::regex("event-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << a;
}

}  // namespace
}  // namespace kq
