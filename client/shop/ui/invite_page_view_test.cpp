/*
 * Drives the invite page view through its widgets, with a real session cache and a query callback
 * that waits until the test answers it. show() builds a view and lets its load begin, answer()
 * settles the oldest open query, and find() looks up widgets by object name. Since the view
 * rebuilds its widgets on a change, the tests look them up again after each step. Tests that need
 * content at once put a record into the cache before calling show().
 */
#include "client/shop/ui/invite_page_view.h"

#include <gtest/gtest.h>

#include <deque>

#include <QtCore/QDir>
#include <QtCore/QLocale>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "client/account/session/session_data_cache.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// The Invite tab over a session cache and a panel whose answers the test hands out.
class InvitePageViewTest : public ::testing::Test {
 protected:
  InvitePageViewTest() { cache.nextGeneration(); }
  ~InvitePageViewTest() override {
    // The view goes first, so the remaining answers no longer cause a redraw. The open queries are
    // then settled so that the coroutines waiting on them can end while the fixture's members
    // still exist. The loop tests for emptiness instead of counting, because an answer may lead to
    // another query.
    view.reset();
    while (!answers.empty()) answer(Json::object());
    test::drainEvents();
  }

  // The view starts its load on construction, before it gets the requested size, so the resize may
  // already switch the layout. A new view is built before the assignment destroys the old one, and
  // tests that must not have both at once call view.reset() first.
  InvitePageView& show(int width, const char* language = "en") {
    InvitePageParts p;
    p.cache = &cache;
    // Records the action and parks the caller on a new completer. Queries are answered in the
    // order in which they were asked.
    p.query = [this](std::string action) -> QCoro::Task<Json> {
      asked.push_back(action);
      answers.emplace_back();
      SharedTask<Json> next = answers.back().future();
      co_return co_await next;
    };
    p.inviteBaseAddress = [] { return std::optional<std::string>("https://panel.test"); };
    // Reads the field at each call, so a test can set panelType before show() to get another kind
    // of panel.
    p.panelType = [this] { return panelType; };
    p.texts = &AppLocalizations::of(QLocale(QString::fromLatin1(language)));
    p.showSuccess = [](const std::string&) {};
    p.showError = [](const std::string&) {};
    view = std::make_unique<InvitePageView>(std::move(p));
    view->resize(width, 800);
    view->show();
    test::drainEvents();
    return *view;
  }
  void answer(Json data) {
    // The completer leaves the queue before it is completed, since the code it wakes may query
    // again and append to the same queue.
    auto next = std::move(answers.front());
    answers.pop_front();
    next.complete(std::move(data));
    test::drainEvents();
  }
  template <typename T = QWidget>
  T* find(const char* name) const {
    // Gives null when no child has both this name and this type.
    return view->findChild<T*>(QString::fromLatin1(name));
  }

  test::FakeClock clock;
  SessionDataCache cache{clock};
  std::optional<std::string> panelType = "v2board";
  std::deque<Completer<Json>> answers;
  std::vector<std::string> asked;
  std::unique_ptr<InvitePageView> view;
};

TEST_F(InvitePageViewTest, TheLoadShowsProgressThenTheContentWithItsSections) {
  show(900);
  EXPECT_NE(find("invite_loading"), nullptr);
  // The commission of 12.6 is expected as ¥13 below, so the text is rounded to whole units and not
  // cut to 12.
  answer(Json{{"codes", {"AB12"}}, {"count", 5}, {"commission", 12.6}});
  for (const char* key : {"invite_stats_cards", "invite_code_card", "invite_instructions", "invite_share_button",
                          "invite_generate_button", "invite_qr_thumbnail"})
    EXPECT_NE(find(key), nullptr) << key;
  EXPECT_EQ(find<QLabel>("invite_code_text")->text(), QStringLiteral("AB12"));
  EXPECT_EQ(find<QLabel>("invite_count_value")->text(), QStringLiteral("5"));
  EXPECT_EQ(find<QLabel>("invite_commission_value")->text(), QStringLiteral("¥13"));
  // Wide: the code card's column comes first, the statistics beside it.
  EXPECT_LT(find("invite_code_card")->mapTo(view.get(), QPoint()).x(),
            find("invite_stats_cards")->mapTo(view.get(), QPoint()).x());
  // One pixel below the limit of 600, the widest size that still stacks the sections. The
  // statistics must now be above the code card instead of beside it.
  view->resize(599, 800);
  test::drainEvents();
  EXPECT_LT(find("invite_stats_cards")->mapTo(view.get(), QPoint()).y(),
            find("invite_code_card")->mapTo(view.get(), QPoint()).y());
}

TEST_F(InvitePageViewTest, AFailedFirstLoadOffersARetry) {
  show(900);
  // The count is a string and there are no codes, an answer the page must turn into its error
  // state.
  answer(Json{{"count", "5"}});
  ASSERT_NE(find("invite_error_state"), nullptr);
  auto* retry = find<QPushButton>("invite_retry_button");
  ASSERT_NE(retry, nullptr);
  retry->click();
  test::drainEvents();
  // One query from the first load and one from the retry. The second stays open and is settled by
  // the fixture's destructor.
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(InvitePageViewTest, GeneratingShowsTheSpinnerOnADisabledButtonAndOtherPanelsAShortNote) {
  // With a cached record the content is there without an answer, so the generate button can be
  // clicked straight away.
  cache.setInviteInfo(Json{{"invite_num", 0}, {"payback_sum", 0.0}, {"code", "AB12"}});
  show(900);
  find<QPushButton>("invite_generate_button")->click();
  test::drainEvents();
  // Looked up again because the click made the view build a new button. A pointer from before
  // would refer to the old one.
  auto* generate = find<QPushButton>("invite_generate_button");
  EXPECT_FALSE(generate->isEnabled());
  EXPECT_EQ(generate->accessibleName(), QStringLiteral("Generating new invite code"));
  EXPECT_NE(find("invite_generate_spinner"), nullptr);
  // Two answers are needed: the first returns the new code, and the second is the list with that
  // code in it.
  answer(Json{{"code", "NEW1"}});
  answer(Json{{"codes", {"NEW1"}}});
  EXPECT_EQ(find<QLabel>("invite_code_text")->text(), QStringLiteral("NEW1"));
  EXPECT_TRUE(find<QPushButton>("invite_generate_button")->isEnabled());

  view.reset();
  panelType = "metron";
  show(900);
  EXPECT_EQ(find("invite_generate_button"), nullptr);
  EXPECT_EQ(find<QLabel>("invite_generate_unsupported")->text(),
            QStringLiteral("Generating a new invite code is not supported on this panel"));
}

TEST_F(InvitePageViewTest, TheDialogsQrCodeReadsBackAsTheLink) {
  // The ampersand and the space would break the link's query if left as they are. They must come
  // back as %26 and %20.
  cache.setInviteInfo(Json{{"invite_num", 0}, {"payback_sum", 0.0}, {"code", "a&b c"}});
  show(900);
  find<QPushButton>("invite_share_button")->click();
  test::drainEvents();
  QLabel* image = nullptr;
  // The dialog is a window of its own, so the search goes through all top-level widgets and keeps
  // the first match.
  for (QWidget* top : QApplication::topLevelWidgets())
    if (!image) image = top->findChild<QLabel*>(QStringLiteral("invite_qr_image"));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->size(), QSize(200, 200));
  const QString shots = QString::fromUtf8(KQ_SCREENSHOT_DIR);
  QDir().mkpath(shots);
  const QString shot = shots + QStringLiteral("/invite_qr_code.png");
  // Enlarged from 200 to 400 pixels a side for the decoder, which reads the saved file.
  ASSERT_TRUE(image->grab().toImage().scaled(400, 400).save(shot));
  const QString zbarimg = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
  // Without the decoder the test counts as skipped, but the size check has run and the picture is
  // saved by then.
  if (zbarimg.isEmpty()) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed; saved " << shot.toStdString();
  QProcess decoder;
  decoder.start(zbarimg, {QStringLiteral("--raw"), QStringLiteral("-q"), shot});
  ASSERT_TRUE(decoder.waitForFinished(20000));
  EXPECT_EQ(QString::fromUtf8(decoder.readAllStandardOutput()).trimmed().toStdString(),
            "https://panel.test/#/auth/register?code=a%26b%20c");
  // Closing the dialog lets the coroutine that awaits it finish before the fixture is torn down.
  for (QWidget* top : QApplication::topLevelWidgets())
    if (auto* dialog = dynamic_cast<AppDialog*>(top)) dialog->reject();
  test::drainEvents();
}

// Saves six pictures for each theme pass and width: loading, error, content, generating,
// unsupported and the QR dialog. The form and the pass name go into the file name, so no picture
// overwrites another.
TEST_F(InvitePageViewTest, Screenshots) {
  const auto& passes = test::kThemePasses;
  const Json record{{"invite_num", 12}, {"payback_sum", 88.5}, {"code", "AB12CD"}};
  for (const auto& pass : passes) {
    test::applyBuiltInTheme(pass.light);
    for (const auto& [width, form] : {std::pair{420, "compact"}, std::pair{1000, "wide"}}) {
      const QString suffix = QStringLiteral("_%1_%2").arg(QLatin1String(form), QLatin1String(pass.name));
      // Drops the record cached by the previous round. With it still there, the page would have
      // content to show instead of the loading state.
      cache.scrubTenMinuteCache();
      panelType = "v2board";
      show(width, pass.language);
      test::saveScreenshot(view.get(), QStringLiteral("invite_loading") + suffix);
      answer(Json{{"count", "x"}});
      test::saveScreenshot(view.get(), QStringLiteral("invite_error") + suffix);
      view.reset();
      cache.setInviteInfo(record);
      show(width, pass.language);
      test::saveScreenshot(view.get(), QStringLiteral("invite_content") + suffix);
      find<QPushButton>("invite_generate_button")->click();
      test::drainEvents();
      test::saveScreenshot(view.get(), QStringLiteral("invite_generating") + suffix);
      answer(Json::object());
      view.reset();
      panelType = "sspanel";
      show(width, pass.language);
      test::saveScreenshot(view.get(), QStringLiteral("invite_unsupported") + suffix);
      // Opens the dialog directly, so the picture does not depend on what the page chooses when
      // asked to share.
      view->openQrDialog();
      test::drainEvents();
      for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* dialog = dynamic_cast<AppDialog*>(top)) {
          test::saveScreenshot(dialog, QStringLiteral("invite_qr_dialog") + suffix);
          dialog->reject();
        }
      test::drainEvents();
      view.reset();
    }
  }
  // Leaves the light theme in place for whatever runs next in this process.
  test::applyBuiltInTheme(true);
}

}  // namespace
}  // namespace kq
