// The gate's quick-login links over a scripted account and scripted dialogs: one dialog for a
// link delivered twice, the busy notice, the kinds' sign-in states and the pending link.
#include <gtest/gtest.h>

#include "client/account/auth_gate.h"
#include "client/account/quick_login_link_handler.h"
#include "client/account/session/session_data_cache.h"
#include "client/account/session/user_api.h"
#include "client/connection/connect_fences.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
constexpr char kLinkAirport[] = "AIRPORT_0123456789AB";
const std::string kTokenLink = std::string("kindelvar://login?airport=") + kLinkAirport + "&token=tok-1";
const std::string kConfirmLink = std::string("kindelvar://confirm-desktop?sid=s1&airport=") + kLinkAirport +
                                 "&name=%E2%80%AEAda&platform=linux";

// Answers every request with a default UserInfo and never fails, so no test here sees a refusal
// from the account side.
class AcceptingUsers : public UserApi {
 public:
  QCoro::Task<UserInfo> getUserInfo() override { co_return UserInfo{}; }
};

class AuthGateLinksTest : public ::testing::Test {
 protected:
  // Completed up front so the check does not wait. A test that wants it to wait must replace the
  // completer before start(), which takes the future.
  AuthGateLinksTest() { prerequisites.complete(); }

  // Wires the gate to the fixture. token, initial and confirmFailure are read when the lambdas
  // run, so a test may change them after this call.
  void start() {
    AuthGateParts p{clock, cache, users, fences, prerequisites.future()};
    p.securityInitialize = []() -> QCoro::Task<SecurityOutcome> { co_return SecurityOutcome{true, std::nullopt}; };
    p.httpReady = []() -> QCoro::Task<void> { co_return; };
    p.sessionToken = [this]() -> QCoro::Task<std::optional<std::string>> {
      std::optional<std::string> saved = token;
      co_return saved;
    };
    p.readLastValidated = [] { return std::optional<std::int64_t>(); };
    p.writeLastValidated = [](std::int64_t) {};
    p.airportId = [] { return std::string(kLinkAirport); };
    p.claims = &claims;
    gate = std::make_unique<AuthGate>(std::move(p));

    AuthGate::LinkParts links;
    links.makeHandler = [this] {
      QuickLoginLinkHandlerParts h;
      h.loginWithQrToken = [this](std::string t, std::string) -> QCoro::Task<Json> {
        // Records each request in order with its token or sid, so a test can show that a notice or
        // a declined dialog sent nothing.
        calls.push_back("login " + t);
        co_return Json{{"email", "ada@example.test"}};
      };
      h.confirmDesktopLogin = [this](std::string sid, std::string) -> QCoro::Task<void> {
        calls.push_back("confirm " + sid);
        // A set confirmFailure is thrown after the call is recorded, so a refused confirmation
        // still appears in calls.
        if (confirmFailure) std::rethrow_exception(confirmFailure);
        co_return;
      };
      h.currentAirportId = [] { return std::string(kLinkAirport); };
      h.buildAirportId = kLinkAirport;
      return std::make_shared<QuickLoginLinkHandler>(std::move(h));
    };
    links.confirmTokenLogin = [this]() -> QCoro::Task<bool> { return dialog("token"); };
    links.confirmDesktop = [this](bool external, std::string info) -> QCoro::Task<bool> {
      return dialog(std::string(external ? "desktop external " : "desktop ") + info);
    };
    links.initialLink = [this]() -> QCoro::Task<std::optional<std::string>> {
      std::optional<std::string> link = initial;
      co_return link;
    };
    links.linkStream = [this](std::function<void(const std::string&)> listener) {
      stream = std::move(listener);
      // Releasing the subscription empties stream, which is how a test sees that the gate stopped
      // listening.
      return Subscription([this] { stream = nullptr; });
    };
    links.showInfo = [this](const std::string& t) { notices.push_back("info " + t); };
    links.showSuccess = [this](const std::string& t) { notices.push_back("success " + t); };
    links.showError = [this](const std::string& t) { notices.push_back("error " + t); };
    gate->setLinkParts(std::move(links));
  }

  // A dialog that stays open until answer().
  QCoro::Task<bool> dialog(std::string what) {
    dialogs.push_back(std::move(what));
    answers.emplace_back();
    // The future is taken before the wait, so no reference into answers is held while another
    // dialog may make the vector grow.
    SharedTask<bool> open = answers.back().future();
    co_return co_await open;
  }
  // Gives every open dialog the same reply, skips those already answered, and drains events so the
  // gate has moved on before the test looks.
  void answer(bool yes) {
    for (Completer<bool>& c : answers)
      if (!c.isCompleted()) c.complete(yes);
    test::drainEvents();
  }

  // Open dialogs are declined while the gate still exists, so its suspended link handling can
  // finish before the gate is destroyed.
  void TearDown() override {
    answer(false);
    gate.reset();
    test::drainEvents();
  }

  void deliver(const std::string& text) {
    gate->onQuickLoginLink(text);
    test::drainEvents();
  }

  test::FakeClock clock;
  SessionDataCache cache{clock};
  AcceptingUsers users;
  ConnectFences fences;
  AutoConnectClaims claims;
  Completer<void> prerequisites;
  std::optional<std::string> token;
  std::optional<std::string> initial;
  std::exception_ptr confirmFailure;
  std::function<void(const std::string&)> stream;  // the deep-link stream's listener
  std::vector<Completer<bool>> answers;
  std::vector<std::string> dialogs, calls, notices;
  // Declared last, so it is destroyed before the clock, cache and other members it was given.
  std::unique_ptr<AuthGate> gate;
};

// The first copy holds handlingLink_ while its dialog is open, so the second gets the busy notice.
// After the login, lastHandledLink_ drops the third without a word.
TEST_F(AuthGateLinksTest, ALinkDeliveredTwiceIsActedOnOnce) {
  initial = kTokenLink;
  start();
  gate->initState();
  test::drainEvents();
  ASSERT_EQ(dialogs, std::vector<std::string>{"token"});
  ASSERT_TRUE(stream);
  stream(kTokenLink);  // the same link again, from the stream, while its dialog is open
  test::drainEvents();
  EXPECT_EQ(notices, std::vector<std::string>{"info 已有登录确认正在处理中，请先处理当前弹窗"});
  answer(true);
  EXPECT_EQ(calls, std::vector<std::string>{"login tok-1"});
  EXPECT_TRUE(gate->authenticated());
  EXPECT_EQ(notices.back(), "success 登录成功：ada@example.test");
  notices.clear();
  deliver(kTokenLink);  // handled already: nothing, not even a notice
  EXPECT_EQ(dialogs.size(), 1u);
  EXPECT_TRUE(notices.empty());
  gate->dispose();
  EXPECT_FALSE(stream) << "the gate stops listening when it leaves";
}

TEST_F(AuthGateLinksTest, EachKindNeedsItsSignInStateAndAnAgreement) {
  start();
  gate->initState();
  test::drainEvents();
  ASSERT_FALSE(gate->authenticated());
  // Answered with a notice before any dialog and not remembered as handled, so the same link still
  // works later in this test.
  deliver(kConfirmLink);
  deliver("https://example.test/login?token=t");  // not ours: ignored silently
  EXPECT_EQ(notices, std::vector<std::string>{"info 请先登录手机端账号后再确认桌面登录"});
  deliver(kTokenLink);
  answer(false);  // declined: no request, and the same link may come again
  deliver(kTokenLink);
  EXPECT_EQ(dialogs, (std::vector<std::string>{"token", "token"}));
  answer(true);
  ASSERT_TRUE(gate->authenticated());
  notices.clear();

  // A fresh token, because tok-1 would be dropped as already handled before the signed-in check is
  // reached.
  deliver(std::string("kindelvar://login?airport=") + kLinkAirport + "&token=tok-2");
  EXPECT_EQ(notices, std::vector<std::string>{"info 当前已登录，请先退出当前账号后再使用扫码登录"});
  // Recognised as a quick-login link but then refused. The notice has no 登录失败 prefix, so the error
  // arrived as a QuickLoginError.
  deliver("kindelvar://confirm-desktop?sid=");
  EXPECT_EQ(notices.back(), "error 无效的链接");
  confirmFailure = std::make_exception_ptr(EncryptedHttpException({"expired", 2001, true}));
  // This confirmation fails, so the link is not remembered and the identical link opens a dialog
  // again below.
  deliver(kConfirmLink);
  // The encoded bytes in front of Ada in kConfirmLink must not reach the dialog text, which shows
  // the platform first and then the name.
  EXPECT_EQ(dialogs.back(), "desktop external linux · Ada");
  answer(true);
  EXPECT_EQ(notices.back(), "error QR 码已过期，请重新获取");
  confirmFailure = nullptr;
  spawnDetached(gate->handleQuickLoginLink(kConfirmLink, false), "from the shell");  // waits for its dialog
  test::drainEvents();
  EXPECT_EQ(dialogs.back(), "desktop linux · Ada");
  answer(true);
  EXPECT_EQ(notices.back(), "success 桌面端登录已确认");
  // One login, one refused confirmation and one accepted one. The declined dialog and the notices
  // added no request.
  EXPECT_EQ(calls, (std::vector<std::string>{"login tok-1", "confirm s1", "confirm s1"}));
  EXPECT_FALSE(gate->handlingLink());
}

TEST_F(AuthGateLinksTest, ALinkDuringTheCheckWaitsAndTheNewestWins) {
  token = "session-token";
  // A fresh, uncompleted completer keeps loading() true until the test completes it, so both links
  // below are parked.
  prerequisites = Completer<void>();  // the check waits
  start();
  gate->initState();
  test::drainEvents();
  ASSERT_TRUE(gate->loading());
  deliver("kindelvar://confirm-desktop?sid=old");
  deliver(kConfirmLink);
  EXPECT_TRUE(dialogs.empty());
  EXPECT_EQ(gate->pendingConfirmLink(), kConfirmLink);
  prerequisites.complete();
  test::drainEvents();
  ASSERT_TRUE(gate->authenticated());
  // Only the newer link opens a dialog. It counts as external because handlePendingConfirmLink
  // leaves that argument at its default.
  EXPECT_EQ(dialogs, std::vector<std::string>{"desktop external linux · Ada"});
  EXPECT_FALSE(gate->pendingConfirmLink());
}

}  // namespace
}  // namespace kq
