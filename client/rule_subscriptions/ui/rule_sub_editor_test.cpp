// The rule editor over a real rule store whose panel answers are scripted: pages and the search,
// a page that edits overtook, and changes that the store refuses put back as they were.
#include "client/rule_subscriptions/ui/rule_sub_editor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>

#include <QtCore/QCoreApplication>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QAbstractScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/ui/glyphs.h"
#include "client/rule_subscriptions/ui/rule_entry_row.h"
#include "client/rule_subscriptions/ui/rule_screen_fixture.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "client/ui_kit/testing/text_start.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/wait.h"
#include "tools/test_support/widget_tap.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Its blob never loads, so the editable subscription is rebuilt from its pages.
class NoBlobs final : public RuleSubscriptionMaterializer {
 public:
  QCoro::Task<std::optional<MaterializedRuleSubscription>> materializeOne(RuleSubscriptionScope,
                                                                          RuleSubscription) override {
    co_return std::nullopt;
  }
  QCoro::Task<RoutingRuleLists> loadSubscriptionBlob(RuleSubscriptionScope, RuleSubscription) override {
    throw StateError("no blob here");
    co_return RoutingRuleLists{};
  }
};

Json entriesJson(int from, int to) {
  Json out = Json::array();
  for (int i = from; i < to; ++i)
    out.push_back({{"host", "domain:h" + std::to_string(i) + ".example"}, {"action", i % 2 ? "block" : "direct"}});
  return out;
}

class EditorFixture : public test::RuleScreenFixture {
 protected:
  EditorFixture() : RuleScreenFixture(true) {
    store_->setMaterializer(&blobs_);
    handlers_["user.list_rule_subscriptions"] = [](const Json&) -> QCoro::Task<Json> {
      co_return Json{{"subscriptions", {{{"id", "s1"}, {"name", "Mine"}, {"source", "user_managed"},
                                         {"editable", true}, {"sha256", std::string(64, 'a')}}}}};
    };
    // Two pages of three; the filter is the panel's.
    handlers_["user.list_rule_entries"] = [this](const Json& params) -> QCoro::Task<Json> {
      if (pageGate_ && !params.contains("limit")) {  // the editor's pages, not the store's rebuild
        const SharedTask<void> open = pageGate_->future();
        co_await open;
      }
      const bool second = params.contains("cursor");
      co_return Json{{"entries", second ? entriesJson(3, 6) : entriesJson(0, 3)},
                     {"total_entries", 6},
                     {"next_cursor", second ? Json() : Json("c3")}};
    };
    test::waitFor(store_->fetchMetadata(store_->currentScope()));
    window_.resize(700, 800);
  }
  ~EditorFixture() override { delete editor_.data(); }

  // A fresh editor in each look (light, dark, Arabic) at 499 and 500 px, then the default look again.
  void inEachLook(const std::function<void(RuleSubEditor& editor, bool rightToLeft)>& check) {
    for (const test::ThemePass& look : test::kThemePasses) {
      test::applyBuiltInTheme(look.light);
      test::setLanguage(&window_, look.language);
      for (const int width : {499, 500}) {
        SCOPED_TRACE(std::string(look.name) + " " + std::to_string(width));
        delete editor_.data();
        window_.resize(width, 800);
        RuleSubEditor& editor = open();
        editor.resize(width, 800);
        test::drainEvents();
        check(editor, std::string(look.language) == "ar");
      }
    }
    test::applyBuiltInTheme(true);
    test::setLanguage(&window_, "zh_CN");
  }

  RuleSubEditor& open(std::optional<RuleEntryAction> action = std::nullopt) {
    RuleSubEditorParts parts;
    parts.store = store_.get();
    parts.subscription = *store_->findById("s1");
    parts.embedded = true;
    parts.action = action;
    parts.clock = &clock_;
    parts.onChanged = [this] { ++changes_; };
    parts.core = {[] { return false; }, []() -> QCoro::Task<bool> { co_return true; }};
    // A copy: QCoro moves a returned member out.
    parts.pickRuleFile = [this](QWidget*) -> QCoro::Task<std::optional<std::string>> {
      std::optional<std::string> picked = pickedFile_;
      co_return picked;
    };
    parts.runner = &runner_;
    editor_ = new RuleSubEditor(std::move(parts), &window_);
    editor_->resize(700, 800);
    editor_->show();
    test::waitUntil([&] { return !editor_->loading(); });
    test::drainEvents();
    return *editor_;
  }
  // The list keeps rows for the entries in view only (and a few spare), and moves entries through them.
  std::vector<RuleEntryRow*> allRows() {
    std::vector<RuleEntryRow*> rows;
    for (auto* frame : editor_->findChildren<QFrame*>())
      if (auto* row = dynamic_cast<RuleEntryRow*>(frame)) rows.push_back(row);
    return rows;
  }
  std::vector<RuleEntryRow*> rowsOnScreen() {
    std::vector<RuleEntryRow*> rows = allRows();
    std::erase_if(rows, [](RuleEntryRow* row) { return row->isHidden(); });
    std::sort(rows.begin(), rows.end(), [](RuleEntryRow* a, RuleEntryRow* b) { return a->y() < b->y(); });
    return rows;
  }
  std::vector<std::string> shown() {
    std::vector<std::string> out;
    for (RuleEntryRow* row : rowsOnScreen()) out.push_back(row->entry().host());
    return out;
  }
  std::vector<std::string> hostsOf(const std::vector<RuleEntry>& entries) const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.host());
    return out;
  }
  void typeNewEntry(const QString& host, const char* action) {
    test::waitUntil([&] { return find<QLineEdit>(QStringLiteral("add_rule_entry_host")) != nullptr; });
    find<QLineEdit>(QStringLiteral("add_rule_entry_host"))->setText(host);
    find<QAbstractButton>(QStringLiteral("add_rule_entry_action_") + QString::fromLatin1(action))->click();
    find<QAbstractButton>(QStringLiteral("add_rule_entry_add"))->click();
    test::drainEvents();
  }

  NoBlobs blobs_;
  std::optional<Completer<void>> pageGate_;
  QPointer<RuleSubEditor> editor_;
  int changes_ = 0;
};

TEST_F(EditorFixture, PagesLoadAndTheSearchFiltersAfterThePause) {
  RuleSubEditor& editor = open();
  EXPECT_EQ(shown().size(), 3u);
  EXPECT_FALSE(editor.done());
  find<QAbstractButton>(QStringLiteral("rule_sub_editor_more"))->click();
  test::waitUntil([&] { return editor.done(); });
  test::drainEvents();
  EXPECT_EQ(shown().size(), 6u);
  EXPECT_EQ(find(QStringLiteral("rule_sub_editor_more")), nullptr);

  auto* search = find<QLineEdit>(QStringLiteral("rule_sub_editor_search"));
  search->setText(QStringLiteral("H"));
  clock_.advance(std::chrono::milliseconds(200));
  search->setText(QStringLiteral("H4"));
  clock_.advance(std::chrono::milliseconds(299));
  test::drainEvents();
  EXPECT_EQ(shown().size(), 6u);  // not yet
  clock_.advance(std::chrono::milliseconds(1));
  test::drainEvents();
  EXPECT_EQ(shown(), std::vector<std::string>{"domain:h4.example"});
  test::saveScreenshot(&window_, QStringLiteral("rule_sub_editor_search"));
}

// The search field's icon lies inside the field, centred on its height, at its start: the app's
// 48 px minimum for tool buttons must not reach the field's own icon button.
TEST_F(EditorFixture, TheSearchIconAndTextSitInsideTheFieldAtItsStart) {
  inEachLook([&](RuleSubEditor&, bool rightToLeft) {
    auto* search = find<QLineEdit>(QStringLiteral("rule_sub_editor_search"));
    ASSERT_NE(search, nullptr);
    const auto icons = search->findChildren<QToolButton*>();
    ASSERT_EQ(icons.size(), 1);
    const QRect icon = icons.front()->geometry();
    EXPECT_TRUE(search->rect().contains(icon)) << icon.x() << "," << icon.y() << " " << icon.width() << "x"
                                               << icon.height() << " in " << search->width() << "x" << search->height();
    EXPECT_LE(std::abs(icon.center().y() - search->rect().center().y()), 1);
    EXPECT_EQ(icon.center().x() > search->width() / 2, rightToLeft);
    // The hint starts beside the icon, and so does a typed host.
    EXPECT_TRUE(test::lineEditTextAtItsStart(search));
    search->setText(QStringLiteral("example.com"));
    EXPECT_TRUE(test::lineEditTextAtItsStart(search));
    search->clear();
  });
}

// The two buttons float over the list, 16 px from the page's end and bottom: the list runs to the
// page's bottom under them rather than stopping above a strip of its own.
TEST_F(EditorFixture, TheButtonsFloatOverTheListsEnd) {
  inEachLook([&](RuleSubEditor& editor, bool rightToLeft) {
    QWidget* buttons = find<QWidget>(QStringLiteral("rule_sub_editor_fabs"));
    QWidget* list = find<QWidget>(QStringLiteral("rule_sub_editor_scroll"));
    ASSERT_NE(buttons, nullptr);
    ASSERT_NE(list, nullptr);
    const QRect area = buttons->geometry();
    EXPECT_TRUE(list->geometry().contains(area));
    EXPECT_EQ(list->geometry().bottom(), editor.rect().bottom());
    EXPECT_EQ(editor.height() - 1 - area.bottom(), 16);
    EXPECT_EQ(rightToLeft ? area.left() : editor.width() - 1 - area.right(), 16);
    EXPECT_FALSE(buttons->autoFillBackground());
  });
  test::saveScreenshot(&window_, QStringLiteral("rule_sub_editor_buttons"));
}

// "添加规则" shows the add mark, not the check mark of a confirmation.
TEST_F(EditorFixture, TheAddButtonShowsTheAddMark) {
  open();
  auto* add = find<QPushButton>(QStringLiteral("add-rule-entry"));
  ASSERT_NE(add, nullptr);
  const QImage shown = add->icon().pixmap(16, 16).toImage();
  EXPECT_EQ(shown, glyphPixmap(Glyph::add, QColor(Qt::white), 16).toImage());
  EXPECT_NE(shown, glyphPixmap(Glyph::check, QColor(Qt::white), 16).toImage());
}

TEST_F(EditorFixture, APageThatEditsOvertookIsAskedForAgain) {
  RuleSubEditor& editor = open();
  handlers_["user.update_rule_entries"] = [](const Json&) -> QCoro::Task<Json> {
    co_return Json{{"subscription", {{"id", "s1"}, {"sha256", std::string(64, 'c')}}}};
  };
  pageGate_.emplace();
  find<QAbstractButton>(QStringLiteral("rule_sub_editor_more"))->click();
  test::drainEvents();
  ASSERT_TRUE(editor.loading());
  test::waitFor(editor.deleteEntry(editor.entries().front()));
  const auto pagesBefore = std::count(actions_.begin(), actions_.end(), "user.list_rule_entries");
  pageGate_->complete();
  pageGate_.reset();
  test::waitUntil([&] { return editor.done(); });
  // The held page was dropped and fetched once more.
  EXPECT_EQ(std::count(actions_.begin(), actions_.end(), "user.list_rule_entries"), pagesBefore + 1);
  EXPECT_EQ(hostsOf(editor.entries()).size(), 5u);
}

TEST_F(EditorFixture, RefusedChangesAreUndoneAndAnExistingRuleIsNotSentTwice) {
  RuleSubEditor& editor = open();
  const std::vector<std::string> before = hostsOf(editor.entries());
  // The store refuses every edit: the panel's pages fail while the lists are rebuilt.
  handlers_["user.list_rule_entries"] = [](const Json&) -> QCoro::Task<Json> {
    throw StateError("panel down");
    co_return Json();
  };
  test::waitFor(editor.deleteEntry(editor.entries()[1]));
  test::drainEvents();
  EXPECT_EQ(hostsOf(editor.entries()), before);  // back at its place
  EXPECT_TRUE(toast().startsWith(QStringLiteral("删除失败,请稍后重试"))) << toast().toStdString();

  auto adding = editor.addEntry();
  typeNewEntry(QStringLiteral("domain:h0.example"), "direct");
  test::waitFor(std::move(adding));
  EXPECT_EQ(toast(), QStringLiteral("规则已存在"));
  EXPECT_EQ(std::count(actions_.begin(), actions_.end(), "user.update_rule_entries"), 0);

  auto addingNew = editor.addEntry();
  typeNewEntry(QStringLiteral("domain:new.example"), "proxy");
  test::waitFor(std::move(addingNew));
  EXPECT_EQ(hostsOf(editor.entries()), before);
  EXPECT_EQ(changes_, 0);
}

// A page the panel refuses keeps what was loaded, says why under the search field and as a message,
// and leaves the retry row, which asks for the same page again.
TEST_F(EditorFixture, ARefusedPageKeepsTheLoadedEntriesAndOffersARetry) {
  RuleSubEditor& editor = open();
  const auto pageHandler = handlers_["user.list_rule_entries"];
  std::vector<Json> asked;
  handlers_["user.list_rule_entries"] = [&](const Json& params) -> QCoro::Task<Json> {
    asked.push_back(params);
    throw StateError("panel down");
    co_return Json();
  };
  test::LogCapture log;
  find<QAbstractButton>(QStringLiteral("rule_sub_editor_more"))->click();
  test::waitUntil([&] { return !editor.loading(); });
  test::drainEvents();
  EXPECT_EQ(log.count("[RuleSubEditor] list_rule_entries failed for id=s1: "), 1u);
  auto* error = find<QLabel>(QStringLiteral("rule_sub_editor_error"));
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->isVisible());
  EXPECT_TRUE(error->text().startsWith(QStringLiteral("加载规则失败,请稍后重试\n"))) << error->text().toStdString();
  EXPECT_TRUE(error->text().contains(QStringLiteral("诊断码")));
  EXPECT_TRUE(toast().startsWith(QStringLiteral("加载规则失败,请稍后重试"))) << toast().toStdString();
  EXPECT_EQ(shown().size(), 3u) << "the first page stays";
  EXPECT_FALSE(editor.done());

  handlers_["user.list_rule_entries"] = [&](const Json& params) -> QCoro::Task<Json> {
    asked.push_back(params);
    co_return co_await pageHandler(params);
  };
  find<QAbstractButton>(QStringLiteral("rule_sub_editor_more"))->click();
  test::waitUntil([&] { return editor.done(); });
  test::drainEvents();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].value("cursor", Json()), Json("c3"));
  EXPECT_EQ(asked[1].value("cursor", Json()), Json("c3")) << "the retry asks for the same page";
  EXPECT_EQ(shown().size(), 6u);
  EXPECT_FALSE(find<QLabel>(QStringLiteral("rule_sub_editor_error"))->isVisible());
}

// An entry that neither this device nor the panel can use is taken out again with the store's own
// words; a change to the same action and a delete of an entry not loaded send nothing.
TEST_F(EditorFixture, EditsThatChangeNothingSendNothing) {
  RuleSubEditor& editor = open();
  const std::vector<std::string> before = hostsOf(editor.entries());
  auto adding = editor.addEntry();
  typeNewEntry(QStringLiteral("#x.example"), "block");
  test::waitFor(std::move(adding));
  test::drainEvents();
  EXPECT_EQ(hostsOf(editor.entries()), before);
  EXPECT_TRUE(toast().startsWith(QStringLiteral("这些规则本机"))) << toast().toStdString();
  test::waitFor(editor.changeEntryAction(editor.entries()[0], editor.entries()[0].action()));
  test::waitFor(editor.deleteEntry(RuleEntry("domain:nowhere.example", RuleEntryAction::proxy)));
  EXPECT_EQ(hostsOf(editor.entries()), before);
  EXPECT_EQ(std::count(actions_.begin(), actions_.end(), "user.update_rule_entries"), 0);
  EXPECT_EQ(store_->pendingMutationCount("s1"), 0u);
  EXPECT_EQ(changes_, 0);
}

// Files that would change nothing, or cannot be merged, are refused before anything is applied
// or sent; the loaded list stays as it was.
TEST_F(EditorFixture, FilesThatCannotBeMergedChangeNothing) {
  const struct {
    std::string content;
    bool asksAction, asksMerge;
    const char* shown;
  } cases[] = {
      {std::string(5242881, 'a'), false, false, "文件超过 5 MiB"},
      {"DOMAIN,a.example,DIRECT\nDOMAIN,a.example,REJECT\nDOMAIN,b.example,DIRECT\nDOMAIN,b.example,PROXY\n", true,
       false, "文件中同一规则存在不同动作，请先消除 2 处冲突"},
      {"# nothing but a comment\n", true, false, "文件中没有可导入的规则"},
      // Loaded with these actions: known only once the merge is confirmed and sorted.
      {"h1.example\nDOMAIN-SUFFIX,h0.example,DIRECT\n", true, true, "这些规则已经存在"},
  };
  RuleSubEditor& editor = open();
  const std::vector<std::string> before = hostsOf(editor.entries());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    delete currentAppToast();
    pickedFile_ = dir_.file("merge.txt").string();
    std::ofstream(*pickedFile_, std::ios::binary | std::ios::trunc) << c.content;
    QCoro::Task<void> importing = editor.importRuleFile();
    if (c.asksAction) {
      test::waitUntil([&] { return find<QPushButton>(QStringLiteral("rule_import_action_block")) != nullptr; });
      find<QPushButton>(QStringLiteral("rule_import_action_block"))->click();
    }
    if (c.asksMerge) {
      test::waitUntil([&] { return find<QPushButton>(QStringLiteral("rule_merge_confirm")) != nullptr; });
      find<QPushButton>(QStringLiteral("rule_merge_confirm"))->click();
    }
    test::waitFor(std::move(importing));
    test::drainEvents();
    EXPECT_TRUE(toast().startsWith(QString::fromUtf8(c.shown))) << toast().toStdString();
    EXPECT_EQ(find<QPushButton>(QStringLiteral("rule_merge_confirm")), nullptr) << "no question left open";
    EXPECT_EQ(hostsOf(editor.entries()), before);
  }
  EXPECT_EQ(std::count(actions_.begin(), actions_.end(), "user.update_rule_entries"), 0);
  EXPECT_EQ(changes_, 0);
}

// The editor of one action imports with that action and asks for none.
TEST_F(EditorFixture, AnImportOnAnActionsPageTakesThatAction) {
  handlers_["user.update_rule_entries"] = [](const Json&) -> QCoro::Task<Json> {
    co_return Json{{"subscription", {{"id", "s1"}, {"sha256", std::string(64, 'c')}}}};
  };
  pickedFile_ = dir_.file("merge.txt").string();
  std::ofstream(*pickedFile_) << "fresh.example\n";
  RuleSubEditor& editor = open(RuleEntryAction::block);
  QCoro::Task<void> importing = editor.importRuleFile();
  test::waitUntil([&] { return find<QPushButton>(QStringLiteral("rule_merge_confirm")) != nullptr; });
  EXPECT_EQ(find(QStringLiteral("rule_import_action_block")), nullptr) << "no action asked";
  find<QPushButton>(QStringLiteral("rule_merge_confirm"))->click();
  test::waitFor(std::move(importing));
  ASSERT_FALSE(editor.entries().empty());
  EXPECT_EQ(editor.entries().front().host(), "domain:fresh.example");
  EXPECT_EQ(editor.entries().front().action(), RuleEntryAction::block);
}

TEST_F(EditorFixture, AQueuedChangeShowsTheBannerUntilTheCloudHasIt) {
  bool accept = false;
  handlers_["user.update_rule_entries"] = [&](const Json&) -> QCoro::Task<Json> {
    if (!accept) throw StateError("panel down");
    co_return Json{{"subscription", {{"id", "s1"}, {"sha256", std::string(64, 'c')}}}};
  };
  RuleSubEditor& editor = open();
  test::waitFor(editor.changeEntryAction(editor.entries()[0], RuleEntryAction::proxy));
  test::waitUntil([&] { return store_->mutationDrainsRunning() == 0; });
  test::drainEvents();
  EXPECT_EQ(changes_, 1);
  auto* banner = find<QLabel>(QStringLiteral("rule-entry-pending-sync"));
  ASSERT_NE(banner, nullptr);
  EXPECT_TRUE(banner->text().startsWith(QStringLiteral("1 项更改已保存在本机")));
  EXPECT_EQ(toast(), QStringLiteral("本地规则可继续使用，云端同步失败，将保留并等待重试"));
  EXPECT_EQ(editor.visibleEntries()[0].action(), RuleEntryAction::proxy);
  // The queued change outlives the page: every look's editor, opened afresh, shows the banner.
  delete currentAppToast();
  for (const test::ThemePass& look : test::kThemePasses) {
    test::applyBuiltInTheme(look.light);
    test::setLanguage(&window_, look.language);
    for (const int width : {499, 500}) {
      delete editor_.data();
      window_.resize(width, 800);
      open().resize(width, 800);
      test::drainEvents();
      ASSERT_NE(find<QLabel>(QStringLiteral("rule-entry-pending-sync")), nullptr) << look.name;
      test::saveScreenshot(&window_, QStringLiteral("rule_sub_editor_pending_%1_%2").arg(QString::fromLatin1(look.name)).arg(width));
    }
  }
  test::applyBuiltInTheme(true);
  test::setLanguage(&window_, "zh_CN");

  accept = true;
  store_->scheduleMutationDrain(store_->currentScope(), "s1");
  test::waitUntil([&] { return store_->mutationDrainsRunning() == 0; });
  editor_->visibleEntries();
  EXPECT_EQ(store_->pendingMutationCount("s1"), 0u);
}

// The search reuses the overlaid entries between edits: an edit queued elsewhere, or the queue
// dropped, must show at the next search all the same.
TEST_F(EditorFixture, TheSearchSeesEveryChangeOfTheQueuedEdits) {
  fail("user.update_rule_entries", "panel down");
  open();
  auto* search = find<QLineEdit>(QStringLiteral("rule_sub_editor_search"));
  const auto searchFor = [&](const char* text) {
    search->setText(QString::fromLatin1(text));
    clock_.advance(RuleSubEditor::kSearchDebounce);
    test::drainEvents();
    return shown();
  };
  const std::vector<std::string> all{"domain:h0.example", "domain:h1.example", "domain:h2.example"};
  ASSERT_EQ(searchFor("example"), all);

  test::waitFor(store_->updateEntries("s1", {}, {}, {"domain:h1.example"}));
  test::waitUntil([&] { return store_->mutationDrainsRunning() == 0; });
  EXPECT_EQ(searchFor("h"), (std::vector<std::string>{"domain:h0.example", "domain:h2.example"}));
  test::waitFor(store_->updateEntries("s1", {}, {RuleEntry("domain:h0.example", RuleEntryAction::proxy)}));
  test::waitUntil([&] { return store_->mutationDrainsRunning() == 0; });
  EXPECT_EQ(searchFor("h0"), std::vector<std::string>{"domain:h0.example"});
  EXPECT_EQ(editor_->visibleEntries().at(0).action(), RuleEntryAction::proxy);

  store_->clearAccountState();  // nothing queued any more: the pages as loaded
  EXPECT_EQ(searchFor("example"), all);
  EXPECT_EQ(editor_->visibleEntries().at(0).action(), RuleEntryAction::direct);
}

// A merged file adds the hosts not loaded (the file's last first), changes a loaded host of
// another action, drops one already there, and sends the additions in batches of a thousand.
TEST_F(EditorFixture, AMergedFileAddsNewHostsChangesOthersAndSendsInBatches) {
  std::vector<Json> sent;
  handlers_["user.update_rule_entries"] = [&](const Json& params) -> QCoro::Task<Json> {
    sent.push_back(params);
    co_return Json{{"subscription", {{"id", "s1"}, {"sha256", std::string(64, 'c')}}}};
  };
  std::string file = "h0.example\nh1.example\n";  // direct and block as loaded
  constexpr int kNew = 1001;  // one past a batch
  for (int i = 0; i < kNew; ++i) file += "new" + std::to_string(i) + ".example\n";
  pickedFile_ = dir_.file("merge.list").string();
  std::ofstream(*pickedFile_) << file;
  RuleSubEditor& editor = open();
  const auto answer = [&](const char* button) {
    test::waitUntil([&] { return find<QPushButton>(QString::fromLatin1(button)) != nullptr; });
    find<QPushButton>(QString::fromLatin1(button))->click();
    test::drainEvents();
  };
  QCoro::Task<void> importing = editor.importRuleFile();
  answer("rule_import_action_block");
  test::saveScreenshot(&window_, QStringLiteral("rule_sub_editor_merge_summary"));
  answer("rule_merge_confirm");
  test::waitFor(std::move(importing));
  test::drainEvents();

  const std::vector<RuleEntry>& entries = editor.entries();
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kNew + 3));
  EXPECT_EQ(entries.front().host(), "domain:new" + std::to_string(kNew - 1) + ".example");
  EXPECT_EQ(entries[kNew - 1].host(), "domain:new0.example");
  EXPECT_EQ(entries[kNew].host(), "domain:h0.example");
  EXPECT_EQ(entries[kNew].action(), RuleEntryAction::block) << "changed in place";
  EXPECT_EQ(entries[kNew + 1].action(), RuleEntryAction::block) << "already there";
  EXPECT_EQ(toast(), QString::fromStdString("已在本机合并 " + std::to_string(kNew + 1) + " 条规则"));
  EXPECT_EQ(changes_, 1);

  test::waitUntil([&] { return store_->mutationDrainsRunning() == 0; });
  std::size_t added = 0, updated = 0;
  for (const Json& params : sent) {
    added += params.value("add", Json::array()).size();
    updated += params.value("update", Json::array()).size();
  }
  EXPECT_EQ(added, static_cast<std::size_t>(kNew));
  EXPECT_EQ(updated, 1u);
  // One operation a batch: the first thousand additions with the change, then the one left.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].value("add", Json::array()).size(), 1000u);
  EXPECT_EQ(sent[0].value("update", Json::array()).size(), 1u);
  EXPECT_EQ(sent[1].value("add", Json::array()).size(), 1u);
  EXPECT_EQ(store_->pendingMutationCount("s1"), 0u);
}

// Hundreds of loaded entries get rows for the screenful in view only; scrolled, the rows show
// the entries now in view, and a row's question asked before the list moved on still deletes the
// entry it was asked about, not the one the row shows by the answer.
TEST_F(EditorFixture, RowsFollowTheScrollAndActOnTheEntryTheyWereAskedAbout) {
  static constexpr int kLoaded = 300;
  handlers_["user.list_rule_entries"] = [](const Json&) -> QCoro::Task<Json> {
    co_return Json{{"entries", entriesJson(0, kLoaded)}, {"total_entries", kLoaded}, {"next_cursor", Json()}};
  };
  std::vector<Json> sent;
  handlers_["user.update_rule_entries"] = [&](const Json& params) -> QCoro::Task<Json> {
    sent.push_back(params);
    co_return Json{{"subscription", {{"id", "s1"}, {"sha256", std::string(64, 'c')}}}};
  };
  RuleSubEditor& editor = open();
  ASSERT_EQ(editor.entries().size(), static_cast<std::size_t>(kLoaded));
  QAbstractScrollArea* scroll = find<QAbstractScrollArea>(QStringLiteral("rule_sub_editor_scroll"));
  QScrollBar* bar = scroll->verticalScrollBar();
  // Every row on screen lies in the viewport, at its entry's place in the list.
  const auto expectInView = [&](const char* where) {
    const std::vector<RuleEntryRow*> rows = rowsOnScreen();
    ASSERT_FALSE(rows.empty()) << where;
    for (RuleEntryRow* row : rows) {
      const QRect at(row->mapTo(scroll->viewport(), QPoint(0, 0)), row->size());
      EXPECT_TRUE(at.intersects(scroll->viewport()->rect())) << where << " " << row->entry().host();
    }
    EXPECT_LT(allRows().size(), 2 * rows.size()) << where << ": rows for the screenful only";
  };
  ASSERT_NO_FATAL_FAILURE(expectInView("top"));
  EXPECT_EQ(shown().front(), "domain:h0.example");
  const std::vector<std::string> top = shown();
  EXPECT_EQ(top, hostsOf(std::vector<RuleEntry>(editor.entries().begin(),
                                                editor.entries().begin() + static_cast<std::ptrdiff_t>(top.size()))));

  bar->setValue(bar->maximum());
  test::drainEvents();
  ASSERT_NO_FATAL_FAILURE(expectInView("end"));
  EXPECT_EQ(shown().back(), "domain:h299.example");
  EXPECT_EQ(find(QStringLiteral("entry_direct_domain:h0.example")), nullptr) << "no row off screen keeps its name";

  RuleEntryRow* last = rowsOnScreen().back();
  last->findChild<QToolButton*>(QStringLiteral("rule_entry_delete"))->click();
  test::waitUntil([&] { return !window_.findChildren<AppDialog*>().isEmpty(); });
  bar->setValue(0);
  test::drainEvents();
  ASSERT_TRUE(last->isHidden() || last->entry().host() != "domain:h299.example") << "the row shows another entry";
  window_.findChildren<AppDialog*>().back()->findChild<QPushButton*>(QStringLiteral("confirm_dialog_confirm"))->click();
  test::waitUntil([&] { return !sent.empty() && store_->mutationDrainsRunning() == 0; });
  const std::vector<std::string> left = hostsOf(editor.entries());
  EXPECT_EQ(std::count(left.begin(), left.end(), "domain:h299.example"), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["remove"], Json::array({"domain:h299.example"}));

  // The top row, shown again after the scroll, changes its own entry and shows the new action.
  RuleEntryRow* first = rowsOnScreen().front();
  ASSERT_EQ(first->entry().host(), "domain:h0.example");
  first->findChild<QToolButton*>(QStringLiteral("rule_entry_action"))->menu()->actions().at(1)->trigger();  // 代理
  test::waitUntil([&] { return sent.size() == 2 && store_->mutationDrainsRunning() == 0; });
  test::drainEvents();
  EXPECT_EQ(editor.entries().front().action(), RuleEntryAction::proxy);
  EXPECT_EQ(rowsOnScreen().front()->objectName(), QStringLiteral("entry_proxy_domain:h0.example"));
  QMenu* menu = rowsOnScreen().front()->findChild<QToolButton*>(QStringLiteral("rule_entry_action"))->menu();
  EXPECT_TRUE(menu->actions().at(1)->isChecked());
}

// Scrolled to within the load-ahead of the list's end, the next page loads by itself, and its
// entries can be scrolled to below the loaded ones.
TEST_F(EditorFixture, ScrollingNearTheEndLoadsTheNextPage) {
  static constexpr int kFirst = 200;
  handlers_["user.list_rule_entries"] = [](const Json& params) -> QCoro::Task<Json> {
    const bool second = params.contains("cursor");
    co_return Json{{"entries", second ? entriesJson(kFirst, kFirst + 3) : entriesJson(0, kFirst)},
                   {"total_entries", kFirst + 3},
                   {"next_cursor", second ? Json() : Json("c200")}};
  };
  RuleSubEditor& editor = open();
  ASSERT_EQ(editor.entries().size(), static_cast<std::size_t>(kFirst));
  const auto pages = [&] { return std::count(actions_.begin(), actions_.end(), "user.list_rule_entries"); };
  ASSERT_EQ(pages(), 1);
  QScrollBar* bar = find<QAbstractScrollArea>(QStringLiteral("rule_sub_editor_scroll"))->verticalScrollBar();
  bar->setValue(bar->maximum() - RuleSubEditor::kLoadAhead - 1);
  test::drainEvents();
  EXPECT_EQ(pages(), 1) << "not yet within the load-ahead";
  EXPECT_FALSE(shown().empty());

  bar->setValue(bar->maximum() - RuleSubEditor::kLoadAhead);
  test::waitUntil([&] { return editor.done(); });
  test::drainEvents();
  EXPECT_EQ(pages(), 2);
  ASSERT_EQ(editor.entries().size(), static_cast<std::size_t>(kFirst + 3));
  bar->setValue(bar->maximum());
  test::drainEvents();
  EXPECT_EQ(shown().back(), "domain:h202.example");
  EXPECT_EQ(find(QStringLiteral("rule_sub_editor_more")), nullptr);
}

// The merge question with its details open, in every look, on both sides of 500 px.
TEST_F(EditorFixture, MergeQuestionScreenshots) {
  pickedFile_ = dir_.file("merge.list").string();
  std::ofstream(*pickedFile_) << "fresh.example\nfresh.example\ndomain:" << std::string(64, 'a') << ".lan\n"
                              << "USER-AGENT,curl*\n???\nh1.example\n";
  for (const test::ThemePass& look : test::kThemePasses) {
    test::applyBuiltInTheme(look.light);
    test::setLanguage(&window_, look.language);
    for (const int width : {499, 500}) {
      delete editor_.data();
      window_.resize(width, 800);
      RuleSubEditor& editor = open();
      editor.resize(width, 800);
      QCoro::Task<void> importing = editor.importRuleFile();
      test::waitUntil([&] { return find(QStringLiteral("rule_import_action_proxy")) != nullptr; });
      find<QPushButton>(QStringLiteral("rule_import_action_proxy"))->click();
      test::waitUntil([&] { return find(QStringLiteral("rule_import_summary_toggle")) != nullptr; });
      test::tapWidget(find(QStringLiteral("rule_import_summary_toggle")));
      test::drainEvents();
      const auto asked = window_.findChildren<QDialog*>();
      ASSERT_FALSE(asked.isEmpty());
      test::saveScreenshot(asked.back(),
                           QStringLiteral("rule_sub_editor_merge_%1_%2").arg(QString::fromLatin1(look.name)).arg(width));
      find<QPushButton>(QStringLiteral("rule_merge_cancel"))->click();
      test::waitFor(std::move(importing));
    }
  }
  test::applyBuiltInTheme(true);
  test::setLanguage(&window_, "zh_CN");
  EXPECT_EQ(std::count(actions_.begin(), actions_.end(), "user.update_rule_entries"), 0) << "cancelled: nothing sent";
}

// A drag of the row towards its start asks before deleting; a refusal puts the row back.
TEST(RuleEntryRowTest, ASwipeAsksTheSameQuestionAsTheButton) {
  QWidget window;
  window.resize(500, 200);
  window.show();
  int removed = 0;
  auto* row = new RuleEntryRow(RuleEntry("regexp:^ad", RuleEntryAction::block, false), [](RuleEntryAction) {},
                               [&] { ++removed; }, &window);
  row->resize(480, 48);
  row->show();
  test::drainEvents();
  EXPECT_EQ(row->objectName(), QStringLiteral("entry_block_regexp:^ad"));
  EXPECT_NE(row->findChild<QLabel*>(QStringLiteral("rule_entry_undeliverable")), nullptr);
  const auto swipe = [&](int distance) {
    const QPointF start(400, 20);
    const QPointF end(400 - distance, 20);
    QMouseEvent press(QEvent::MouseButtonPress, start, row->mapToGlobal(start), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent move(QEvent::MouseMove, end, row->mapToGlobal(end), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, end, row->mapToGlobal(end), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(row, &press);
    QCoreApplication::sendEvent(row, &move);
    QCoreApplication::sendEvent(row, &release);
    test::drainEvents();
  };
  const auto answer = [&](const char* button) {
    test::waitUntil([&] { return !window.findChildren<AppDialog*>().isEmpty(); });
    window.findChildren<AppDialog*>().back()->findChild<QPushButton*>(QString::fromLatin1(button))->click();
    test::drainEvents();
  };
  swipe(RuleEntryRow::kSwipeDistance - 10);  // too short: nothing is asked
  EXPECT_TRUE(window.findChildren<AppDialog*>().isEmpty());
  swipe(RuleEntryRow::kSwipeDistance + 10);
  answer("confirm_dialog_cancel");
  EXPECT_EQ(removed, 0);
  swipe(RuleEntryRow::kSwipeDistance + 10);
  answer("confirm_dialog_confirm");
  EXPECT_EQ(removed, 1);
}

}  // namespace
}  // namespace kq
