/*
 * Runs the page against a real session cache on a fake clock and a panel that answers when the
 * test says so. A request made by the page is recorded in `asked` and parks on a completer in
 * `answers`; `answer` and `fail` settle the oldest one and let the page's coroutines run on. Tests
 * can thus look at the page between request and answer. Notices, log lines and clipboard text land
 * in fixture members.
 */
#include "client/shop/invite_page.h"

#include <gtest/gtest.h>

#include <deque>

#include <QtCore/QLocale>

#include "client/account/session/session_data_cache.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/l10n/app_localizations.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The page over a session cache on a fake clock and a panel whose answers the test hands out.
class InvitePageTest : public ::testing::Test {
 protected:
  // Opens a login generation, as the cache keeps its records per login.
  InvitePageTest() { cache.nextGeneration(); }
  // The page goes first, then the requests still waiting are settled. Their coroutines can then
  // run to the end and find the page gone while the fixture members they use still exist.
  ~InvitePageTest() override {
    page.reset();
    while (!answers.empty()) answer(Json::object());
    test::drainEvents();
  }

  std::shared_ptr<InvitePage> make() {
    InvitePageParts p;
    p.cache = &cache;
    // The future is taken into a local before waiting, so the coroutine no longer depends on the
    // queue entry, which `answer` removes.
    p.query = [this](std::string action) -> QCoro::Task<Json> {
      asked.push_back(action);
      answers.emplace_back();
      SharedTask<Json> answer = answers.back().future();
      co_return co_await answer;
    };
    // Reads the member on each call, so a test can change `base` or `panelType` after the page is
    // made.
    p.inviteBaseAddress = [this] { return base; };
    p.panelType = [this] { return panelType; };
    p.texts = &AppLocalizations::of(QLocale(QLocale::English));
    p.chinese = [] { return false; };
    p.debugLog = [this](const std::string& line) { debugLines.push_back(line); };
    p.showSuccess = [this](const std::string& text) { successes.push_back(text); };
    p.showError = [this](const std::string& text) { errors.push_back(text); };
    p.copyToClipboard = [this](const std::string& text) { clipboard = text; };
    page = std::make_shared<InvitePage>(std::move(p));
    return page;
  }
  // The completer leaves the queue before it is completed, because resuming the page may issue the
  // next request and append to the same queue, as a reload after a new code does.
  void answer(Json data) {
    auto next = std::move(answers.front());
    answers.pop_front();
    next.complete(std::move(data));
    test::drainEvents();
  }
  void fail(std::exception_ptr error) {
    auto next = std::move(answers.front());
    answers.pop_front();
    next.fail(std::move(error));
    test::drainEvents();
  }
  // Stores at the current time and then moves the clock on, which makes the record exactly `age`
  // old.
  void stored(Json record, std::chrono::seconds age) {
    cache.setInviteInfo(record);
    clock.setNow(clock.now() + age);
  }

  test::FakeClock clock;
  // Declared after `clock`, which it is built with; members are constructed in declaration order.
  SessionDataCache cache{clock};
  std::optional<std::string> base = "https://panel.test/";
  std::optional<std::string> panelType = "v2board";
  std::deque<Completer<Json>> answers;
  std::vector<std::string> asked, debugLines, successes, errors;
  std::string clipboard;
  std::shared_ptr<InvitePage> page;
};

const Json kRecord{{"invite_num", 3}, {"payback_sum", 12.6}, {"code", "AB12"}};

// The limit belongs to the fresh side: at 600 s nothing is asked, at 601 s the next test sees a
// request. The commission 12.6 shows as ¥13.
TEST_F(InvitePageTest, AFreshRecordIsShownAtOnceWithoutAskingThePanel) {
  stored(kRecord, 600s);  // exactly 600 s old is still fresh
  auto& p = *make();
  p.start();
  EXPECT_FALSE(p.loading());
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(p.inviteCount(), 3);
  EXPECT_EQ(p.commissionText(), "¥13");
  EXPECT_EQ(p.inviteLink(), "https://panel.test/#/auth/register?code=AB12");
  test::waitFor(p.loadInviteInfo());  // pull-to-refresh within the window
  EXPECT_TRUE(asked.empty());
}

// Two refreshes of an outdated record: the first succeeds and replaces it, the second fails and
// leaves the figures alone.
TEST_F(InvitePageTest, AStaleRecordStaysWhileItIsRefreshedAndAFailedRefreshShowsNothing) {
  stored(kRecord, 601s);
  auto& p = *make();
  p.start();
  // Loading is already off although the request is still waiting, because the cached record was
  // applied first.
  EXPECT_FALSE(p.loading());
  EXPECT_EQ(p.inviteCode(), "AB12");
  ASSERT_EQ(asked, std::vector<std::string>{"invite.info"});
  answer(Json{{"codes", {"NEW9"}}, {"count", 4}, {"commission", 12}});
  EXPECT_EQ(p.inviteCode(), "NEW9");
  EXPECT_EQ(p.commissionText(), "¥12");
  // The refreshed record is stored under the present time, so its age starts again from zero.
  EXPECT_FALSE(cache.isInviteInfoStale());

  clock.setNow(clock.now() + 601s);
  auto refresh = p.loadInviteInfo();
  fail(std::make_exception_ptr(EncryptedHttpException(500, "down")));
  test::waitFor(std::move(refresh));
  EXPECT_EQ(p.inviteCode(), "NEW9");
  EXPECT_FALSE(p.errorText());
  // The failure still leaves a trace: one log line from the failed refresh and none from the
  // successful one.
  EXPECT_EQ(debugLines.size(), 1u);
}

// With no cached record there is nothing to fall back on, so the error text is set.
TEST_F(InvitePageTest, AFailedFirstLoadShowsTheErrorWithItsStage) {
  auto& p = *make();
  p.start();
  EXPECT_TRUE(p.loading());
  // The request itself succeeds; reading the record is what throws. Both take the same path to the
  // error text.
  answer(Json{{"count", "5"}});  // a count sent as text
  EXPECT_FALSE(p.loading());
  ASSERT_TRUE(p.errorText());
  EXPECT_NE(p.errorText()->find("Diagnostic code"), std::string::npos) << *p.errorText();
  EXPECT_EQ(debugLines.at(0).rfind("[InvitePageNew] Load error: ", 0), 0u);
}

// Two requests in a row: `invite.generate`, then the reload that fetches the new list.
// `generating` stays set until the second has been answered.
TEST_F(InvitePageTest, ANewCodeReloadsThePageAndIsAnnounced) {
  // A record of age zero, so `start` makes no request and the first entry in `asked` comes from
  // the generation.
  stored(kRecord, 0s);
  auto& p = *make();
  p.start();
  auto generating = p.generateNewCode();
  EXPECT_TRUE(p.generating());
  test::waitFor(p.generateNewCode());  // a second tap does nothing
  ASSERT_EQ(asked, std::vector<std::string>{"invite.generate"});
  answer(Json{{"code", "NEW1"}});
  EXPECT_TRUE(p.loading());  // no record cached any more: the progress indicator
  EXPECT_FALSE(cache.inviteInfo());
  answer(Json{{"codes", {"NEW1", "AB12"}}});
  test::waitFor(std::move(generating));
  EXPECT_EQ(p.inviteCode(), "NEW1");
  EXPECT_FALSE(p.generating());
  EXPECT_EQ(successes, std::vector<std::string>{"Invite code generated successfully"});
}

// An answer without a code and a refused request both count as failures. The first shows the bare
// text, the second adds the error's own words after a colon.
TEST_F(InvitePageTest, AFailedOrEmptyGenerationKeepsTheCode) {
  stored(kRecord, 0s);
  auto& p = *make();
  p.start();
  auto empty = p.generateNewCode();
  answer(Json::object());
  test::waitFor(std::move(empty));
  // This second attempt reaches the panel only because the first failure cleared `generating`.
  auto refused = p.generateNewCode();
  fail(std::make_exception_ptr(EncryptedHttpException(4003, "not issued here")));
  test::waitFor(std::move(refused));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Generation failed");
  EXPECT_EQ(errors[1].rfind("Generation failed: ", 0), 0u);
  EXPECT_EQ(p.inviteCode(), "AB12");
  EXPECT_FALSE(p.generating());
}

// The guard sits in `generateNewCode` too, so calling it on such a panel sends nothing.
TEST_F(InvitePageTest, OnlyACodeIssuingPanelGenerates) {
  panelType = "metron";
  auto& p = *make();
  EXPECT_FALSE(p.supportsCodeGeneration());
  test::waitFor(p.generateNewCode());
  EXPECT_TRUE(asked.empty());
  // No new page is needed, as the panel type is read at each call.
  panelType = "XBoard";
  EXPECT_TRUE(p.supportsCodeGeneration());
}

TEST_F(InvitePageTest, SharingOpensTheQrCodeOrCopiesTheCode) {
  stored(kRecord, 0s);
  auto& p = *make();
  p.start();
  EXPECT_EQ(p.shareInvite(), InvitePage::Share::qrDialog);
  p.copyInviteLink();
  EXPECT_EQ(clipboard, "https://panel.test/#/auth/register?code=AB12");
  // A blank base leaves the code but no link, which turns sharing from the QR dialog into a copy
  // of the code.
  base = "   ";
  p.applyInviteInfo(kRecord);
  EXPECT_EQ(p.inviteLink(), "");
  EXPECT_EQ(p.shareInvite(), InvitePage::Share::copiedCode);
  EXPECT_EQ(clipboard, "AB12");
  EXPECT_EQ(successes.back(), "Copied to clipboard");
}

// Removal without destruction: the object can still be read, which shows that the late answer
// changed nothing.
TEST_F(InvitePageTest, ALoadThatEndsAfterThePageWentSetsNothing) {
  auto& p = *make();
  p.start();
  p.remove();
  answer(Json{{"code", "LATE"}});
  EXPECT_EQ(p.inviteCode(), "");
}

}  // namespace
}  // namespace kq
