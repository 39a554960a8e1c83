// The list page over a real rule store whose panel answers are scripted: what each state shows,
// what each action sends and says, and that a page gone meanwhile shows nothing.
#include "client/rule_subscriptions/ui/rule_sub_list.h"
#include "client/rule_subscriptions/ui/rule_screen_fixture.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QLocale>
#include <QtGui/QMouseEvent>
#include <QtGui/QWheelEvent>
#include <QtCore/QRegularExpression>
#include <QtWidgets/QCheckBox>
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
#include "client/ui_kit/testing/screen_shots.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

class ListFixture : public test::RuleScreenFixture {};

const char* kTwoSubs = R"({"subscriptions": [
    {"id": "B", "name": "", "url": "https://rules.example/b.list", "priority": 2, "entry_count": 1000,
     "size_bytes": 2048, "last_error": "上游 503"},
    {"id": "A", "name": "<b>Ads</b>", "url": "https://rules.example/a.list", "priority": 1, "entry_count": 5}],
  "default_groups": [{"group_id": "airport_block", "name": "拦截", "category": "block"}],
  "quota_entries": 500000, "quota_subscriptions": 5})";

TEST_F(ListFixture, SectionsFollowWhatTheStoreHolds) {
  const struct {
    const char* metadata;
    bool empty, defaults, heading, rows;
  } cases[] = {
      {R"({"subscriptions": []})", true, false, false, false},
      {R"({"subscriptions": [], "default_groups": [{"group_id": "airport_direct"}]})", false, true, false, false},
      {R"({"subscriptions": [{"id": "A"}]})", false, false, false, true},
      {kTwoSubs, false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata);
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
  globalMode_ = true;
  open();
  auto* rows = find(QStringLiteral("rule_subscription_rows"));
  ASSERT_NE(rows, nullptr);
  const auto cards = rows->findChildren<QWidget*>(QRegularExpression(QStringLiteral("^sub-[AB]$")));
  ASSERT_EQ(cards.size(), 2);
  EXPECT_LT(cards[0]->y() + (cards[0]->objectName() == QStringLiteral("sub-A") ? 0 : 100000),
            cards[1]->y() + (cards[1]->objectName() == QStringLiteral("sub-A") ? 0 : 100000))
      << "A (priority 1) stands first";
  EXPECT_EQ(labelIn(QStringLiteral("sub-B"), "rule_row_title"), QStringLiteral("(未命名)"));
  EXPECT_EQ(labelIn(QStringLiteral("sub-B"), "rule_row_stats"), QStringLiteral("1.0k 条 · 2.0 KB"));
  EXPECT_EQ(labelIn(QStringLiteral("sub-B"), "rule_row_error"), QStringLiteral("上游 503"));
  auto* title = find(QStringLiteral("sub-A"))->findChild<QLabel*>(QStringLiteral("rule_row_title"));
  EXPECT_EQ(title->text(), QStringLiteral("<b>Ads</b>"));
  EXPECT_EQ(title->textFormat(), Qt::PlainText);
  EXPECT_EQ(labelIn(QStringLiteral("rule_quota_card"), "rule_quota_line"),
            QStringLiteral("已启用 2/5 个订阅 · 1.0k/500.0k 条目"));
  EXPECT_NE(find(QStringLiteral("rule_subscription_global_notice")), nullptr);
  // The airport's group: a switch and a copy button, no delete.
  EXPECT_NE(find(QStringLiteral("airport_default_group_airport_block_copy")), nullptr);
  EXPECT_NE(find(QStringLiteral("airport_default_group_airport_block_switch")), nullptr);
  EXPECT_EQ(find(QStringLiteral("sub-default:airport_block-delete")), nullptr);
  EXPECT_NE(find(QStringLiteral("sub-A-delete")), nullptr);
}

TEST_F(ListFixture, AFailedToggleSaysSoAndTheSwitchShowsTheStoresValue) {
  answer("user.list_rule_subscriptions", Json::parse(kTwoSubs));
  open();
  test::LogCapture log;
  fail("user.update_rule_subscription", "offline");
  click(QStringLiteral("sub-A-switch"));
  test::waitUntil([&] { return log.count("[RuleSubList] toggle failed: ") == 1; });
  test::drainEvents();
  EXPECT_TRUE(find<QCheckBox>(QStringLiteral("sub-A-switch"))->isChecked());
  EXPECT_TRUE(toast().startsWith(QStringLiteral("切换失败,请稍后重试")));
  EXPECT_EQ(reloads_, 0);
}

TEST_F(ListFixture, AChangeReachesTheRunningConnectionAndARefusalIsNoCrash) {
  answer("user.list_rule_subscriptions", Json::parse(kTwoSubs));
  answer("user.update_rule_subscription", Json::parse(R"({"id": "A", "enabled": false})"));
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
    delete currentAppToast();
    tunnelActive_ = c.active;
    reloadAnswer_ = c.answer;
    test::LogCapture log;
    const int before = reloads_;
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
  EXPECT_EQ(store_->scopeList(store_->currentScope()).size(), 2u);

  click(QStringLiteral("sub-B-delete"));
  click(QStringLiteral("rule_sub_delete_confirm"));
  test::waitUntil([&] { return store_->scopeList(store_->currentScope()).size() == 1u; });
  test::waitUntil([&] { return reloads_ == 1; });
  EXPECT_EQ(find(QStringLiteral("sub-B")), nullptr);

  click(QStringLiteral("sub-A-delete"));
  QWidget* question = find(QStringLiteral("rule_sub_delete_confirm"));
  ASSERT_NE(question, nullptr);
  delete page_.data();  // the page goes while the question is open
  test::drainEvents();
  if (QWidget* still = find(QStringLiteral("rule_sub_delete_confirm"))) static_cast<QAbstractButton*>(still)->click();
  test::drainEvents();
  EXPECT_EQ(store_->scopeList(store_->currentScope()).size(), 1u) << "no answer, nothing deleted";
  EXPECT_EQ(reloads_, 1);
}

TEST_F(ListFixture, AnOpenDetailTakesTheBackActionUntilClosed) {
  answer("user.list_rule_subscriptions", Json::parse(kTwoSubs));
  open();
  EXPECT_TRUE(handlers.empty()) << "no detail, no handler";
  page_->openSubscription(store_->scopeList(store_->currentScope()).front());
  EXPECT_NE(find(QStringLiteral("rule_sub_detail")), nullptr);
  EXPECT_FALSE(find(QStringLiteral("rule_subscription_add"))->isVisible());
  ASSERT_EQ(handlers.size(), 1u);
  EXPECT_TRUE(handlers.back()());
  EXPECT_TRUE(handlers.empty());
  EXPECT_EQ(page_->openSubscriptionId(), std::nullopt);
  EXPECT_FALSE(page_->closeOpenSubscription());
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
  EXPECT_EQ(find(QStringLiteral("rule_sub_editor")), nullptr);
  click(QStringLiteral("rule_detail_edit"));
  test::waitUntil([&] { return find(QStringLiteral("entry_block_domain:a.example")) != nullptr; });
  ASSERT_NE(find(QStringLiteral("rule_sub_editor")), nullptr);
  ASSERT_EQ(handlers.size(), 2u) << "the list's and the editor's";
  // A change in the list page (here a rebuild) keeps the editor and its loaded entries.
  page_->rebuild();
  test::drainEvents();
  EXPECT_NE(find(QStringLiteral("entry_block_domain:a.example")), nullptr);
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
  EXPECT_FALSE(page_->loading());
  EXPECT_NE(find(QStringLiteral("rule_subscription_empty")), nullptr);
  EXPECT_EQ(toast(), QString());
}

TEST_F(ListFixture, ARowDroppedByItsHandleSendsTheNewOrder) {
  answer("user.list_rule_subscriptions", Json::parse(R"({"subscriptions": [
      {"id": "A", "priority": 1}, {"id": "B", "priority": 2}, {"id": "C", "priority": 3}]})"));
  std::vector<std::string> sent;
  handlers_["user.update_rule_subscription"] = [&](const Json& params) -> QCoro::Task<Json> {
    sent.push_back(params["id"].get<std::string>() + ":" + std::to_string(params["priority"].get<int>()));
    co_return Json::object();
  };
  tunnelActive_ = true;
  open();
  QWidget* first = find(QStringLiteral("sub-A"));
  QWidget* last = find(QStringLiteral("sub-C"));
  auto* handle = first->findChild<QWidget*>(QStringLiteral("rule_row_drag_handle"));
  ASSERT_NE(handle, nullptr);
  const QPoint below = last->mapToGlobal(QPoint(4, last->height() - 2));
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), handle->mapToGlobal(QPointF(2, 2)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(handle, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(handle->mapFromGlobal(below)), QPointF(below), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(handle, &release);
  test::waitUntil([&] { return reloads_ == 1; });
  std::vector<std::string> order;
  for (const auto& r : store_->scopeList(store_->currentScope())) order.push_back(r.id);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_EQ(sent, (std::vector<std::string>{"B:1", "C:2", "A:3"}));
  // A tap on the row's surface opens it; the handle alone drags.
  EXPECT_EQ(page_->openSubscriptionId(), std::nullopt);
}

TEST_F(ListFixture, ACopiedDefaultGroupOpensAsAnEditableGroup) {
  answer("user.list_rule_subscriptions", Json::parse(kTwoSubs));
  std::optional<Completer<void>> gate;
  gate.emplace();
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
  test::waitFor(page_->copyDefaultGroup(store_->currentScopeEntries().front()));  // a second copy ends at once
  gate->complete();
  test::waitUntil([&] { return page_->copying().empty(); });
  EXPECT_EQ(page_->openSubscriptionId(), "u7");
  EXPECT_EQ(handlers.size(), 1u);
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
  QWidget* viewport = find<QScrollArea>(QStringLiteral("rule_subscription_scroll"))->viewport();
  const auto turnUp = [viewport] {
    const QPointF at(20, 20);
    QWheelEvent event(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(viewport, &event);
  };
  turnUp();
  EXPECT_FALSE(page_->refreshing()) << "one notch is not yet a pull";
  turnUp();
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
    data["subscriptions"][1]["was_updated"] = true;
    co_return data;
  };
  click(QStringLiteral("rule_subscription_refresh"));
  EXPECT_TRUE(page_->refreshing());
  test::waitFor(page_->pullRefresh());  // a second pull ends at once
  gate->complete();
  test::waitUntil([&] { return !page_->refreshing(); });
  test::drainEvents();
  EXPECT_EQ(std::count(actions_.begin(), actions_.end(), "user.refresh_rule_subscriptions"), 1);
  EXPECT_NE(find(QStringLiteral("sub-A"))->findChild<QWidget*>(QStringLiteral("rule_row_updated")), nullptr);
  clock_.advance(RuleSubList::kUpdateMarkTime);
  test::drainEvents();
  EXPECT_EQ(find(QStringLiteral("sub-A"))->findChild<QWidget*>(QStringLiteral("rule_row_updated")), nullptr);
}

TEST_F(ListFixture, AFileBecomesALocalGroupInForceAtOnce) {
  answer("user.list_rule_subscriptions", Json::parse(R"({"subscriptions": []})"));
  std::optional<Completer<void>> upload;
  upload.emplace();
  handlers_["user.create_rule_subscription_from_entries"] = [&](const Json& params) -> QCoro::Task<Json> {
    co_await upload->future().get();
    co_return Json{{"subscription", {{"id", "sub-9"}, {"name", "Block"}, {"source", "user_managed"},
                                     {"entry_count", params["entries"].size()}}}};
  };
  tunnelActive_ = true;
  const std::string file = dir_.file("Block.LIST").string();
  {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    std::fputs("ads.example\nDOMAIN-SUFFIX,track.example,DIRECT\n", out);
    std::fclose(out);
  }
  pickedFile_ = file;
  open();
  click(QStringLiteral("rule_subscription_file_import"));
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
  name->setText(QStringLiteral(" 拦截 "));
  click(QStringLiteral("rule_group_name_confirm"));
  test::waitUntil([&] { return !page_->importing(); });
  test::drainEvents();
  const auto list = store_->scopeList(store_->currentScope());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "拦截");
  EXPECT_EQ(list[0].defaultAction, RuleSubscriptionAction::reject);
  EXPECT_EQ(labelIn(QStringLiteral("sub-") + QString::fromStdString(list[0].id), "rule_row_subtitle"),
            QStringLiteral("本地已生效 · 正在同步到云端"));
  EXPECT_EQ(reloads_, 1);
  upload->complete();
  test::waitUntil([&] { return toast() == QStringLiteral("规则文件已同步到云端"); });
}

TEST_F(ListFixture, FilesThatCannotBecomeAGroupStoreNothing) {
  answer("user.list_rule_subscriptions", Json::parse(R"({"subscriptions": []})"));
  const struct {
    std::string content;
    bool asksAction;
    const char* shown;
  } cases[] = {
      {std::string(5242881, 'a'), false, "文件超过 5 MiB"},
      {std::string("ads.example\n\xff\xfe\n"), true, ""},
      {"DOMAIN,a.example,DIRECT\nDOMAIN,a.example,REJECT\n", true, "文件中同一规则存在不同动作，请先消除 "},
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
    test::waitUntil([&] { return c.asksAction ? find(QStringLiteral("rule_import_action_proxy")) != nullptr
                                              : !page_->importing(); });
    if (c.asksAction) click(QStringLiteral("rule_import_action_proxy"));
    test::waitUntil([&] { return !page_->importing(); });
    test::drainEvents();
    EXPECT_TRUE(toast().startsWith(QString::fromUtf8(c.shown))) << toast().toStdString();
    EXPECT_FALSE(toast().isEmpty());
    EXPECT_TRUE(store_->scopeList(store_->currentScope()).empty());
  }
}

}  // namespace
}  // namespace kq

namespace kq {
namespace {

// Light, dark and Arabic, on both sides of 500 px: the list with rows and notices, the empty list,
// the detail, the delete question and the add dialog's preview.
TEST_F(ListFixture, Screenshots) {
  const struct {
    const char* name;
    const char* metadata;
  } states[] = {{"rows", kTwoSubs}, {"empty", R"({"subscriptions": []})"}};
  for (const bool light : {true, false}) {
    test::applyBuiltInTheme(light);
    for (const char* language : {"en_US", "ar_EG"}) {
      for (const int width : {499, 500}) {
        for (const auto& state : states) {
          delete page_.data();
          delete currentAppToast();
          answer("user.list_rule_subscriptions", Json::parse(state.metadata));
          store_->resetForAirport("ap", 1);
          test::setLanguage(&window_, language);
          window_.resize(width, 760);
          globalMode_ = std::string(state.name) == "rows";
          open();
          page_->resize(width, 760);
          test::drainEvents();
          const QString tag = QStringLiteral("%1_%2_%3_%4")
                                  .arg(QString::fromLatin1(state.name), light ? QStringLiteral("light") : QStringLiteral("dark"),
                                       QString::fromLatin1(language))
                                  .arg(width);
          test::saveScreenshot(&window_, QStringLiteral("rule_list_") + tag);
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
          page_->closeOpenSubscription();
        }
      }
    }
  }
  test::applyBuiltInTheme(true);
}

}  // namespace
}  // namespace kq
