// The detail page over a real rule store whose panel answers are scripted: what each kind of
// record shows and allows, its tiles, the editor in both forms, and each action's outcome, also
// when the page went away meanwhile.
#include "client/rule_subscriptions/ui/rule_sub_detail.h"

#include <gtest/gtest.h>

#include <QtGui/QAccessible>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>

#include "client/foundation/async/shared_task.h"
#include "client/rule_subscriptions/ui/rule_screen_fixture.h"
#include "client/rule_subscriptions/ui/rule_sub_editor.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "client/ui_kit/controls/scroll_area_accessibility.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/widget_tap.h"

namespace kq {
namespace {

using test::Json;

// The tests lean on these numbers. "up" has a URL, an upstream error and 100 entries, all block,
// so it has no unspecified entry. "mine" is user_managed without a URL, and its 2 + 3 + 1 + 1 = 7
// entries fill all four actions. The default group gives a total of 50 but no breakdown, and the
// tests address it as "default:airport_block".
const char* kRecords = R"({"subscriptions": [
    {"id": "up", "name": "Ads", "url": "https://rules.example/ads.list", "priority": 1, "entry_count": 100,
     "format": "clash_full", "action_breakdown": {"direct": 0, "proxy": 0, "block": 100, "unspecified": 0},
     "sha256": "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789", "size_bytes": 4096,
     "last_error": "上游 503"},
    {"id": "mine", "name": "Mine", "source": "user_managed", "priority": 2, "entry_count": 7, "format": "domain_list",
     "action_breakdown": {"direct": 2, "proxy": 3, "block": 1, "unspecified": 1}}],
  "default_groups": [{"group_id": "airport_block", "name": "拦截", "category": "block", "entry_count": 50}]})";

// Puts one detail page at a time into the fixture's window and records what it reports through its
// callbacks. Answers are scripted per panel action before the step that asks for them.
class DetailFixture : public test::RuleScreenFixture {
 protected:
  // The list answer must be scripted before the refresh that fetches it. The page reads its record
  // from the store, so the store has to be filled before a page is built.
  DetailFixture() {
    answer("user.list_rule_subscriptions", Json::parse(kRecords));
    (void)test::waitFor(store_->refresh(false));
  }
  // The page goes first, while the counters its callbacks write to and the fixture's store, clock
  // and runner still exist. If a test already deleted it, the QPointer is null and the delete does
  // nothing.
  ~DetailFixture() override { delete detail_.data(); }

  // Replaces the page. The old one is deleted before the new one is built, so lookups by object
  // name cannot find its widgets. The counters and the back handler list are not reset, so a test
  // that shows several pages sees running totals.
  RuleSubDetail& show(const std::string& id, bool embedded) {
    delete detail_.data();
    RuleSubDetailParts parts;
    parts.store = store_.get();
    parts.subscriptionId = id;
    parts.embedded = embedded;
    parts.close = [this] { ++closed_; };
    parts.changed = [this] { ++changes_; };
    parts.deleted = [this] { ++deleted_; };
    parts.globalRouteMode = [this] { return globalMode_; };
    // Stands in for the shell's stack of back handlers. The id is the size after the push, so the
    // first handler gets 1. Removal ignores the id and drops the newest, which is enough while at
    // most one handler is registered. This list is separate from handlers_, which holds the
    // scripted panel answers.
    parts.addBackHandler = [this](std::function<bool()> handler) {
      handlers.push_back(std::move(handler));
      return static_cast<int>(handlers.size());
    };
    parts.removeBackHandler = [this](int) { handlers.pop_back(); };
    parts.clock = &clock_;
    parts.runner = &runner_;
    // The window is the parent, so widget lookups and dialogs work as in a shown page. The core
    // and file picker parts stay at their defaults.
    detail_ = new RuleSubDetail(std::move(parts), &window_);
    detail_->resize(640, 760);
    detail_->show();
    test::drainEvents();
    return *detail_;
  }
  // An absent label gives a null string, so comparing with an expected text fails instead of
  // crashing. An empty result does not tell a missing label from an empty one.
  QString text(const char* key) const {
    auto* label = find<QLabel>(QString::fromLatin1(key));
    return label ? label->text() : QString();
  }
  QPushButton* button(const char* key) const { return find<QPushButton>(QString::fromLatin1(key)); }
  // Answers a question that is already open. The work after a yes goes on asynchronously, so
  // callers wait for its outcome before checking it.
  void confirm(bool yes) {
    click(yes ? QStringLiteral("confirm_dialog_confirm") : QStringLiteral("confirm_dialog_cancel"));
  }

  QPointer<RuleSubDetail> detail_;
  int closed_ = 0, changes_ = 0, deleted_ = 0;
};

TEST_F(DetailFixture, EachKindOfRecordShowsWhatItAllows) {
  const struct {
    const char* id;
    const char* firstRow;     // the URL or the kind
    const char* edit;         // the edit or convert button's label, empty when neither
    bool refresh, refreshEnabled, remove;
  } cases[] = {
      {"up", "rule_detail_url", "转为可编辑", true, true, true},
      {"mine", "rule_detail_kind", "编辑全部规则", true, false, true},
      {"default:airport_block", "rule_detail_kind", "复制并修改", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    show(c.id, true);
    EXPECT_NE(find(QString::fromLatin1(c.firstRow)), nullptr);
    QPushButton* edit = button("rule_detail_edit");
    // A record has either an edit or a convert button, never neither in these cases, so whichever
    // exists is compared with the expected label.
    if (!edit) edit = button("rule_detail_convert");
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->text(), QString::fromUtf8(c.edit));
    EXPECT_EQ(button("rule_detail_refresh") != nullptr, c.refresh);
    // The enabled state is checked only where the button is expected. "mine" keeps the button but
    // disabled, as it has no URL to fetch from.
    if (c.refresh) {
      EXPECT_EQ(button("rule_detail_refresh")->isEnabled(), c.refreshEnabled);
    }
    EXPECT_EQ(button("rule_detail_delete") != nullptr, c.remove);
    EXPECT_EQ(find(QStringLiteral("rule_sub_detail_header")), nullptr) << "embedded: no header";
  }
  // Outside text stays plain; the errors and the global notice stand above the rows.
  show("up", false);
  EXPECT_EQ(text("rule_detail_last_error_text"), QStringLiteral("上游 503"));
  // The URL comes from outside; as plain text, Qt does not interpret markup in it.
  EXPECT_EQ(find<QLabel>(QStringLiteral("rule_detail_url_value"))->textFormat(), Qt::PlainText);
  EXPECT_EQ(find(QStringLiteral("rule_detail_global_notice")), nullptr);
  globalMode_ = true;
  // Changing the flag alone draws nothing: the page asks globalRouteMode while it redraws.
  detail_->redraw();
  EXPECT_NE(find(QStringLiteral("rule_detail_global_notice")), nullptr);

  // A record the store no longer holds: the text, no action, the header's fallback title.
  show("gone", false);
  EXPECT_NE(find(QStringLiteral("rule_detail_missing")), nullptr);
  EXPECT_EQ(button("rule_detail_delete"), nullptr);
  QWidget* header = find(QStringLiteral("rule_sub_detail_header"));
  ASSERT_NE(header, nullptr);
  // The title is read from the tooltip of the header's first label, so the check does not depend
  // on how the visible text is laid out.
  EXPECT_EQ(header->findChild<QLabel*>()->toolTip(), QStringLiteral("订阅详情"));
  auto* back = header->findChild<QAbstractButton*>();
  ASSERT_NE(back, nullptr);
  back->click();
  EXPECT_EQ(closed_, 1) << "the pushed page's back closes it";
}

TEST_F(DetailFixture, TilesOpenTheEditorOnTheirActionOnlyWhereEditable) {
  show("up", true);
  for (const char* key : {"rule_bucket_direct", "rule_bucket_proxy", "rule_bucket_block"}) {
    // "up" follows a URL and is not editable in place, so its tiles get no tap callback, even the
    // block tile with its 100 entries.
    EXPECT_FALSE(find<RuleBucketTile>(QString::fromLatin1(key))->tappable()) << key;
  }
  EXPECT_EQ(find(QStringLiteral("rule_bucket_unspecified")), nullptr) << "nothing unspecified, no tile";

  answer("user.list_rule_entries", Json::parse(R"({"entries": [
      {"host": "domain:p.example", "action": "proxy"}, {"host": "domain:d.example", "action": "direct"}],
      "next_cursor": null})"));
  show("mine", true);
  // With one unspecified entry the tile appears, but it does not open the editor even on an
  // editable record.
  EXPECT_FALSE(find<RuleBucketTile>(QStringLiteral("rule_bucket_unspecified"))->tappable());
  auto* proxy = find<RuleBucketTile>(QStringLiteral("rule_bucket_proxy"));
  ASSERT_TRUE(proxy->tappable());
  // The 3 is the record's own action_breakdown. The scripted entry page holds only one proxy
  // entry, so the tile does not count loaded entries.
  EXPECT_EQ(proxy->findChild<QLabel*>(QStringLiteral("rule_bucket_count"))->text(), QStringLiteral("3"));
  test::tapWidget(proxy);
  ASSERT_NE(detail_->editor(), nullptr);
  EXPECT_EQ(detail_->editorBucket(), RuleEntryAction::proxy);
  // Entries load asynchronously. Waiting for the proxy row first makes the next check meaningful:
  // the direct row came in the same answer, so its absence shows filtering and not a load still
  // pending.
  test::waitUntil([&] { return find(QStringLiteral("entry_proxy_domain:p.example")) != nullptr; });
  EXPECT_EQ(find(QStringLiteral("entry_direct_domain:d.example")), nullptr) << "only the tile's action";
  ASSERT_EQ(handlers.size(), 1u);
  // Plays the shell's back action. True means the press was consumed; closing the editor also
  // takes the handler off the list.
  EXPECT_TRUE(handlers.back()());
  EXPECT_FALSE(detail_->editing());
  EXPECT_TRUE(handlers.empty());
  EXPECT_FALSE(detail_->closeEmbeddedEditor()) << "a second back is the next handler's";

  // Pushed: the editor is a page of its own over the detail, with its own way back, and no back
  // handler of the detail's.
  show("mine", false);
  click(QStringLiteral("rule_detail_edit"));
  ASSERT_NE(detail_->editor(), nullptr);
  EXPECT_TRUE(detail_->editor()->isVisible());
  EXPECT_FALSE(find(QStringLiteral("rule_sub_detail_header"))->isVisible());
  EXPECT_TRUE(handlers.empty());
  click(QStringLiteral("rule_sub_editor_back"));
  // Lets pending events run before the editor pointer and the header's visibility are checked.
  test::drainEvents();
  EXPECT_EQ(detail_->editor(), nullptr);
  EXPECT_TRUE(find(QStringLiteral("rule_sub_detail_header"))->isVisible());
  EXPECT_EQ(closed_, 0) << "the editor's back returns to the detail";
}

// An assistive tool part way through the detail when the editor opens over it: the hidden body no
// longer counts its scroll bar, and asked by the id the tool holds for a child past its end, Qt's
// scroll area answers with a wild pointer.
TEST_F(DetailFixture, OpeningTheEditorLeavesAssistiveToolsNoScrollAreaWithFewerChildrenThanTheyRead) {
  installScrollAreaAccessibility();
  show("mine", false);
  // At 320 px the content is taller than the viewport, so the vertical scroll bar shows and counts
  // as a child. Without it there would be no child to lose.
  detail_->resize(640, 320);
  test::drainEvents();
  auto* body = find<QAbstractScrollArea>(QStringLiteral("rule_detail_scroll"));
  ASSERT_NE(body, nullptr);
  QAccessibleInterface* walked = QAccessible::queryAccessibleInterface(body);
  ASSERT_NE(walked, nullptr);
  // The id is kept, not the interface pointer, because Qt may destroy the interface when its
  // widget goes.
  const QAccessible::Id id = QAccessible::uniqueId(walked);
  const int read = walked->childCount();
  ASSERT_GE(read, 2) << "the viewport and the vertical scroll bar's box";
  click(QStringLiteral("rule_detail_edit"));
  ASSERT_NE(detail_->editor(), nullptr);
  // No interface for the id is a fine outcome, since the tool then has nothing to ask. One that
  // still answers must report at least as many children as were read before.
  if (QAccessibleInterface* asked = QAccessible::accessibleInterface(id)) {
    EXPECT_GE(asked->childCount(), read);
  }
}

// Only an answer that lists this subscription with was_updated true counts as a change. In the
// third case another subscription was updated, so this page still says it is up to date.
TEST_F(DetailFixture, RefreshTellsWhetherTheUpstreamChanged) {
  const struct {
    const char* answer;  // none: refused
    const char* shown;
  } cases[] = {
      {R"({"subscriptions": [{"id": "up", "name": "Ads", "url": "https://rules.example/ads.list", "was_updated": true}]})",
       "已更新到最新版本"},
      {R"({"subscriptions": [{"id": "up", "name": "Ads", "url": "https://rules.example/ads.list", "was_updated": false}]})",
       "已是最新"},
      {R"({"subscriptions": [{"id": "other", "was_updated": true}]})", "已是最新"},
      {nullptr, "刷新失败,请稍后重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // The refresh answers carry shorter lists, one of them without "up", so each case loads the
    // full records again.
    answer("user.list_rule_subscriptions", Json::parse(kRecords));
    (void)test::waitFor(store_->refresh(false));
    if (c.answer) {
      answer("user.refresh_rule_subscriptions", Json::parse(c.answer));
    } else {
      fail("user.refresh_rule_subscriptions", "offline");
    }
    show("up", true);
    // A toast left from the previous case could satisfy the check below, so it is removed first.
    delete currentAppToast();
    test::LogCapture log;
    test::waitFor(detail_->refresh());
    // Only the start is compared, which leaves room for details after the failure text.
    EXPECT_TRUE(toast().startsWith(QString::fromUtf8(c.shown))) << toast().toStdString();
    EXPECT_EQ(log.count("[RuleSubDetail] refresh failed: "), c.answer ? 0u : 1u);
    EXPECT_FALSE(detail_->refreshing());
  }
}

// A refresh under way keeps its button busy and starts no second run; the page gone meanwhile
// shows nothing.
TEST_F(DetailFixture, ARefreshUnderWayRunsOnceAndAGonePageShowsNothing) {
  Completer<void> release;
  int sent = 0;
  // The answer is held at the completer, which keeps the refresh under way for as long as the test
  // needs. The count shows how many requests reached the panel.
  handlers_["user.refresh_rule_subscriptions"] = [&](const Json&) -> QCoro::Task<Json> {
    ++sent;
    co_await release.future().get();
    co_return Json::parse(R"({"subscriptions": [{"id": "up", "url": "https://rules.example/ads.list", "was_updated": true}]})");
  };
  show("up", true);
  click(QStringLiteral("rule_detail_refresh"));
  EXPECT_TRUE(detail_->refreshing());
  EXPECT_EQ(button("rule_detail_refresh")->text(), QStringLiteral("刷新中…"));
  EXPECT_FALSE(button("rule_detail_refresh")->isEnabled());
  // This call finishes while the first request is still held, so it must have returned early. Had
  // it sent its own request, it would wait on the completer too.
  test::waitFor(detail_->refresh());
  EXPECT_EQ(sent, 1);
  delete currentAppToast();
  // The page is destroyed while its refresh is suspended; the release then resumes that work
  // without a page.
  delete detail_.data();
  release.complete();
  // The page can no longer be asked whether it is done, so the store tells: its list shrinks to
  // the single subscription of the answer once that is applied. Only then does a missing toast
  // prove anything.
  test::waitUntil([&] { return store_->findById("up") && store_->scopeList(store_->currentScope()).size() == 1; });
  test::drainEvents();
  EXPECT_EQ(toast(), QString());
}

TEST_F(DetailFixture, DeleteAsksThenTellsTheListAndClosesThePage) {
  answer("user.remove_rule_subscription", Json::object());
  show("up", true);
  click(QStringLiteral("rule_detail_delete"));
  EXPECT_EQ(text("confirm_dialog_title"), QStringLiteral("删除订阅?"));
  EXPECT_EQ(text("confirm_dialog_message"),
            QStringLiteral("将删除 \"Ads\"。\n\n此订阅在该机场下的所有设备上都会消失,无法恢复。"));
  // Cancelling must leave both the store and the callbacks untouched.
  confirm(false);
  EXPECT_TRUE(store_->findById("up").has_value());
  EXPECT_EQ(deleted_, 0);

  click(QStringLiteral("rule_detail_delete"));
  confirm(true);
  test::waitUntil([&] { return deleted_ == 1; });
  EXPECT_FALSE(store_->findById("up").has_value());
  EXPECT_EQ(changes_, 1);
  // This page is embedded, yet close is called as well: a delete takes the page away in both
  // forms.
  EXPECT_EQ(closed_, 1);
  EXPECT_EQ(toast(), QStringLiteral("已删除"));

  // A refusal: logged, told, the record kept, nothing closed.
  fail("user.remove_rule_subscription", "offline");
  show("mine", false);
  test::LogCapture log;
  click(QStringLiteral("rule_detail_delete"));
  confirm(true);
  // A refusal changes no counter or record, so the log line is the sign that the attempt has
  // ended.
  test::waitUntil([&] { return log.count("[RuleSubDetail] delete failed: ") == 1; });
  test::drainEvents();
  EXPECT_TRUE(store_->findById("mine").has_value());
  // Still the 1 from the successful delete above, as the counters run on through the test.
  EXPECT_EQ(closed_, 1);
  EXPECT_TRUE(toast().startsWith(QStringLiteral("删除失败,请稍后重试")));
}

// The loss is the entry count before minus the count of the copy: 100 - 90 = 10 gives the warning
// with 10, while 50 - 50 = 0 gives the plain success text. The default group's copy comes back
// under a new id, "copy1".
TEST_F(DetailFixture, ConvertWarnsOfEntriesTheCopyLost) {
  const struct {
    const char* id;
    const char* action;
    const char* copy;  // none: refused
    const char* shown;
  } cases[] = {
      {"up", "user.fork_rule_subscription",
       R"({"id": "up", "name": "Ads", "source": "user_managed", "editable": true, "entry_count": 90})",
       "已转为可编辑，但少 10 条；请检查中间件是否保留 IP-CIDR/GeoIP 规则"},
      {"default:airport_block", "user.fork_default_rule_group",
       R"({"id": "copy1", "name": "拦截", "source": "user_managed", "entry_count": 50})", "已转为可编辑"},
      {"up", "user.fork_rule_subscription", nullptr, "转换失败,请稍后重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    answer("user.list_rule_subscriptions", Json::parse(kRecords));
    (void)test::waitFor(store_->refresh(false));
    if (c.copy) {
      answer(c.action, Json::parse(c.copy));
    } else {
      fail(c.action, "offline");
    }
    show(c.id, true);
    delete currentAppToast();
    test::LogCapture log;
    click(QStringLiteral("rule_detail_convert"));
    EXPECT_TRUE(text("confirm_dialog_message").startsWith(QStringLiteral("修改将使本订阅脱离上游链接")));
    confirm(true);
    // Both conditions are needed: converting is also false before the work starts, and the toast,
    // removed above, appears only with an outcome.
    test::waitUntil([&] { return !detail_->converting() && !toast().isEmpty(); });
    EXPECT_TRUE(toast().startsWith(QString::fromUtf8(c.shown))) << toast().toStdString();
    EXPECT_EQ(log.count("[RuleSubDetail] fork/convert failed: "), c.copy ? 0u : 1u);
  }
  // The converted subscription is now editable where it stood.
  answer("user.list_rule_subscriptions", Json::parse(kRecords));
  (void)test::waitFor(store_->refresh(false));
  answer("user.fork_rule_subscription", Json::parse(cases[0].copy));
  show("up", true);
  click(QStringLiteral("rule_detail_convert"));
  confirm(true);
  // The answer keeps the id "up" and marks it user_managed, so the same page redraws with the edit
  // button in place of convert.
  test::waitUntil([&] { return button("rule_detail_edit") != nullptr; });
  EXPECT_EQ(button("rule_detail_convert"), nullptr);
}

TEST_F(DetailFixture, CopyButtonsCopyTheWholeValue) {
  show("up", true);
  // The row shows the first 16 of the 64 characters and an ellipsis; the copy must take the full
  // value, not the label's text.
  EXPECT_EQ(text("rule_detail_sha256_value"), QStringLiteral("abcdef0123456789…"));
  click(QStringLiteral("rule_detail_sha256_copy"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(),
            QStringLiteral("abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789"));
  EXPECT_EQ(toast(), QStringLiteral("已复制"));
  click(QStringLiteral("rule_detail_url_copy"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("https://rules.example/ads.list"));
}

// A copy button fits the line it sits in (the app's sheet makes tool buttons 48 px at least): its
// row is as tall as the row without it, both ways round and either side of 500 px, and the button
// still spans the row and has a name for assistive tools.
TEST_F(DetailFixture, CopyButtonsLeaveTheirRowsAsTallAsWithout) {
  // The theme's sheet has to be active, or its minimum size for tool buttons would not apply and
  // the check would pass for nothing.
  test::applyBuiltInTheme(true);
  for (const char* language : {"en", "ar"}) {
    for (const int width : {499, 500}) {
      test::setLanguage(&window_, language);
      show("up", false);
      detail_->resize(width, 900);
      test::drainEvents();
      for (const char* key : {"rule_detail_url", "rule_detail_sha256"}) {
        SCOPED_TRACE(std::string(key) + " " + language + " " + std::to_string(width));
        QWidget* row = find(QString::fromLatin1(key));
        auto* copy = find<QToolButton>(QString::fromLatin1(key) + QStringLiteral("_copy"));
        ASSERT_NE(row, nullptr);
        ASSERT_NE(copy, nullptr);
        // Measured with the button in place, then compared after hiding it. Equal heights mean the
        // button did not stretch the row.
        const int withButton = row->height();
        EXPECT_TRUE(row->rect().contains(copy->geometry()));
        EXPECT_GE(copy->width(), 24);
        EXPECT_GE(copy->height(), 20);
        EXPECT_FALSE(copy->accessibleName().isEmpty());
        copy->hide();
        test::drainEvents();
        EXPECT_EQ(row->height(), withButton);
        copy->show();
        test::drainEvents();
      }
    }
  }
  // Puts back the language the other tests' expected texts are written in.
  test::setLanguage(&window_, "zh_CN");
}

// Light, dark and Arabic, on both sides of 500 px: the detail pushed and embedded, its delete
// question, and the editor it opens.
TEST_F(DetailFixture, Screenshots) {
  // The editor opened further down waits for the proxy entry of this answer.
  answer("user.list_rule_entries", Json::parse(R"({"entries": [
      {"host": "domain:p.example", "action": "proxy"}, {"host": "domain:d.example", "action": "direct"}],
      "next_cursor": null})"));
  // Turns on the global route notice, so the pictures include it above the rows.
  globalMode_ = true;
  for (const test::ThemePass& look : test::kThemePasses) {
    test::applyBuiltInTheme(look.light);
    for (const int width : {499, 500}) {
      test::setLanguage(&window_, look.language);
      window_.resize(width, 900);
      for (const bool embedded : {false, true}) {
        // The order matters after these loops: the last page shown is "mine", embedded. It has the
        // edit button clicked below, and its editor can be closed with closeEmbeddedEditor.
        for (const char* id : {"up", "mine"}) {
          show(id, embedded);
          detail_->resize(width, 900);
          test::drainEvents();
          // The three texts are filled in one call and the width last, giving names such as
          // "mine_pushed_", then the look's name, then "_499".
          const QString tag = QStringLiteral("%1_%2_%3_%4")
                                  .arg(QString::fromLatin1(id), embedded ? QStringLiteral("embedded") : QStringLiteral("pushed"),
                                       QString::fromLatin1(look.name))
                                  .arg(width);
          test::saveScreenshot(detail_, QStringLiteral("rule_detail_") + tag);
        }
      }
      // The delete question over the page.
      click(QStringLiteral("rule_detail_delete"));
      // The last dialog found is taken as the one just opened, in case an earlier one is still a
      // child of the window.
      const auto asked = window_.findChildren<QDialog*>();
      ASSERT_FALSE(asked.isEmpty());
      test::saveScreenshot(asked.back(), QStringLiteral("rule_detail_delete_question_%1_%2").arg(QString::fromLatin1(look.name)).arg(width));
      confirm(false);
      click(QStringLiteral("rule_detail_edit"));
      // Without this wait the picture could show the editor before its entries have loaded.
      test::waitUntil([&] { return find(QStringLiteral("entry_proxy_domain:p.example")) != nullptr; });
      test::saveScreenshot(detail_, QStringLiteral("rule_detail_editor_%1_%2").arg(QString::fromLatin1(look.name)).arg(width));
      detail_->closeEmbeddedEditor();
    }
  }
  // The theme outlives this test, so the light one is set again after the passes.
  test::applyBuiltInTheme(true);
}

}  // namespace
}  // namespace kq
