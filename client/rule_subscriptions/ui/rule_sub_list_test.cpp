// The list page over a real rule store whose panel answers are scripted: what each state shows,
// what each action sends and says, and that a page gone meanwhile shows nothing.
#include "client/rule_subscriptions/ui/rule_sub_list.h"
#include "client/rule_subscriptions/ui/rule_screen_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <QtCore/QCoreApplication>
#include <QtCore/QLocale>
#include <QtGui/QFontInfo>
#include <QtGui/QMouseEvent>
#include <QtGui/QWheelEvent>
#include <QtCore/QRegularExpression>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QToolButton>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/foundation/ui/app_toast.h"
#include "client/rule_subscriptions/rule_work_runner.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/feedback_toast.h"
#include "client/ui_kit/controls/motion_preference.h"
#include "client/ui_kit/controls/plain_text_label.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "client/ui_kit/testing/text_start.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"
#include "tools/test_support/widget_tap.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Adds nothing to the base fixture and only gives these tests their suite name. The page, the
// store, the scripted panel answers, the fake clock and the find and click helpers come from the
// base.
class ListFixture : public test::RuleScreenFixture {};

// B comes first in the JSON although its priority is 2, so a list in the panel's order can be told
// from one in priority order. B's empty name and error, and the markup in A's name, feed the row
// checks. Tests that change an entry by index must remember that A is at index 1.
const char* kTwoSubs = R"({"subscriptions": [
    {"id": "B", "name": "", "url": "https://rules.example/b.list", "priority": 2, "entry_count": 1000,
     "size_bytes": 2048, "last_error": "上游 503"},
    {"id": "A", "name": "<b>Ads</b>", "url": "https://rules.example/a.list", "priority": 1, "entry_count": 5}],
  "default_groups": [{"group_id": "airport_block", "name": "拦截", "category": "block"}],
  "quota_entries": 500000, "quota_subscriptions": 5})";

// Walks the page through four store contents and checks which sections stand. The empty state
// needs both lists to be empty, and the heading over the user's own rows appears only when the
// airport's groups stand there as well.
TEST_F(ListFixture, SectionsFollowWhatTheStoreHolds) {
  const struct {
    const char* metadata;
    // The expected presence of the empty state, the airport's card, the heading and the rows, in
    // that order. An airport group alone already rules out the empty state.
    bool empty, defaults, heading, rows;
  } cases[] = {
      {R"({"subscriptions": []})", true, false, false, false},
      {R"({"subscriptions": [], "default_groups": [{"group_id": "airport_direct"}]})", false, true, false, false},
      {R"({"subscriptions": [{"id": "A"}]})", false, false, false, true},
      {kTwoSubs, false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata);
    // The fixture's store outlives the page, so each case drops the old page, scripts the new
    // answer and resets the store before a fresh page loads. A page left from the case before
    // could satisfy the lookups below.
    delete page_.data();
    answer("user.list_rule_subscriptions", Json::parse(c.metadata));
    store_->resetForAirport("ap", 1);
    open();
    EXPECT_EQ(find(QStringLiteral("rule_subscription_empty")) != nullptr, c.empty);
    EXPECT_EQ(find(QStringLiteral("airport_default_rules_card")) != nullptr, c.defaults);
    EXPECT_EQ(find(QStringLiteral("rule_subscription_own_heading")) != nullptr, c.heading);
    EXPECT_EQ(find(QStringLiteral("rule_subscription_rows")) != nullptr, c.rows);
    EXPECT_NE(find(QStringLiteral("rule_subscription_add")), nullptr) << "the buttons stay";
    EXPECT_NE(find(QStringLiteral("rule_subscription_file_import")), nullptr);
  }
}

TEST_F(ListFixture, RowsShowTheRecordsInPriorityOrderAsPlainText) {
  answer("user.list_rule_subscriptions", Json::parse(kTwoSubs));
  // Set before the page opens, since the notice about global mode checked further down depends on
  // it.
  globalMode_ = true;
  open();
  auto* rows = find(QStringLiteral("rule_subscription_rows"));
  ASSERT_NE(rows, nullptr);
  // The pattern is anchored at both ends because a row's parts carry names such as sub-A-switch
  // and sub-A-delete, which would otherwise be counted as cards too.
  const auto cards = rows->findChildren<QWidget*>(QRegularExpression(QStringLiteral("^sub-[AB]$")));
  ASSERT_EQ(cards.size(), 2);
  EXPECT_LT(cards[0]->y() + (cards[0]->objectName() == QStringLiteral("sub-A") ? 0 : 100000),
            cards[1]->y() + (cards[1]->objectName() == QStringLiteral("sub-A") ? 0 : 100000))
      << "A (priority 1) stands first";
  // B's name is empty in the data, so the row shows a placeholder in its place; the delete
  // question uses the same one.
  EXPECT_EQ(labelIn(QStringLiteral("sub-B"), "rule_row_title"), QStringLiteral("(未命名)"));
  // 1000 entries become 1.0k and 2048 bytes, divided by 1024, become 2.0 KB.
  EXPECT_EQ(labelIn(QStringLiteral("sub-B"), "rule_row_stats"), QStringLiteral("1.0k 条 · 2.0 KB"));
  EXPECT_EQ(labelIn(QStringLiteral("sub-B"), "rule_row_error"), QStringLiteral("上游 503"));
  auto* title = find(QStringLiteral("sub-A"))->findChild<QLabel*>(QStringLiteral("rule_row_title"));
  EXPECT_EQ(title->text(), QStringLiteral("<b>Ads</b>"));
  // QLabel guesses the format by default and would draw this name in bold without its tags. The
  // plain format keeps a name that came from outside as the literal text.
  EXPECT_EQ(title->textFormat(), Qt::PlainText);
  // The records carry no enabled field and count as enabled. The airport's group is not counted
  // among the 2, and 1000 + 5 = 1005 entries round to 1.0k.
  EXPECT_EQ(labelIn(QStringLiteral("rule_quota_card"), "rule_quota_line"),
            QStringLiteral("已启用 2/5 个订阅 · 1.0k/500.0k 条目"));
  EXPECT_NE(find(QStringLiteral("rule_subscription_global_notice")), nullptr);
  // The airport's group: a switch and a copy button, no delete.
  EXPECT_NE(find(QStringLiteral("airport_default_group_airport_block_copy")), nullptr);
  EXPECT_NE(find(QStringLiteral("airport_default_group_airport_block_switch")), nullptr);
  EXPECT_EQ(find(QStringLiteral("sub-default:airport_block-delete")), nullptr);
  EXPECT_NE(find(QStringLiteral("sub-A-delete")), nullptr);
}

// An address reads best in a fixed-width font; an airport group's subtitle is its description.
TEST_F(ListFixture, SubtitlesAreMonospaceUnlessTheRowIsAnAirportGroup) {
  answer("user.list_rule_subscriptions", Json::parse(R"({"subscriptions": [
      {"id": "U", "name": "Upstream", "url": "https://rules.example/u.list", "priority": 1},
      {"id": "M", "name": "Mine", "source": "user_managed", "description": "手工规则", "priority": 2},
      {"id": "G", "name": "Group", "source": "airport_default", "description": "由机场维护", "priority": 3}]})"));
  open();
  // M has no address and shows its description, yet still in the fixed-width font: the source of
  // the record decides the font, not whether the subtitle is an address.
  const struct {
    const char* row;
    const char* subtitle;
    bool monospace;
  } cases[] = {
      {"sub-U", "https://rules.example/u.list", true},
      {"sub-M", "手工规则", true},
      {"sub-G", "由机场维护", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    QWidget* row = find(QString::fromLatin1(c.row));
    ASSERT_NE(row, nullptr);
    auto* subtitle = row->findChild<PlainTextLabel*>(QStringLiteral("rule_row_subtitle"));
    ASSERT_NE(subtitle, nullptr);
    EXPECT_EQ(subtitle->fullText(), QString::fromUtf8(c.subtitle));
    // QFontInfo tells about the font really found on this machine, while QFont only holds what was
    // asked for. The check therefore needs a fixed-width font to be available where the tests run.
    EXPECT_EQ(QFontInfo(subtitle->font()).fixedPitch(), c.monospace);
    EXPECT_EQ(subtitle->font().pixelSize(), 13);
  }
}

// The delete button is a compact square of 32 px, not the app's 48 px tool button (51 with its
// border), and still named; a row that may be deleted stands as tall as one that may not.
TEST_F(ListFixture, TheDeleteButtonIsCompact) {
  // Both rows bear the same name and have addresses of the same kind, so the delete button is what
  // sets them apart. The panel's deletable flag set to false takes the button away; a record
  // without the flag, like D, has one.
  answer("user.list_rule_subscriptions", Json::parse(R"({"subscriptions": [
      {"id": "D", "name": "Same", "url": "https://rules.example/same.list", "priority": 1},
      {"id": "K", "name": "Same", "url": "https://rules.example/kept.list", "priority": 2, "deletable": false}]})"));
  for (const test::ThemePass& look : test::kThemePasses) {
    test::applyBuiltInTheme(look.light);
    test::setLanguage(&window_, look.language);
    // One width on each side of 500 px. The page is deleted and opened again for each, so it is
    // built at that width and not merely resized to it.
    for (const int width : {499, 500}) {
      SCOPED_TRACE(std::string(look.name) + " " + std::to_string(width));
      delete page_.data();
      window_.resize(width, 900);
      open();
      // Layouts are settled through posted events, so heights read before the queue is drained
      // could be stale.
      test::drainEvents();
      QWidget* deletable = find(QStringLiteral("sub-D"));
      QWidget* kept = find(QStringLiteral("sub-K"));
      ASSERT_NE(deletable, nullptr);
      ASSERT_NE(kept, nullptr);
      EXPECT_EQ(find(QStringLiteral("sub-K-delete")), nullptr);
      auto* remove = find<QToolButton>(QStringLiteral("sub-D-delete"));
      ASSERT_NE(remove, nullptr);
      EXPECT_EQ(deletable->height(), kept->height());
      EXPECT_EQ(remove->size(), QSize(32, 32));
      // The compact button still needs a name for screen readers.
      EXPECT_FALSE(remove->accessibleName().isEmpty());
    }
  }
  // Ends on the light theme and on Chinese, the language in which the other tests' expected texts
  // are written.
  test::applyBuiltInTheme(true);
  test::setLanguage(&window_, "zh_CN");
}

// In Arabic every text of the list, its dialogs, the detail and the editor starts at the right
// edge, whatever its own script: a plain label aligns by its text's direction and would keep a
// Chinese or Latin text at the left.
TEST_F(ListFixture, InArabicEveryTextStartsAtTheRight) {
  // B, from an address, brings an error, a size and a hash to its detail. The record called mine
  // is editable and has local entries and an action breakdown, which the later steps for the
  // buckets and the editor need.
  answer("user.list_rule_subscriptions", Json::parse(R"({"subscriptions": [
      {"id": "B", "name": "Blocked", "url": "https://rules.example/b.list", "priority": 2, "entry_count": 1000,
       "size_bytes": 2048, "last_error": "上游 503", "sha256": "abcdef0123456789abcdef0123456789"},
      {"id": "mine", "name": "Mine", "source": "user_managed", "editable": true, "priority": 1, "entry_count": 2,
       "local_entry_count": 3, "format": "domain_list", "action_breakdown": {"direct": 1, "proxy": 1}}],
    "default_groups": [{"group_id": "airport_block", "name": "拦截", "category": "block", "entry_count": 50}],
    "quota_entries": 500000, "quota_subscriptions": 5, "total_entries": 2000})"));
  // Answers for screens that come later: the entries fill the editor, the preview fills the add
  // dialog, and the refused refresh gives the first step its failure notice.
  answer("user.list_rule_entries",
         Json::parse(R"({"entries": [{"host": "domain:a.example", "action": "block"}], "next_cursor": null})"));
  answer("user.preview_rule_subscription", Json::parse(R"({"preview_id": "p1", "total_entries": 3,
      "action_breakdown": {"proxy": 2, "unspecified": 1}, "format": "surge"})"));
  fail("user.refresh_rule_subscriptions", "offline");
  pickedFile_ = dir_.file("Blocked.list").string();
  // The first line names no action, which is what the import's action question is for; the last
  // one brings its own.
  std::ofstream(*pickedFile_) << "ads.example\nUSER-AGENT,curl*\nDOMAIN-SUFFIX,track.example,REJECT\n";
  test::applyBuiltInTheme(true);
  test::setLanguage(&window_, "ar_EG");
  globalMode_ = true;
  open();
  // Looks the dialog up afresh at each call, because the steps open and close several. It takes
  // the last one found under the window, so an earlier dialog has to be gone before the next is
  // looked for.
  const auto dialog = [&]() -> QWidget* {
    const auto shown = window_.findChildren<QDialog*>();
    return shown.isEmpty() ? nullptr : shown.back();
  };
  // For screens that arrive after asynchronous work. Draining the queue once the widget exists
  // lets its layout settle before the texts' positions are measured.
  const auto appear = [&](const char* key) {
    EXPECT_TRUE(test::waitUntil([&] { return find(QString::fromLatin1(key)) != nullptr; })) << key;
    test::drainEvents();
  };
  // Each step leads to the next screen and gives what to look at.
  const struct {
    const char* screen;
    std::function<QWidget*()> show;
  } steps[] = {
      {"list with notices", [&]() -> QWidget* {
         // The scripted refusal puts the failure notice on the page. It also raises a toast, which
         // is removed so that it does not stand among the texts measured here.
         test::waitFor(page_->pullRefresh());
         delete currentAppToast();
         return page_;
       }},
      {"delete question", [&] {
         click(QStringLiteral("sub-B-delete"));
         return dialog();
       }},
      {"add dialog", [&] {
         click(QStringLiteral("rule_sub_delete_cancel"));
         click(QStringLiteral("rule_subscription_add"));
         appear("rule_subscription_url_field");
         return dialog();
       }},
      {"add dialog preview", [&] {
         find<QLineEdit>(QStringLiteral("rule_subscription_url_field"))->setText(QStringLiteral("https://r.example/a.list"));
         find<QLineEdit>(QStringLiteral("rule_subscription_name_field"))->setText(QStringLiteral("Streaming"));
         click(QStringLiteral("rule_subscription_preview_action"));
         appear("rule_subscription_preview_result");
         return dialog();
       }},
      {"import action question", [&] {
         // Back leaves the preview and cancel then closes the add dialog. The wait makes sure that
         // dialog is gone, so the next lookup cannot return it instead of the import's question.
         click(QStringLiteral("rule_sub_add_back"));
         click(QStringLiteral("rule_sub_add_cancel"));
         test::waitUntil([&] { return dialog() == nullptr; });
         click(QStringLiteral("rule_subscription_file_import"));
         appear("rule_import_action_block");
         return dialog();
       }},
      {"import group dialog", [&] {
         click(QStringLiteral("rule_import_action_block"));
         appear("rule_group_name_field");
         test::tapWidget(find(QStringLiteral("rule_import_summary_toggle")));
         test::drainEvents();
         return dialog();
       }},
      {"detail", [&]() -> QWidget* {
         // Cancelling the name ends the import, but its coroutine finishes a little later. The
         // detail is opened only once importing() is false, so the two do not overlap.
         click(QStringLiteral("rule_group_name_cancel"));
         test::waitUntil([&] { return !page_->importing(); });
         page_->openSubscription(*store_->findById("B"));
         test::drainEvents();
         return page_;
       }},
      {"detail with its buckets", [&]() -> QWidget* {
         // The detail of B is closed first, so that the other record opens from the list and not
         // over an open detail.
         page_->closeOpenSubscription();
         page_->openSubscription(*store_->findById("mine"));
         test::drainEvents();
         return page_;
       }},
      {"editor", [&]() -> QWidget* {
         click(QStringLiteral("rule_detail_edit"));
         appear("entry_block_domain:a.example");
         return page_;
       }},
      {"entry dialog", [&] {
         click(QStringLiteral("add-rule-entry"));
         appear("add_rule_entry_host");
         return dialog();
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.screen);
    QWidget* shown = step.show();
    // Stops the test here when a screen did not come up: there would be nothing to measure, and
    // the steps after it build on this one.
    ASSERT_NE(shown, nullptr);
    // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
    // texts that start at the wrong edge.
    EXPECT_EQ(test::textsAwayFromTheirStart(shown), std::vector<std::string>());
  }
  click(QStringLiteral("add_rule_entry_cancel"));
  test::setLanguage(&window_, "zh_CN");
}

// A refused toggle must leave no trace in the row: the page logs the failure, tells the user and
// shows the store's value again.
TEST_F(ListFixture, AFailedToggleSaysSoAndTheSwitchShowsTheStoresValue) {
  answer("user.list_rule_subscriptions", Json::parse(kTwoSubs));
  open();
  test::LogCapture log;
  fail("user.update_rule_subscription", "offline");
  click(QStringLiteral("sub-A-switch"));
  // The click only starts the page's coroutine and gives the test nothing to wait on, so the log
  // line serves as the sign that the failure has been handled.
  test::waitUntil([&] { return log.count("[RuleSubList] toggle failed: ") == 1; });
  test::drainEvents();
  // A click flips a checkbox by itself. Finding it checked again shows that the row was brought
  // back to what the store holds.
  EXPECT_TRUE(find<QCheckBox>(QStringLiteral("sub-A-switch"))->isChecked());
  // Only the beginning is compared, because a diagnostic code follows the message.
  EXPECT_TRUE(toast().startsWith(QStringLiteral("切换失败,请稍后重试")));
  EXPECT_EQ(reloads_, 0);
}

TEST_F(ListFixture, AChangeReachesTheRunningConnectionAndARefusalIsNoCrash) {
  answer("user.list_rule_subscriptions", Json::parse(kTwoSubs));
  answer("user.update_rule_subscription", Json::parse(R"({"id": "A", "enabled": false})"));
  // Active says whether a connection runs, and answer is what the core replies to the reload, with
  // none standing for a reload that fails. A refusal and a failure show the same text, but only
  // the failure is logged. Without a connection nothing is pushed and nothing shown.
  const struct {
    bool active;
    std::optional<bool> answer;
    const char* shown;
  } cases[] = {{true, true, "本地分流规则已应用"},
               {true, false, "规则已保存；当前平台需重新连接后生效"},
               {true, std::nullopt, "规则已保存；当前平台需重新连接后生效"},
               {false, true, ""}};
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // The toast of the case before would otherwise still be there, and the last case expects none.
    delete currentAppToast();
    tunnelActive_ = c.active;
    reloadAnswer_ = c.answer;
    test::LogCapture log;
    // The fixture's counter runs on over the cases, so each one looks at the difference: with a
    // connection, 1; without, 0.
    const int before = reloads_;
    // Calls the page's method directly and waits for its task, which covers the push as well as
    // the store's change. A click would leave the test to guess when both are over.
    test::waitFor(page_->toggle(store_->scopeList(store_->currentScope()).front(), false));
    test::drainEvents();
    EXPECT_EQ(toast(), QString::fromUtf8(c.shown));
    EXPECT_EQ(reloads_ - before, c.active ? 1 : 0);
    EXPECT_EQ(log.count("[RuleSubList] running-core reload failed: "), c.answer ? 0u : 1u);
  }
}

TEST_F(ListFixture, DeleteAsksFirstAndAPageGoneMeanwhileShowsNothing) {
  answer("user.list_rule_subscriptions", Json::parse(kTwoSubs));
  answer("user.remove_rule_subscription", Json::object());
  tunnelActive_ = true;
  open();
  click(QStringLiteral("sub-B-delete"));
  EXPECT_EQ(find<QLabel>(QStringLiteral("rule_sub_delete_message"))->text(),
            QStringLiteral("将删除 \"(未命名)\"，此操作无法恢复。"));
  click(QStringLiteral("rule_sub_delete_cancel"));
  // Two, not three: scopeList holds the user's subscriptions and leaves the airport's group out.
  EXPECT_EQ(store_->scopeList(store_->currentScope()).size(), 2u);

  click(QStringLiteral("sub-B-delete"));
  click(QStringLiteral("rule_sub_delete_confirm"));
  // Two waits, because the record leaves the store before the new rules are pushed; reading the
  // counter right after the first wait could be too early.
  test::waitUntil([&] { return store_->scopeList(store_->currentScope()).size() == 1u; });
  test::waitUntil([&] { return reloads_ == 1; });
  EXPECT_EQ(find(QStringLiteral("sub-B")), nullptr);

  click(QStringLiteral("sub-A-delete"));
  QWidget* question = find(QStringLiteral("rule_sub_delete_confirm"));
  ASSERT_NE(question, nullptr);
  delete page_.data();  // the page goes while the question is open
  test::drainEvents();
  // The question may or may not outlive the page. If it does, its confirm button is pressed all
  // the same, to show that an answer given now deletes nothing.
  if (QWidget* still = find(QStringLiteral("rule_sub_delete_confirm"))) static_cast<QAbstractButton*>(still)->click();
  test::drainEvents();
  EXPECT_EQ(store_->scopeList(store_->currentScope()).size(), 1u) << "no answer, nothing deleted";
  // Still the one push from deleting B.
  EXPECT_EQ(reloads_, 1);
}

TEST_F(ListFixture, AnOpenDetailTakesTheBackActionUntilClosed) {
  answer("user.list_rule_subscriptions", Json::parse(kTwoSubs));
  open();
  // This list holds the back actions the page has added. The similarly named handlers_ holds the
  // scripted panel answers.
  EXPECT_TRUE(handlers.empty()) << "no detail, no handler";
  page_->openSubscription(store_->scopeList(store_->currentScope()).front());
  EXPECT_NE(find(QStringLiteral("rule_sub_detail")), nullptr);
  // The buttons are hidden while a detail is open, not removed: the lookup still finds them.
  EXPECT_FALSE(find(QStringLiteral("rule_subscription_add"))->isVisible());
  ASSERT_EQ(handlers.size(), 1u);
  // True tells the shell that the back action was used up. The call closes the detail, and closing
  // it also takes the handler out of the list.
  EXPECT_TRUE(handlers.back()());
  EXPECT_TRUE(handlers.empty());
  EXPECT_EQ(page_->openSubscriptionId(), std::nullopt);
  // With no detail open there is nothing to close, and false says so.
  EXPECT_FALSE(page_->closeOpenSubscription());
  // Opened once more so that the page is deleted while its handler is registered. The handler
  // calls into the page, so one left behind would reach a deleted object.
  page_->openSubscription(store_->scopeList(store_->currentScope()).front());
  delete page_.data();
  EXPECT_TRUE(handlers.empty()) << "a removed page takes its handler away";
}

// An editable subscription's detail opens its entries' editor in its own body, which the back
// action closes first; an upstream one's offers the conversion instead.
TEST_F(ListFixture, AnEditableDetailEmbedsTheEditor) {
  answer("user.list_rule_subscriptions",
         Json::parse(R"({"subscriptions": [{"id": "mine", "name": "Mine", "source": "user_managed", "editable": true},
                                           {"id": "up", "name": "Upstream", "url": "https://r.example/x"}]})"));
  answer("user.list_rule_entries",
         Json::parse(R"({"entries": [{"host": "domain:a.example", "action": "block"}], "next_cursor": null})"));
  open();
  page_->openSubscription(*store_->findById("mine"));
  // The detail opens without the editor, which comes only with the edit button.
  EXPECT_EQ(find(QStringLiteral("rule_sub_editor")), nullptr);
  click(QStringLiteral("rule_detail_edit"));
  // The entries come from the panel after the editor opens. A row's name joins the entry's action
  // and its host, here block and domain:a.example.
  test::waitUntil([&] { return find(QStringLiteral("entry_block_domain:a.example")) != nullptr; });
  ASSERT_NE(find(QStringLiteral("rule_sub_editor")), nullptr);
  ASSERT_EQ(handlers.size(), 2u) << "the list's and the editor's";
  // A change in the list page (here a rebuild) keeps the editor and its loaded entries.
  page_->rebuild();
  test::drainEvents();
  EXPECT_NE(find(QStringLiteral("entry_block_domain:a.example")), nullptr);
  // The editor added its handler last, so the last one in the list is the editor's and closes
  // before the detail does.
  EXPECT_TRUE(handlers.back()());
  test::drainEvents();
  EXPECT_EQ(find(QStringLiteral("rule_sub_editor")), nullptr);
  EXPECT_EQ(page_->openSubscriptionId(), "mine") << "the first back closes only the editor";
  ASSERT_EQ(handlers.size(), 1u);
  EXPECT_TRUE(handlers.back()());
  EXPECT_EQ(page_->openSubscriptionId(), std::nullopt);
  page_->openSubscription(*store_->findById("up"));
  test::drainEvents();
  EXPECT_EQ(find(QStringLiteral("rule_detail_edit")), nullptr);
  EXPECT_NE(find(QStringLiteral("rule_detail_convert")), nullptr);
}

// The store rides out a refused metadata fetch (its degraded mode): the first load ends, the list
// shows what the store holds and nothing pops up.
TEST_F(ListFixture, ARefusedFirstFetchStillEndsTheLoad) {
  fail("user.list_rule_subscriptions", "offline");
  open();
  // The flag starts as true in the page, so false shows that the first load ran to its end in
  // spite of the refusal.
  EXPECT_FALSE(page_->loading());
  EXPECT_NE(find(QStringLiteral("rule_subscription_empty")), nullptr);
  EXPECT_EQ(toast(), QString());
}

TEST_F(ListFixture, ARowDroppedByItsHandleSendsTheNewOrder) {
  answer("user.list_rule_subscriptions", Json::parse(R"({"subscriptions": [
      {"id": "A", "priority": 1}, {"id": "B", "priority": 2}, {"id": "C", "priority": 3}]})"));
  std::vector<std::string> sent;
  // Replaces the fixed answer with one that notes each update as id:priority, so that both the
  // values and the order of the requests can be checked.
  handlers_["user.update_rule_subscription"] = [&](const Json& params) -> QCoro::Task<Json> {
    sent.push_back(params["id"].get<std::string>() + ":" + std::to_string(params["priority"].get<int>()));
    co_return Json::object();
  };
  // With a connection active, the push that follows the reordering gives the test something to
  // wait for.
  tunnelActive_ = true;
  open();
  QWidget* first = find(QStringLiteral("sub-A"));
  QWidget* last = find(QStringLiteral("sub-C"));
  auto* handle = first->findChild<QWidget*>(QStringLiteral("rule_row_drag_handle"));
  ASSERT_NE(handle, nullptr);
  // A point 2 px above the lower edge of C, which puts the drop behind the last row rather than
  // before it.
  const QPoint below = last->mapToGlobal(QPoint(4, last->height() - 2));
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), handle->mapToGlobal(QPointF(2, 2)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(handle, &press);
  // The release goes to the handle although the pointer is over another row, as Qt sends it to the
  // widget that took the press. Its local position thus lies outside the handle. No move event
  // comes in between, so the drop is settled by the release alone.
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(handle->mapFromGlobal(below)), QPointF(below), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(handle, &release);
  test::waitUntil([&] { return reloads_ == 1; });
  std::vector<std::string> order;
  for (const auto& r : store_->scopeList(store_->currentScope())) order.push_back(r.id);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "C", "A"}));
  // Moving A from the front to the back shifts the other two up: B goes from 2 to 1, C from 3 to 2
  // and A from 1 to 3. All three priorities change, so three updates are sent, in the new order.
  EXPECT_EQ(sent, (std::vector<std::string>{"B:1", "C:2", "A:3"}));
  // A tap on the row's surface opens it; the handle alone drags.
  EXPECT_EQ(page_->openSubscriptionId(), std::nullopt);
}

TEST_F(ListFixture, ACopiedDefaultGroupOpensAsAnEditableGroup) {
  answer("user.list_rule_subscriptions", Json::parse(kTwoSubs));
  std::optional<Completer<void>> gate;
  gate.emplace();
  // Holds the panel's answer back until the gate opens, so the state in between can be looked at.
  // The captures live in the stored lambda and not in the coroutine's frame, so this entry must
  // not be replaced while a call waits.
  handlers_["user.fork_default_rule_group"] = [&](const Json&) -> QCoro::Task<Json> {
    co_await gate->future().get();
    co_return Json::parse(R"({"id": "u7", "name": "拦截 副本", "source": "user_managed"})");
  };
  open();
  click(QStringLiteral("airport_default_group_airport_block_copy"));
  EXPECT_EQ(page_->copying(), std::set<std::string>{"airport_block"});
  auto* copy = find<QPushButton>(QStringLiteral("airport_default_group_airport_block_copy"));
  EXPECT_FALSE(copy->isEnabled());
  EXPECT_EQ(copy->text(), QStringLiteral("复制中..."));
  // The first entry of the current scope is the airport's group, which scopeList would not give.
  // Were this copy sent to the panel, it would wait at the gate, which opens only on the next
  // line, and waitFor could not return normally.
  test::waitFor(page_->copyDefaultGroup(store_->currentScopeEntries().front()));  // a second copy ends at once
  gate->complete();
  test::waitUntil([&] { return page_->copying().empty(); });
  EXPECT_EQ(page_->openSubscriptionId(), "u7");
  // One handler, the detail's: the copy opens as a detail, without its editor.
  EXPECT_EQ(handlers.size(), 1u);
  // actions_ lists the requests the panel received; a single fork shows that the second copy never
  // went out.
  EXPECT_EQ(std::count(actions_.begin(), actions_.end(), "user.fork_default_rule_group"), 1);
}

TEST_F(ListFixture, AnAddedSubscriptionIsAnnouncedAndReachesTheConnection) {
  answer("user.list_rule_subscriptions", Json::parse(R"({"subscriptions": []})"));
  answer("user.preview_rule_subscription", Json::parse(R"({"preview_id": "p1", "total_entries": 3,
      "action_breakdown": {"proxy": 3}, "format": "surge"})"));
  answer("user.add_rule_subscription", Json::parse(R"({"id": "s1", "name": "Streaming", "entry_count": 1500})"));
  tunnelActive_ = true;
  open();
  click(QStringLiteral("rule_subscription_add"));
  test::waitUntil([&] { return find(QStringLiteral("rule_subscription_url_field")) != nullptr; });
  find<QLineEdit>(QStringLiteral("rule_subscription_url_field"))->setText(QStringLiteral("https://r.example/a.list"));
  find<QLineEdit>(QStringLiteral("rule_subscription_name_field"))->setText(QStringLiteral("Streaming"));
  click(QStringLiteral("rule_subscription_preview_action"));
  test::waitUntil([&] { return find(QStringLiteral("rule_sub_add_confirm")) != nullptr; });
  click(QStringLiteral("rule_sub_add_confirm"));
  test::waitUntil([&] { return find(QStringLiteral("rule_sub_add_done")) != nullptr; });
  // The dialog shows its done state for this delay before it closes. The fake clock has to be
  // moved by hand, so no real time is spent and the page does not go on until this line.
  clock_.advance(RuleSubAddDialog::kCloseDelay);
  test::waitUntil([&] { return reloads_ == 1; });
  EXPECT_NE(find(QStringLiteral("sub-s1")), nullptr);
  EXPECT_EQ(toast(), QStringLiteral("本地分流规则已应用"));
}

// Two wheel notches up at the top of the list, in quick succession, are a pull: one refresh.
TEST_F(ListFixture, APullPastTheTopRefreshesTheList) {
  answer("user.list_rule_subscriptions", Json::parse(kTwoSubs));
  answer("user.refresh_rule_subscriptions", Json::parse(kTwoSubs));
  open();
  // A scroll area receives its wheel events on the viewport, so the events are sent there and not
  // to the area itself.
  QWidget* viewport = find<QScrollArea>(QStringLiteral("rule_subscription_scroll"))->viewport();
  const auto turnUp = [viewport] {
    const QPointF at(20, 20);
    // An angle delta of 120 is one notch of an ordinary wheel, and positive means away from the
    // user, towards the top. Two of them make 240.
    QWheelEvent event(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(viewport, &event);
  };
  turnUp();
  EXPECT_FALSE(page_->refreshing()) << "one notch is not yet a pull";
  turnUp();
  // This wait would also end at once if no refresh had begun; the count of requests below is what
  // proves that one ran.
  test::waitUntil([&] { return !page_->refreshing(); });
  test::drainEvents();
  EXPECT_EQ(std::count(actions_.begin(), actions_.end(), "user.refresh_rule_subscriptions"), 1);
}

TEST_F(ListFixture, RefreshMarksUpdatedRowsForFourSecondsOneAtATime) {
  answer("user.list_rule_subscriptions", Json::parse(kTwoSubs));
  open();
  std::optional<Completer<void>> gate;
  gate.emplace();
  handlers_["user.refresh_rule_subscriptions"] = [&](const Json&) -> QCoro::Task<Json> {
    co_await gate->future().get();
    Json data = Json::parse(kTwoSubs);
    // Index 1 is A, since the JSON lists B first.
    data["subscriptions"][1]["was_updated"] = true;
    co_return data;
  };
  click(QStringLiteral("rule_subscription_refresh"));
  EXPECT_TRUE(page_->refreshing());
  // It returns although the panel's answer is still held at the gate, which shows that a pull
  // during a refresh neither waits for it nor sends a second request.
  test::waitFor(page_->pullRefresh());  // a second pull ends at once
  gate->complete();
  test::waitUntil([&] { return !page_->refreshing(); });
  test::drainEvents();
  EXPECT_EQ(std::count(actions_.begin(), actions_.end(), "user.refresh_rule_subscriptions"), 1);
  EXPECT_NE(find(QStringLiteral("sub-A"))->findChild<QWidget*>(QStringLiteral("rule_row_updated")), nullptr);
  // The marks run on the fake clock, so 4000 ms pass here at once. Draining the queue lets the
  // page rebuild the row without its mark.
  clock_.advance(RuleSubList::kUpdateMarkTime);
  test::drainEvents();
  EXPECT_EQ(find(QStringLiteral("sub-A"))->findChild<QWidget*>(QStringLiteral("rule_row_updated")), nullptr);
}

TEST_F(ListFixture, AFileBecomesALocalGroupInForceAtOnce) {
  answer("user.list_rule_subscriptions", Json::parse(R"({"subscriptions": []})"));
  std::optional<Completer<void>> upload;
  upload.emplace();
  // The upload waits at the gate, so the test can see the group in force here while the panel has
  // not yet answered.
  handlers_["user.create_rule_subscription_from_entries"] = [&](const Json& params) -> QCoro::Task<Json> {
    co_await upload->future().get();
    co_return Json{{"subscription", {{"id", "sub-9"}, {"name", "Block"}, {"source", "user_managed"},
                                     {"entry_count", params["entries"].size()}}}};
  };
  tunnelActive_ = true;
  // The extension is in capitals on purpose: the suggested name must lose it whatever its case,
  // giving Block.
  const std::string file = dir_.file("Block.LIST").string();
  {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    std::fputs("ads.example\nDOMAIN-SUFFIX,track.example,DIRECT\n", out);
    std::fclose(out);
  }
  pickedFile_ = file;
  open();
  click(QStringLiteral("rule_subscription_file_import"));
  // Already true before the file has been read, so the flag covers the whole import, its two
  // questions included.
  EXPECT_TRUE(page_->importing());
  test::waitUntil([&] { return find(QStringLiteral("rule_import_action_block")) != nullptr; });
  click(QStringLiteral("rule_import_action_block"));
  test::waitUntil([&] { return find(QStringLiteral("rule_group_name_field")) != nullptr; });
  auto* name = find<QLineEdit>(QStringLiteral("rule_group_name_field"));
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->text(), QStringLiteral("Block"));
  name->setText(QStringLiteral("   "));
  click(QStringLiteral("rule_group_name_confirm"));
  EXPECT_NE(find(QStringLiteral("rule_group_name_field")), nullptr) << "a blank name keeps the dialog open";
  // The blanks around the name are cut off before it is stored, so the list below holds it without
  // them.
  name->setText(QStringLiteral(" 拦截 "));
  click(QStringLiteral("rule_group_name_confirm"));
  test::waitUntil([&] { return !page_->importing(); });
  test::drainEvents();
  const auto list = store_->scopeList(store_->currentScope());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "拦截");
  // The block button chosen above becomes the group's default action, reject.
  EXPECT_EQ(list[0].defaultAction, RuleSubscriptionAction::reject);
  // The row is looked up by the id the store gives it now; the panel's sub-9 is not known while
  // the upload waits.
  EXPECT_EQ(labelIn(QStringLiteral("sub-") + QString::fromStdString(list[0].id), "rule_row_subtitle"),
            QStringLiteral("本地已生效 · 正在同步到云端"));
  // The rules were pushed while the gate was still closed: a local group takes effect without
  // waiting for the cloud.
  EXPECT_EQ(reloads_, 1);
  upload->complete();
  // The page's import ended long before, so this message comes from the watch it keeps on the
  // upload's completion.
  test::waitUntil([&] { return toast() == QStringLiteral("规则文件已同步到云端"); });
}

TEST_F(ListFixture, FilesThatCannotBecomeAGroupStoreNothing) {
  answer("user.list_rule_subscriptions", Json::parse(R"({"subscriptions": []})"));
  // Exactly the size limit, and a line of no rule in it: past the size check, nothing to import.
  std::string atLimit = "#";
  // 5 * 1024 * 1024 = 5242880 bytes, the first one included. The first case below has one byte
  // more and is turned away before the action question.
  atLimit.resize(5242880, 'x');
  // A label of 64 characters, one more than DNS allows. The expected message says that such a rule
  // works on this device only, so no group can be made of it for the cloud.
  const std::string localOnly = "domain:" + std::string(64, 'a') + ".lan\n";
  const struct {
    // In the conflict case three hosts appear twice each with differing actions, which counts as 3
    // conflicts, not 6 lines. The case with bytes that are not valid UTF-8 fails in the decoder.
    std::string content;
    const char* answer;  // the action dialog's button, none when the dialog is not reached
    const char* shown;   // the message's first line (an error's diagnostic code follows); "" for none
    bool prefix;         // `shown` only begins that line
  } cases[] = {
      {std::string(5242881, 'a'), nullptr, "文件超过 5 MiB", false},
      {atLimit, "rule_import_action_proxy", "文件中没有可导入的规则", true},
      {std::string("ads.example\n\xff\xfe\n"), "rule_import_action_proxy", "", true},  // the decoder's own words
      {"DOMAIN,a.example,DIRECT\nDOMAIN,a.example,REJECT\nDOMAIN,b.example,DIRECT\nDOMAIN,b.example,PROXY\n"
       "DOMAIN,c.example,DIRECT\nDOMAIN,c.example,PROXY\n",
       "rule_import_action_proxy", "文件中同一规则存在不同动作，请先消除 3 处冲突", false},
      {localOnly, "rule_import_action_proxy", "文件里的规则只能在本机生效，无法新建云端规则组", true},
      {"ads.example\n", "rule_import_action_cancel", "", false},  // cancelled: no parse, no message
  };
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    delete currentAppToast();
    const std::string file = dir_.file("rules.txt").string();
    std::FILE* out = std::fopen(file.c_str(), "wb");
    std::fwrite(c.content.data(), 1, c.content.size(), out);
    std::fclose(out);
    pickedFile_ = file;
    click(QStringLiteral("rule_subscription_file_import"));
    // A file over the limit never reaches the action question, so for it the end of the import is
    // awaited; waiting for a button would run into the time limit.
    test::waitUntil([&] { return c.answer ? find(QString::fromLatin1(c.answer)) != nullptr : !page_->importing(); });
    if (c.answer) click(QString::fromLatin1(c.answer));
    test::waitUntil([&] { return !page_->importing(); });
    test::drainEvents();
    const QString firstLine = toast().section(QLatin1Char('\n'), 0, 0);
    if (c.prefix) {
      EXPECT_TRUE(firstLine.startsWith(QString::fromUtf8(c.shown))) << toast().toStdString();
      // Every text starts with the empty string, so for the decoder's case this line is the real
      // check: some message must be shown.
      EXPECT_FALSE(toast().isEmpty());
    } else {
      EXPECT_EQ(firstLine, QString::fromUtf8(c.shown)) << toast().toStdString();
    }
    EXPECT_EQ(find(QStringLiteral("rule_group_name_field")), nullptr) << "no name asked";
    // After each refusal the button must work again, or the next case could not start its import.
    EXPECT_TRUE(find<QPushButton>(QStringLiteral("rule_subscription_file_import"))->isEnabled());
    EXPECT_TRUE(store_->scopeList(store_->currentScope()).empty());
  }
  // Counted over all the cases: not one of them asked the panel to create a group.
  EXPECT_EQ(std::count(actions_.begin(), actions_.end(), "user.create_rule_subscription_from_entries"), 0);
}

// The page removed while the group's name is asked: a name given then stores nothing.
TEST_F(ListFixture, APageGoneWhileTheNameIsAskedStoresNothing) {
  answer("user.list_rule_subscriptions", Json::parse(R"({"subscriptions": []})"));
  pickedFile_ = dir_.file("rules.txt").string();
  {
    std::FILE* out = std::fopen(pickedFile_->c_str(), "wb");
    std::fputs("ads.example\n", out);
    std::fclose(out);
  }
  open();
  click(QStringLiteral("rule_subscription_file_import"));
  test::waitUntil([&] { return find(QStringLiteral("rule_import_action_block")) != nullptr; });
  click(QStringLiteral("rule_import_action_block"));
  test::waitUntil([&] { return find(QStringLiteral("rule_group_name_field")) != nullptr; });
  delete page_.data();
  test::drainEvents();
  if (QWidget* still = find(QStringLiteral("rule_group_name_confirm"))) static_cast<QAbstractButton*>(still)->click();
  test::drainEvents();
  EXPECT_TRUE(store_->scopeList(store_->currentScope()).empty());
  // Imports waiting for their upload are kept under this key. With none there, nothing is left to
  // be created at a later sync.
  EXPECT_FALSE(prefs_.getString("rule_sub_create_pending_v1__ap").has_value());
  EXPECT_EQ(toast(), QString());
}

// A group whose upload the panel refuses stays in force here, and the page says the sync is left
// for later.
TEST_F(ListFixture, AnUnfinishedUploadIsToldAndTheGroupStays) {
  answer("user.list_rule_subscriptions", Json::parse(R"({"subscriptions": []})"));
  // The panel turns the upload down, while the steps on this device go through as usual.
  fail("user.create_rule_subscription_from_entries", "panel down");
  pickedFile_ = dir_.file("rules.list").string();
  {
    std::FILE* out = std::fopen(pickedFile_->c_str(), "wb");
    std::fputs("ads.example\n", out);
    std::fclose(out);
  }
  open();
  click(QStringLiteral("rule_subscription_file_import"));
  test::waitUntil([&] { return find(QStringLiteral("rule_import_action_proxy")) != nullptr; });
  click(QStringLiteral("rule_import_action_proxy"));
  test::waitUntil([&] { return find(QStringLiteral("rule_group_name_confirm")) != nullptr; });
  click(QStringLiteral("rule_group_name_confirm"));
  test::waitUntil([&] { return toast() == QStringLiteral("规则已在本地生效；云端同步未完成，记录已保留，将在下次同步时重试"); });
  const auto list = store_->scopeList(store_->currentScope());
  ASSERT_EQ(list.size(), 1u);
  // The suggested name, the file's name without its extension, was confirmed unchanged.
  EXPECT_EQ(list[0].name, "rules");
  // The row goes on saying that the sync is under way even after the failure, because the kept
  // record is still due to be sent.
  EXPECT_EQ(labelIn(QStringLiteral("sub-") + QString::fromStdString(list[0].id), "rule_row_subtitle"),
            QStringLiteral("本地已生效 · 正在同步到云端"));
}

// A refused refresh sets the failure notice and says so; the next pull takes the notice away.
TEST_F(ListFixture, ARefusedRefreshLeavesItsNoticeUntilTheNextPull) {
  answer("user.list_rule_subscriptions", Json::parse(kTwoSubs));
  open();
  // Set after the page has opened, so the list is filled and the refusal meets only the pull.
  fail("user.refresh_rule_subscriptions", "offline");
  test::LogCapture log;
  test::waitFor(page_->pullRefresh());
  test::drainEvents();
  EXPECT_EQ(log.count("[RuleSubList] refresh failed: "), 1u);
  // The notice stays on the page while the toast passes. Both begin with the same text, and the
  // notice has the diagnostic code on a line below it.
  const QString notice = labelIn(QStringLiteral("rule_subscription_failure_notice"),
                                 "rule_subscription_failure_notice_text");
  EXPECT_TRUE(notice.startsWith(QStringLiteral("刷新失败,请稍后重试\n"))) << notice.toStdString();
  EXPECT_TRUE(notice.contains(QStringLiteral("诊断码")));
  EXPECT_TRUE(toast().startsWith(QStringLiteral("刷新失败,请稍后重试"))) << toast().toStdString();
  EXPECT_NE(find(QStringLiteral("sub-A")), nullptr) << "the list shows what the store holds";

  std::optional<Completer<void>> gate;
  gate.emplace();
  handlers_["user.refresh_rule_subscriptions"] = [&](const Json&) -> QCoro::Task<Json> {
    co_await gate->future().get();
    co_return Json::parse(kTwoSubs);
  };
  click(QStringLiteral("rule_subscription_refresh"));
  // Checked while the answer is still held back, so it is the start of the pull that clears the
  // notice and not its success.
  EXPECT_EQ(find(QStringLiteral("rule_subscription_failure_notice")), nullptr) << "cleared when the pull starts";
  gate->complete();
  // The handler refers to the gate in this function, so the refresh has to end before the test
  // returns.
  test::waitUntil([&] { return !page_->refreshing(); });
}

// The page removed while the panel removes a subscription: the refusal is still logged, nothing
// is shown and no rules are pushed.
TEST_F(ListFixture, APageGoneWhileADeleteWaitsShowsNothing) {
  answer("user.list_rule_subscriptions", Json::parse(kTwoSubs));
  std::optional<Completer<void>> gate;
  gate.emplace();
  // Waits, then fails, so that the refusal arrives after the page has been deleted.
  handlers_["user.remove_rule_subscription"] = [&](const Json&) -> QCoro::Task<Json> {
    co_await gate->future().get();
    throw StateError("panel down");
    co_return Json();
  };
  tunnelActive_ = true;
  open();
  click(QStringLiteral("sub-B-delete"));
  click(QStringLiteral("rule_sub_delete_confirm"));
  // The page may go only once the request has reached the panel; deleted sooner, it would test an
  // unanswered question instead of a running delete.
  test::waitUntil([&] { return std::count(actions_.begin(), actions_.end(), "user.remove_rule_subscription") == 1; });
  delete page_.data();
  test::LogCapture log;
  gate->complete();
  test::waitUntil([&] { return log.count("[RuleSubList] delete failed: ") == 1; });
  test::drainEvents();
  EXPECT_EQ(toast(), QString());
  // A connection is active here, so zero means that the push was left out and not that there was
  // nothing to push to.
  EXPECT_EQ(reloads_, 0);
}

}  // namespace
}  // namespace kq

namespace kq {
namespace {

// Light, dark and Arabic, on both sides of 500 px: the list with rows and the global-mode notice,
// the empty list, the airport's groups alone, the quota warning with a failure notice and a local
// group still syncing, the detail and the delete question.
TEST_F(ListFixture, Screenshots) {
  // The preference that keeps imports waiting for their upload at the airport ap. The record's
  // local id turns up again in the row's name, sub-local-file-1.
  const char* kPendingKey = "rule_sub_create_pending_v1__ap";
  const char* kPendingImport = R"([{"operation_id": "op1", "local_id": "local-file-1", "name": "从文件导入的规则",
      "entries": [{"host": "domain:a.lan", "action": "block"}], "created_at": 1000}])";
  // Keeps the pending import from completing, so its row stays in the syncing state for the
  // picture.
  fail("user.create_rule_subscription_from_entries", "panel down");
  // In the notices state 450000 of 500000 entries are used, which is 90 % and enough for the quota
  // bar's warning.
  const struct {
    const char* name;
    const char* metadata;
  } states[] = {{"rows", kTwoSubs},
                {"empty", R"({"subscriptions": []})"},
                {"defaults", R"({"subscriptions": [], "default_groups": [{"group_id": "airport_block", "name": "拦截",
                    "category": "block", "entry_count": 1200}, {"group_id": "airport_direct", "name": "直连",
                    "category": "direct", "entry_count": 40}]})"},
                {"notices", R"({"subscriptions": [{"id": "A", "name": "Ads", "url": "https://rules.example/a.list",
                    "priority": 1, "entry_count": 450000, "size_bytes": 9000000, "truncated": true}],
                    "quota_entries": 500000, "quota_subscriptions": 3})"}};
  for (const bool light : {true, false}) {
    test::applyBuiltInTheme(light);
    for (const char* language : {"en_US", "ar_EG"}) {
      for (const int width : {499, 500}) {
        for (const auto& state : states) {
          delete page_.data();
          delete currentAppToast();
          answer("user.list_rule_subscriptions", Json::parse(state.metadata));
          const bool notices = std::string(state.name) == "notices";
          if (notices) {
            // The pending import has to be in the preferences before the store is cleared and
            // reset, since the local group's row is expected from it once the page opens.
            prefs_.setString(kPendingKey, kPendingImport);
            store_->clearAccountState();
          }
          store_->resetForAirport("ap", 1);
          test::setLanguage(&window_, language);
          window_.resize(width, 760);
          globalMode_ = std::string(state.name) == "rows";
          open();
          page_->resize(width, 760);
          if (notices) {
            fail("user.refresh_rule_subscriptions", "offline");
            test::waitFor(page_->pullRefresh());
            delete currentAppToast();
            EXPECT_NE(find(QStringLiteral("rule_subscription_failure_notice")), nullptr);
            EXPECT_TRUE(find(QStringLiteral("rule_quota_bar"))->property("warning").toBool());
            auto* subtitle = find(QStringLiteral("sub-local-file-1"))->findChild<PlainTextLabel*>(QStringLiteral("rule_row_subtitle"));
            ASSERT_NE(subtitle, nullptr);
            // The same English text is expected in both runs, so under ar_EG this line falls back
            // to English.
            EXPECT_EQ(subtitle->fullText(), QStringLiteral("Active locally · syncing to the cloud"));
          }
          test::drainEvents();
          // Gives names such as rows_light_en_US_499, so that no two combinations write to the
          // same picture.
          const QString tag = QStringLiteral("%1_%2_%3_%4")
                                  .arg(QString::fromLatin1(state.name), light ? QStringLiteral("light") : QStringLiteral("dark"),
                                       QString::fromLatin1(language))
                                  .arg(width);
          test::saveScreenshot(&window_, QStringLiteral("rule_list_") + tag);
          if (notices) {
            delete page_.data();
            // The store may still be writing the pending record or trying its upload. Removing the
            // preference before both have ended could let a late write bring it back into the next
            // state.
            test::waitUntil([&] { return store_->writesPending() == 0 && store_->drainsRunning() == 0; });
            prefs_.remove(kPendingKey);
            store_->clearAccountState();
          }
          if (std::string(state.name) == "empty") {
            // The group import's question with its details open.
            pickedFile_ = dir_.file("Blocked.list").string();
            // One line for each kind the summary can meet: a plain rule, its duplicate, a host
            // with an overlong label, a USER-AGENT line, an unreadable line and a rule with its
            // own action. The file is emptied first because the name is used again on each pass.
            std::ofstream(*pickedFile_, std::ios::trunc)
                << "ads.example\nads.example\ndomain:" << std::string(64, 'a') << ".lan\n"
                << "USER-AGENT,curl*\n???\nDOMAIN-SUFFIX,track.example,REJECT\n";
            click(QStringLiteral("rule_subscription_file_import"));
            test::waitUntil([&] { return find(QStringLiteral("rule_import_action_block")) != nullptr; });
            click(QStringLiteral("rule_import_action_block"));
            test::waitUntil([&] { return find(QStringLiteral("rule_import_summary_toggle")) != nullptr; });
            test::tapWidget(find(QStringLiteral("rule_import_summary_toggle")));
            test::drainEvents();
            const auto asked = window_.findChildren<QDialog*>();
            ASSERT_FALSE(asked.isEmpty());
            test::saveScreenshot(asked.back(), QStringLiteral("rule_import_group_") + tag);
            click(QStringLiteral("rule_group_name_cancel"));
            test::waitUntil([&] { return !page_->importing(); });
          }
          // The delete question and the detail need a record, and are pictured for this state
          // alone.
          if (std::string(state.name) != "rows") continue;
          click(QStringLiteral("sub-B-delete"));
          // The question is a window of its own above the page.
          const auto dialogs = window_.findChildren<QDialog*>();
          ASSERT_FALSE(dialogs.isEmpty());
          test::saveScreenshot(dialogs.back(), QStringLiteral("rule_delete_question_") + tag);
          click(QStringLiteral("rule_sub_delete_cancel"));
          page_->openSubscription(store_->scopeList(store_->currentScope()).front());
          test::drainEvents();
          test::saveScreenshot(&window_, QStringLiteral("rule_detail_") + tag);
          // Closes the detail so that the page takes its back handler away before the next state
          // begins.
          page_->closeOpenSubscription();
        }
      }
    }
  }
  // The loop ends on the dark theme, so the light one is put back.
  test::applyBuiltInTheme(true);
}

}  // namespace
}  // namespace kq
