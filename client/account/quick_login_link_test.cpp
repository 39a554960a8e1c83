// Quick-login links from outside: recognising and parsing hostile texts, the texts shown from
// them, the panel errors of the flow, the token scope of a token sign-in and the airport checks.
#include "client/account/quick_login_link.h"

#include <gtest/gtest.h>

#include "client/account/qr_token_scope.h"
#include "client/account/quick_login_link_handler.h"
#include "client/account/saved_session_verification.h"
#include "client/foundation/classify/request_ids.h"
#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
// The handler tests use this as both the build's airport and, unless a case changes it, the
// account's current one.
constexpr char kAirport[] = "AIRPORT_0123456789AB";

// A count of zero or below gives an empty text.
std::string repeat(const std::string& part, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += part;
  return out;
}

// Turns the outcome of a run into text a table can hold. Only QuickLoginError is caught, so an
// exception of another type leaves this function and fails the test instead of passing for a
// message.
std::string errorMessage(const std::function<void()>& run) {
  try {
    run();
  } catch (const QuickLoginError& e) {
    return e.message();
  }
  // Differs from each text expected of a refusal, so a run that wrongly succeeds cannot match.
  return "no error";
}

TEST(QuickLoginLink, RecognisesAndParsesOnlyWellFormedLinks) {
  struct Case {
    const char* text;
    bool recognised;
    std::optional<QuickLoginLink> link;  // none: "无效的链接"
  };
  using K = QuickLoginKind;
  // The accepted rows fix the tolerance: letter case of scheme and action is ignored, and one, two
  // or no slashes may follow the colon. Values are percent-decoded and then trimmed, so "%20s1%20"
  // gives "s1". A plus sign stays a plus sign instead of becoming a blank: "t%2Bk" and "t+k" both
  // give "t+k".
  const Case cases[] = {
      {"kindelvar://confirm-desktop?sid=s1&airport=A1&name=Ada%20PC&platform=linux", true,
       QuickLoginLink{K::desktopConfirm, "A1", "", "s1", "Ada PC", "linux"}},
      {"KINDELVAR://Confirm-Desktop?sid=%20s1%20", true, QuickLoginLink{K::desktopConfirm, "", "", "s1", "", ""}},
      {"kindelvar:/confirm-desktop?sid=s1", true, QuickLoginLink{K::desktopConfirm, "", "", "s1", "", ""}},
      {"kindelvar:login?airport=A1&token=t%2Bk&extra=1", true, QuickLoginLink{K::tokenLogin, "A1", "t+k", "", "", ""}},
      {"kindelvar://login?airport=A1&token=t+k", true, QuickLoginLink{K::tokenLogin, "A1", "t+k", "", "", ""}},
      // Recognised, but without what the kind needs.
      {"kindelvar://confirm-desktop?sid=&airport=A1", true, std::nullopt},
      {"kindelvar://confirm-desktop?sid=%20%09", true, std::nullopt},
      {"kindelvar://login?token=t1", true, std::nullopt},
      {"kindelvar://login?airport=A1", true, std::nullopt},
      // Repeated or case-twinned parameters the kind reads: which copy counts would be a guess.
      {"kindelvar://confirm-desktop?sid=s1&sid=s2", true, std::nullopt},
      {"kindelvar://confirm-desktop?sid=s1&SID=s2", true, std::nullopt},
      {"kindelvar://login?airport=A1&token=t1&Token=t2", true, std::nullopt},
      {"kindelvar://confirm-desktop?SID=s1", true, std::nullopt},
      {"kindelvar://confirm-desktop?sid=s1&name=a&NAME=b", true, std::nullopt},
      {"kindelvar://confirm-desktop?sid=s1&Sid2=x&token=t", true,
       QuickLoginLink{K::desktopConfirm, "", "", "s1", "", ""}},
      // Not links of ours.
      {"https://confirm-desktop?sid=s1", false, std::nullopt},
      {"kindelvarx://login?airport=A1&token=t1", false, std::nullopt},
      {"kindelvar://logout?airport=A1&token=t1", false, std::nullopt},
      {"kindelvar://", false, std::nullopt},
      {"", false, std::nullopt},
      {"kindelvar://login?airport=A1&token=t 1", false, std::nullopt},
      {"kindelvar://log\x01in?airport=A1&token=t1", false, std::nullopt},
      {"kindelvar://login\xe2\x80\xae?airport=A1&token=t1", false, std::nullopt},
      {"\xff\xfe", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isQuickLoginLink(std::string(c.text)), c.recognised);
    // No expected link covers two situations, a recognised link that lacks something and a text
    // that is no link at all. Both must end in the same error text.
    if (!c.link) {
      EXPECT_EQ(errorMessage([&] { parseQuickLoginLink(c.text); }), "无效的链接");
      continue;
    }
    const QuickLoginLink link = parseQuickLoginLink(c.text);
    EXPECT_EQ(link.kind, c.link->kind);
    EXPECT_EQ(link.airportId, c.link->airportId);
    EXPECT_EQ(link.token, c.link->token);
    EXPECT_EQ(link.sid, c.link->sid);
    EXPECT_EQ(link.name, c.link->name);
    EXPECT_EQ(link.platform, c.link->platform);
  }
  // An absent text is answered like a foreign one, without an error.
  EXPECT_FALSE(isQuickLoginLink(std::nullopt));
}

TEST(QuickLoginLink, ShownTextsLoseHiddenCharactersAndKeepSixtyFourGraphemes) {
  // One grapheme of four bytes, so a limit counted in bytes would show up in the row of 100
  // copies.
  const std::string grin = "\xf0\x9f\x98\x80";                                        // U+1F600
  // Three emoji held together by two joiners, 18 bytes that count as one grapheme. The joiner is
  // itself invisible, yet it has to survive the removal of hidden characters or the picture would
  // fall apart into three.
  const std::string family = "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";  // ZWJ sequence
  // Direction controls and zero-width characters, which could reorder or disguise what a dialog
  // shows.
  const std::string rlo = "\xe2\x80\xae", lri = "\xe2\x81\xa6", zwsp = "\xe2\x80\x8b", bom = "\xef\xbb\xbf";
  struct Case {
    std::string in, out;
  };
  // A run of hidden, control or blank characters becomes one blank, and blanks at the ends go. The
  // last row fixes the order of steps: 63 letters and " tail" cut to 64 graphemes end in a blank,
  // which still has to be trimmed to give 63. The literals are split before "bell" and "e" because
  // those letters are hexadecimal digits and would otherwise be read as part of the escape.
  const Case cases[] = {
      {"Ada's PC", "Ada's PC"},
      {rlo + "cod.exe" + "\xe2\x80\xac", "cod.exe"},
      {"a" + lri + "b" + zwsp + "c" + bom + "d" + "\xd8\x9c" + "e", "a b c d e"},
      {"line\r\nbreak\tand\x01\x7f" "bell", "line break and bell"},
      {"  many \xe3\x80\x80 blanks  ", "many blanks"},
      {rlo + " " + lri + "\xe2\x80\x8e\xe2\x80\x8f \t", ""},
      {repeat(grin, 100), repeat(grin, 64)},
      {repeat(family, 70), repeat(family, 64)},
      {repeat("e\xcc\x81", 65), repeat("e\xcc\x81", 64)},  // e + combining acute: one grapheme each
      {repeat("x", 64), repeat("x", 64)},
      {repeat("x", 63) + " tail", repeat("x", 63)},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeLinkText(c.in), c.out) << c.in;

  // The platform comes first, then the name, and the separator appears only when both are left
  // after cleaning. A name of nothing but hidden characters therefore counts as no name, and two
  // unusable parts give an empty text.
  QuickLoginLink link;
  link.platform = "linux";
  link.name = rlo + " ";
  EXPECT_EQ(linkDeviceInfo(link), "linux");
  link.name = "Ada" + rlo + "PC";
  EXPECT_EQ(linkDeviceInfo(link), "linux · Ada PC");
  link.platform = zwsp;
  EXPECT_EQ(linkDeviceInfo(link), "Ada PC");
  link.name.clear();
  EXPECT_EQ(linkDeviceInfo(link), "");
}

TEST(QuickLoginLink, PanelErrorsBecomeTheFlowsTextsWithCodeAndTraceId) {
  struct Case {
    int code;
    std::string message;
  };
  // The first three codes have a text of the flow, which replaces the panel's. 4090 stands for a
  // code without one, where the panel's own message is kept.
  const Case cases[] = {{2001, "QR 码已过期，请重新获取"}, {4001, "无效的链接"}, {4003, "服务暂不可用"},
                        {4090, "the panel's own"}};
  for (const Case& c : cases) {
    auto panel = std::make_exception_ptr(EncryptedHttpException({"the panel's own", c.code, true}));
    // The trace id is attached to the exception pointer, and the conversion makes a new exception,
    // so the id has to be carried over explicitly. Each case has its own id to show that the right
    // one arrives.
    attachTraceIdToError(panel, "trace-" + std::to_string(c.code));
    const std::exception_ptr converted = toQuickLoginError(panel);
    try {
      std::rethrow_exception(converted);
    } catch (const QuickLoginError& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.code(), c.code);
    }
    EXPECT_EQ(attachedTraceId(converted), "trace-" + std::to_string(c.code));
  }
  const auto other = std::make_exception_ptr(SocketException("refused"));
  // Exception pointers compare by identity: an error that did not come from the panel must be
  // handed back as the same object, not wrapped or copied.
  EXPECT_EQ(toQuickLoginError(other), other);
}

// Builds a panel answer from the properties that decide whether it may end a session. By default
// it has no reason, no clock skew and no integrity failure.
EncryptedHttpException panelError(int code, bool business, std::optional<std::string> reason = std::nullopt,
                                  bool clockSkew = false, bool integrity = false) {
  EncryptedHttpException::Fields f{"refused", code, business};
  f.reason = std::move(reason);
  f.clockSkew = clockSkew;
  f.integrityFailure = integrity;
  return EncryptedHttpException(std::move(f));
}

TEST(IsSessionEndedError, OnlyTrustedBusinessAnswersEndTheSession) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    // When set, this code is judged in place of the one the error carries.
    std::optional<int> code;
    bool ended;
  };
  // Takes the error by value with its exact type, so one helper serves the panel, account and
  // quick-login exceptions without slicing them.
  const auto p = [](auto e) { return std::make_exception_ptr(e); };
  // An ending code is not enough by itself. The answer must be a business answer, and a clock skew
  // or an integrity failure outweighs the code. 4209 also needs the reason
  // "account_source_changed". A given code replaces only the number: 500 with 2002 given ends the
  // session, 2002 with 1001 given does not, and the error's other properties still count.
  const Case cases[] = {
      {"3003 business", p(panelError(3003, true)), std::nullopt, true},
      {"3003 at HTTP level", p(panelError(3003, false)), std::nullopt, false},
      {"3002 with an integrity failure", p(panelError(3002, true, std::nullopt, false, true)), std::nullopt, false},
      {"4209 source changed with a clock skew", p(panelError(4209, true, "account_source_changed", true)),
       std::nullopt, false},
      {"4209 source changed at HTTP level", p(panelError(4209, false, "account_source_changed")), std::nullopt, false},
      {"4209 without a reason", p(panelError(4209, true)), std::nullopt, false},
      {"code given replaces the error's", p(panelError(500, true)), 2002, true},
      {"code given replaces an ending one", p(panelError(2002, true)), 1001, false},
      {"code given for 4209", p(panelError(1, true, "account_source_changed")), 4209, true},
      {"account 3003 business", p(AuthApiException({"gone", 3003, std::nullopt, true, false})), std::nullopt, true},
      {"account 2002 not business", p(AuthApiException({"gone", 2002, 401, false, false})), std::nullopt, false},
      {"account code given", p(AuthApiException({"gone", 1, std::nullopt, true, false})), 3002, true},
      {"quick login error", p(QuickLoginError("无效的链接", 2002)), std::nullopt, false},
      {"none", nullptr, 2002, false},
  };
  // The last row has a null error, which ends nothing even though the given code 2002 would.
  for (const Case& c : cases) EXPECT_EQ(isSessionEndedError(c.error, c.code), c.ended) << c.name;
}

TEST(RunWithQrTokenScope, BindsTheTokenForTheBodyOnly) {
  // Kept beyond the run so that the scope's state can be examined after the body has finished.
  std::shared_ptr<RequestScope> seen;
  std::optional<std::string> during;
  // The body is a named object because a coroutine lambda keeps its captures in the lambda, not in
  // the coroutine frame. A temporary could be gone when the task resumes.
  std::function<QCoro::Task<int>(std::shared_ptr<RequestScope>)> body =
      [&](std::shared_ptr<RequestScope> scope) -> QCoro::Task<int> {
    seen = scope;
    during = currentQrToken();
    co_return 7;
  };
  EXPECT_EQ(test::waitFor(runWithQrTokenScope<int>("tok-1", body)), 7);
  EXPECT_EQ(during, "tok-1");
  ASSERT_TRUE(seen);
  // Whoever still holds the scope after the run sees it closed.
  EXPECT_TRUE(seen->closed());
  EXPECT_EQ(zoneOperationLabel(seen), std::nullopt);
  EXPECT_EQ(currentQrToken(), std::nullopt);

  // No token, no scope; a failing body closes its scope as well.
  EXPECT_EQ(test::waitFor(runWithQrTokenScope<int>("", body)), 7);
  // Both variables held values from the first run, so finding them empty proves that the body ran
  // again, this time without scope or token.
  EXPECT_FALSE(seen);
  EXPECT_EQ(during, std::nullopt);
  // The unreachable co_return makes this lambda a coroutine. Without it the exception would be
  // thrown by the call itself instead of coming out of the awaited task.
  std::function<QCoro::Task<int>(std::shared_ptr<RequestScope>)> failing =
      [&](std::shared_ptr<RequestScope> scope) -> QCoro::Task<int> {
    seen = scope;
    throw SocketException("refused");
    co_return 0;
  };
  EXPECT_THROW(test::waitFor(runWithQrTokenScope<int>("tok-2", failing)), SocketException);
  EXPECT_TRUE(seen->closed());
  EXPECT_EQ(currentQrToken(), std::nullopt);
}

// The handler over a scripted account: what reached it and with which token scope.
struct ScriptedAccount {
  std::string airport = kAirport;
  std::vector<std::string> calls;
  std::exception_ptr failure;
  Json user = Json{{"email", "ada@example.test"}};

  // The callbacks hold a pointer to this account, so it must outlive the handler and stay in
  // place. They read the fields at each call, which lets a test change `failure` or `user` after
  // the handler is built.
  QuickLoginLinkHandler handler() {
    QuickLoginLinkHandlerParts parts;
    parts.loginWithQrToken = [this](std::string token, std::string airportId) -> QCoro::Task<Json> {
      // Recorded before the failure is thrown, so a refused call is listed too. "-" stands for no
      // token in scope.
      calls.push_back("login " + token + " " + airportId + " scope=" + currentQrToken().value_or("-"));
      if (failure) std::rethrow_exception(failure);
      Json answer = user;
      co_return answer;
    };
    parts.confirmDesktopLogin = [this](std::string sid, std::string airportId) -> QCoro::Task<void> {
      calls.push_back("confirm " + sid + " " + airportId);
      if (failure) std::rethrow_exception(failure);
      co_return;
    };
    parts.currentAirportId = [this] { return airport; };
    // The blanks around the id make the handler trim it before comparing; an exact comparison
    // would refuse the valid link.
    parts.buildAirportId = std::string(" ") + kAirport + " ";
    // Fails each time after noting the call, so a successful sign-in in these tests also shows
    // that a failed refresh does not spoil it.
    parts.refreshAirport = [this]() -> QCoro::Task<void> {
      calls.push_back("refresh");
      throw SocketException("offline");
      co_return;
    };
    return QuickLoginLinkHandler(std::move(parts));
  }
};

TEST(QuickLoginLinkHandler, TokenSignInChecksTheAirportsAndRunsInTheTokenScope) {
  const std::string ok = std::string("kindelvar://login?airport=") + kAirport + "&token=tok-9";
  struct Case {
    const char* name;
    std::string text, current;
    std::string outcome;  // the e-mail, or the error's text
  };
  // The link's airport is held against the build's and against the current one, with a separate
  // text for each mismatch. The confirm link is well formed but of the wrong kind for this entry
  // point.
  const Case cases[] = {
      {"signed in", ok, kAirport, "ada@example.test"},
      {"another build's airport", "kindelvar://login?airport=AIRPORT_FFFFFFFFFFFF&token=t", kAirport,
       "二维码不属于当前机场版本，请使用对应机场客户端"},
      {"another current airport", ok, "AIRPORT_000000000001", "当前客户端不支持跨机场登录，请使用对应机场客户端"},
      {"a confirm link", "kindelvar://confirm-desktop?sid=s1", kAirport, "无效的链接"},
  };
  for (const Case& c : cases) {
    ScriptedAccount account;
    account.airport = c.current;
    QuickLoginLinkHandler handler = account.handler();
    std::string outcome;
    try {
      outcome = test::waitFor(handler.loginWithLink(c.text));
    } catch (const QuickLoginError& e) {
      outcome = e.message();
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
    if (std::string(c.name) == "signed in") {
      // The sign-in comes before the refresh, and the token is already bound when the sign-in
      // callback runs.
      EXPECT_EQ(account.calls, (std::vector<std::string>{"login tok-9 " + std::string(kAirport) + " scope=tok-9",
                                                          "refresh"}));
    } else {
      // A refusal has to come before the account is reached, so that no token is spent on the
      // wrong airport.
      EXPECT_TRUE(account.calls.empty()) << c.name;
    }
  }

  ScriptedAccount expired;
  expired.failure = std::make_exception_ptr(EncryptedHttpException({"token used", 2001, true}));
  QuickLoginLinkHandler handler = expired.handler();
  EXPECT_EQ(errorMessage([&] { test::waitFor(handler.loginWithLink(ok)); }), "QR 码已过期，请重新获取");
  // The failed sign-in must not leave its token bound for later requests.
  EXPECT_EQ(currentQrToken(), std::nullopt);
  expired.failure = std::make_exception_ptr(SocketException("refused"));
  // A connection failure keeps its type, unlike the panel refusal above, which becomes a
  // quick-login error.
  EXPECT_THROW(test::waitFor(handler.loginWithLink(ok)), SocketException);
  expired.user = Json::object();
  expired.failure = nullptr;
  // An answer without an e-mail still counts as a sign-in and yields an empty text.
  EXPECT_EQ(test::waitFor(handler.loginWithLink(ok)), "");
}

TEST(QuickLoginLinkHandler, DesktopConfirmationHoldsToTheAirportOfItsDialog) {
  struct Case {
    const char* name;
    // `current` is what the account reports when the confirmation runs, `atStart` the airport
    // noted when the dialog opened.
    std::string text, current, atStart;
    std::string outcome;  // "confirm <sid> <airport>" or the error's text
  };
  const std::string a = kAirport, b = "AIRPORT_000000000001";
  // A link without an airport takes the current one. Both ids are trimmed first: " " + a at the
  // start equals a, while a current airport of one blank counts as not configured. An empty id at
  // the start is treated as a switch, not as a missing check.
  const Case cases[] = {
      {"same airport", "kindelvar://confirm-desktop?sid=s1&airport=" + a, a, a, "confirm s1 " + a},
      {"no airport in the link", "kindelvar://confirm-desktop?sid=s1", a, " " + a, "confirm s1 " + a},
      {"no current airport", "kindelvar://confirm-desktop?sid=s1", " ", a, "当前机场未配置，无法确认桌面端登录"},
      {"switched during the dialog", "kindelvar://confirm-desktop?sid=s1", b, a, "确认期间机场已切换，请重新扫描二维码"},
      {"no airport at the start", "kindelvar://confirm-desktop?sid=s1", a, "", "确认期间机场已切换，请重新扫描二维码"},
      {"the link's airport differs", "kindelvar://confirm-desktop?sid=s1&airport=" + b, a, a,
       "当前登录机场与二维码不匹配"},
      {"a token link", "kindelvar://login?airport=" + a + "&token=t", a, a, "无效的链接"},
  };
  for (const Case& c : cases) {
    ScriptedAccount account;
    account.airport = c.current;
    QuickLoginLinkHandler handler = account.handler();
    std::string outcome;
    try {
      test::waitFor(handler.confirmDesktop(c.text, c.atStart));
      // "nothing" matches no expected outcome, so a run that neither confirmed nor threw fails its
      // case. Taking the last call also shows that no refresh follows a confirmation.
      outcome = account.calls.empty() ? "nothing" : account.calls.back();
    } catch (const QuickLoginError& e) {
      outcome = e.message();
      EXPECT_TRUE(account.calls.empty()) << c.name;
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
  ScriptedAccount refused;
  refused.failure = std::make_exception_ptr(EncryptedHttpException({"sid unknown", 4001, true}));
  QuickLoginLinkHandler handler = refused.handler();
  // The link itself is valid here; the text comes from the panel's code 4001, which reads the same
  // as a malformed link.
  EXPECT_EQ(errorMessage([&] { test::waitFor(handler.confirmDesktop("kindelvar://confirm-desktop?sid=s1", a)); }),
            "无效的链接");
}

}  // namespace
}  // namespace kq
