/*
 * Runs the NodeRefresh methods over tables of errors made on the spot. The first table covers
 * panel and account exceptions, a plain runtime_error and a null pointer, and ties dispatchError
 * to isSessionRejection by deriving both expectations from one column. The second checks the exact
 * message in two languages, or none.
 */
#include "client/nodes/node_refresh.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/l10n/app_localizations.h"

namespace kq {
namespace {

// The defaults describe a business answer that passed its integrity check; cases change one of
// them to show that the code alone is not enough.
std::exception_ptr panel(int code, std::optional<std::string> reason = std::nullopt, bool business = true,
                         bool integrityFailure = false) {
  EncryptedHttpException::Fields f;
  f.message = "rejected";
  f.code = code;
  f.isBusinessError = business;
  f.reason = std::move(reason);
  f.integrityFailure = integrityFailure;
  return std::make_exception_ptr(EncryptedHttpException(std::move(f)));
}

TEST(NodeRefreshTest, SessionRejectionsGoToReverificationOrStraightToSignOut) {
  enum class To { nothing, reverify, logout };
  struct Case {
    const char* name;
    std::exception_ptr error;
    To to;
  };
  // Code 2002 asks for verification again unless the reason is device_removed, which turns it into
  // a sign-out. With 4209 the reason decides whether it is a rejection at all, and a failed
  // integrity check makes even 2002 count for nothing.
  const Case cases[] = {
      {"2002", panel(2002), To::reverify},
      {"2002 device removed", panel(2002, "device_removed"), To::logout},
      {"3002", panel(3002), To::logout},
      {"3003", panel(3003), To::logout},
      {"4209 account source changed", panel(4209, "account_source_changed"), To::logout},
      {"4209 for another reason", panel(4209, "other"), To::nothing},
      {"2002 that is no business answer", panel(2002, std::nullopt, false), To::nothing},
      {"2002 that failed its integrity check", panel(2002, std::nullopt, true, true), To::nothing},
      {"account 2002", std::make_exception_ptr(AuthApiException({"rejected", 2002, std::nullopt, true})), To::reverify},
      {"account 3003", std::make_exception_ptr(AuthApiException({"rejected", 3003, std::nullopt, true})), To::logout},
      {"account 2002 untrusted", std::make_exception_ptr(AuthApiException({"rejected", 2002, std::nullopt, true, true})),
       To::nothing},
      {"network failure", std::make_exception_ptr(std::runtime_error("timed out")), To::nothing},
      {"none", nullptr, To::nothing},
  };
  for (const auto& c : cases) {
    To reached = To::nothing;
    // Counted apart from reached, which would keep just the last callback if both ran.
    int calls = 0;
    NodeRefresh::dispatchError([&] { reached = To::reverify, ++calls; }, [&] { reached = To::logout, ++calls; }, c.error);
    EXPECT_EQ(reached, c.to) << c.name;
    EXPECT_LE(calls, 1) << c.name;
    // An error is a session rejection exactly when one of the callbacks is due.
    EXPECT_EQ(NodeRefresh::isSessionRejection(c.error), c.to != To::nothing) << c.name;
  }
}

TEST(NodeRefreshTest, EngineFailuresGetTheirOwnTextsInTheUiLanguage) {
  const AppLocalizationsEn en;
  const AppLocalizationsZh zh;
  struct Case {
    const char* error;
    std::optional<std::string> english, chinese;
  };
  // The kind is recognised from the text of a plain runtime_error; the timeout belongs to neither
  // engine kind, so no message is given.
  const Case cases[] = {
      {"provider_v3_response_validator_unavailable; core_signature_unverifiable",
       "A system security policy or security software blocked the client's component check, so the connection engine "
       "was not loaded. Ask your device administrator to allow this client, or use another device.",
       "系统安全策略或安全软件阻止了客户端组件的安全校验，连接引擎未能加载。请联系设备管理员放行本客户端，或换一台设备使用。"},
      {"Failed to load Mird core library",
       "The bundled connection engine could not start. Reinstall or update the full client; if this continues, contact "
       "support.",
       "客户端内置连接引擎无法启动。请重新安装或更新完整版客户端；若仍出现，请联系客服。"},
      {"subscription download timed out", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto error = std::make_exception_ptr(std::runtime_error(c.error));
    EXPECT_EQ(NodeRefresh::engineFailureText(error, en), c.english) << c.error;
    EXPECT_EQ(NodeRefresh::engineFailureText(error, zh), c.chinese) << c.error;
  }
}

}  // namespace
}  // namespace kq
