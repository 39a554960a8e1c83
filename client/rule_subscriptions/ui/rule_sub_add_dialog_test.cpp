#include "client/rule_subscriptions/ui/rule_sub_add_dialog.h"

#include <deque>

#include <gtest/gtest.h>

#include <QtCore/QLocale>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include "client/foundation/async/shared_task.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/rule_subscription_exceptions.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Phase = RuleSubAddPhase;

// The panel side of the dialog: each call takes the next scripted answer; a held answer waits
// until the test releases it.
struct ScriptedPanel {
  struct AddCall {
    RuleSubscriptionAction action;
    std::string name;
    std::optional<std::string> previewId;
    std::string url;
  };
  std::deque<std::function<RuleSubscriptionPreview()>> previews;
  std::deque<std::function<RuleSubscription()>> adds;
  std::vector<std::string> previewCalls;
  std::vector<AddCall> addCalls;
  std::optional<Completer<void>> hold;
  std::optional<Completer<void>> holdPreview;

  RuleSubAddOps ops() {
    return {[this](std::string url) -> QCoro::Task<RuleSubscriptionPreview> {
              previewCalls.push_back(url);
              auto next = previews.front();
              previews.pop_front();
              if (holdPreview) co_await holdPreview->future().get();
              co_return next();
            },
            [this](RuleSubscriptionAction action, std::string name, std::optional<std::string> previewId,
                   std::string url) -> QCoro::Task<RuleSubscription> {
              addCalls.push_back({action, name, previewId, url});
              auto next = adds.front();
              adds.pop_front();
              if (hold) co_await hold->future().get();
              co_return next();
            }};
  }
};

RuleSubscriptionPreview preview(std::string id, RuleActionBreakdown breakdown,
                                std::optional<RuleSubscriptionAction> recommended = std::nullopt) {
  RuleSubscriptionPreview p;
  p.previewId = std::move(id);
  p.format = RuleSubscriptionFormat::surge;
  p.actionBreakdown = breakdown;
  p.totalEntries = breakdown.total();
  p.sizeBytes = 4096;
  p.recommendedDefaultAction = recommended;
  return p;
}

RuleSubscription record(std::string id, std::int64_t entries) {
  RuleSubscription r;
  r.id = std::move(id);
  r.name = "Streaming";
  r.entryCount = entries;
  return r;
}

[[noreturn]] void refuse(int code) { throw RuleSubscriptionException(code, "refused"); }

class AddDialogTest : public ::testing::Test {
 protected:
  AddDialogTest() {
    window_.setLocale(QLocale(QStringLiteral("zh_CN")));
    window_.resize(900, 800);
    window_.show();
  }
  RuleSubAddDialog* open() {
    result_ = showRuleSubAddDialog(&window_, panel_.ops(), clock_);
    test::drainEvents();
    return shownDialog();
  }
  // Widgets without their own meta-object are found by key.
  RuleSubAddDialog* shownDialog() {
    const auto found = window_.findChildren<QWidget*>(QStringLiteral("rule_sub_add_dialog"));
    return found.isEmpty() ? nullptr : dynamic_cast<RuleSubAddDialog*>(found.back());
  }
  void fill(RuleSubAddDialog* d, const char* url, const char* name) {
    d->findChild<QLineEdit*>(QStringLiteral("rule_subscription_url_field"))->setText(QString::fromUtf8(url));
    d->findChild<QLineEdit*>(QStringLiteral("rule_subscription_name_field"))->setText(QString::fromUtf8(name));
  }
  static void press(RuleSubAddDialog* d, const char* key) {
    auto* button = d->findChild<QPushButton*>(QString::fromLatin1(key));
    ASSERT_NE(button, nullptr) << key;
    ASSERT_TRUE(button->isEnabled()) << key;
    button->click();
    test::drainEvents();
  }
  static QString text(RuleSubAddDialog* d, const char* key) {
    auto* label = d->findChild<QLabel*>(QString::fromLatin1(key));
    return label ? label->text() : QString();
  }
  std::optional<RuleSubscription> finish() {
    clock_.advance(RuleSubAddDialog::kCloseDelay);
    return test::waitFor(std::move(*result_));
  }

  QWidget window_;
  test::FakeClock clock_;
  ScriptedPanel panel_;
  std::optional<QCoro::Task<std::optional<RuleSubscription>>> result_;
};

TEST_F(AddDialogTest, PreviewNeedsAnHttpsUrlAndAName) {
  RuleSubAddDialog* d = open();
  ASSERT_NE(d, nullptr);
  const struct {
    const char* url;
    const char* name;
    bool can;
  } cases[] = {{"https://r.example/a.list", "A", true},  {" HTTPS://r.example/a.list ", " A ", true},
               {"http://r.example/a.list", "A", false},  {"https://r.example/a.list", "   ", false},
               {"", "A", false}};
  for (const auto& c : cases) {
    fill(d, c.url, c.name);
    EXPECT_EQ(d->canPreview(), c.can) << c.url << "|" << c.name;
    EXPECT_EQ(d->findChild<QPushButton*>(QStringLiteral("rule_subscription_preview_action"))->isEnabled(), c.can);
  }
}

TEST_F(AddDialogTest, PreviewThenAddClosesWithTheRecordAfterTheDelay) {
  panel_.previews.push_back([] { return preview("p1", {3, 0, 0, 7}, RuleSubscriptionAction::reject); });
  panel_.adds.push_back([] { return record("s1", 1200); });
  RuleSubAddDialog* d = open();
  fill(d, " https://r.example/a.list ", "Streaming");
  press(d, "rule_subscription_preview_action");
  EXPECT_EQ(d->phase(), Phase::previewed);
  EXPECT_EQ(panel_.previewCalls, std::vector<std::string>{"https://r.example/a.list"});
  EXPECT_EQ(d->defaultAction(), RuleSubscriptionAction::reject) << "the panel's recommendation is taken";
  EXPECT_NE(d->findChild<QWidget*>(QStringLiteral("rule_sub_default_action")), nullptr) << "a mixed source asks";
  press(d, "rule_sub_action_direct");
  press(d, "rule_sub_add_confirm");
  EXPECT_EQ(d->phase(), Phase::completed);
  EXPECT_EQ(text(d, "rule_sub_add_done"), QStringLiteral("已添加 1.2k 条规则"));
  ASSERT_EQ(panel_.addCalls.size(), 1u);
  EXPECT_EQ(panel_.addCalls[0].action, RuleSubscriptionAction::direct);
  EXPECT_EQ(panel_.addCalls[0].previewId, "p1");
  clock_.advance(RuleSubAddDialog::kCloseDelay - std::chrono::milliseconds(1));
  test::drainEvents();
  EXPECT_FALSE(result_->isReady()) << "the dialog stays until 1.2 s passed";
  const auto added = finish();
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->id, "s1");
}

TEST_F(AddDialogTest, APanelWithoutPreviewsImportsInOneShot) {
  panel_.previews.push_back([]() -> RuleSubscriptionPreview {
    throw EncryptedHttpException({.message = "未知的 Action", .code = 1004});
  });
  // A plain error naming the unknown action means the same.
  panel_.previews.push_back([]() -> RuleSubscriptionPreview { throw StateError("未知的 Action"); });
  panel_.adds.push_back([]() -> RuleSubscription { refuse(4203); });
  panel_.adds.push_back([] { return record("s2", 5); });
  RuleSubAddDialog* d = open();
  fill(d, "https://r.example/a.list", "A");
  press(d, "rule_subscription_preview_action");
  EXPECT_EQ(d->phase(), Phase::legacyFallback);
  EXPECT_NE(d->findChild<QWidget*>(QStringLiteral("rule_subscription_legacy_fallback")), nullptr);
  press(d, "rule_subscription_legacy_add_action");
  EXPECT_EQ(d->phase(), Phase::failed);
  // Retry runs the preview again, which still finds no preview action.
  press(d, "rule_sub_add_retry");
  EXPECT_EQ(d->phase(), Phase::legacyFallback);
  EXPECT_EQ(panel_.previewCalls.size(), 2u);
  press(d, "rule_subscription_legacy_add_action");
  ASSERT_EQ(panel_.addCalls.size(), 2u);
  for (const auto& call : panel_.addCalls) {
    EXPECT_EQ(call.previewId, std::nullopt);
    EXPECT_EQ(call.action, RuleSubscriptionAction::proxy);
  }
  EXPECT_EQ(finish()->id, "s2");
}

// The default action is the user's until a preview recommends one; a preview whose every entry
// has its own action asks nothing, and the add still sends the dialog's action.
TEST_F(AddDialogTest, TheChosenDefaultActionStaysUnlessThePanelRecommendsOne) {
  panel_.previews.push_back([] { return preview("p1", {1, 0, 0, 1}); });
  panel_.previews.push_back([] { return preview("p2", {0, 0, 0, 5}); });
  panel_.previews.push_back([] { return preview("p3", {0, 0, 0, 0}); });
  panel_.adds.push_back([] { return record("s5", 0); });
  RuleSubAddDialog* d = open();
  fill(d, "https://r.example/a.list", "A");
  press(d, "rule_subscription_preview_action");
  EXPECT_EQ(d->defaultAction(), RuleSubscriptionAction::proxy);
  press(d, "rule_sub_action_direct");
  press(d, "rule_sub_add_back");
  EXPECT_EQ(d->defaultAction(), RuleSubscriptionAction::direct) << "back keeps the choice";
  press(d, "rule_subscription_preview_action");
  EXPECT_EQ(d->defaultAction(), RuleSubscriptionAction::direct);
  ASSERT_NE(d->findChild<QWidget*>(QStringLiteral("rule_sub_default_action")), nullptr);
  EXPECT_TRUE(d->findChild<QPushButton*>(QStringLiteral("rule_sub_action_direct"))->isChecked());
  EXPECT_EQ(d->findChild<QWidget*>(QStringLiteral("rule_sub_default_action"))->findChild<QLabel*>()->text(),
            QStringLiteral("请为整份订阅选择动作:"))
      << "a plain list's action covers the whole subscription";
  press(d, "rule_sub_add_back");
  press(d, "rule_subscription_preview_action");
  EXPECT_NE(d->findChild<QWidget*>(QStringLiteral("rule_sub_all_actions_present")), nullptr) << "even of 0 entries";
  EXPECT_EQ(d->findChild<QWidget*>(QStringLiteral("rule_sub_default_action")), nullptr);
  press(d, "rule_sub_add_confirm");
  ASSERT_EQ(panel_.addCalls.size(), 1u);
  EXPECT_EQ(panel_.addCalls[0].action, RuleSubscriptionAction::direct);
  EXPECT_EQ(panel_.addCalls[0].previewId, "p3");
  EXPECT_EQ(finish()->id, "s5");
}

TEST_F(AddDialogTest, AnExpiredPreviewIsParsedAgainOnce) {
  const struct {
    int secondAdd;  // 0: success
    Phase phase;
  } cases[] = {{0, Phase::completed}, {4210, Phase::failed}};
  for (const auto& c : cases) {
    panel_ = {};
    panel_.previews.push_back([] { return preview("p1", {1, 0, 0, 0}); });
    panel_.previews.push_back([] { return preview("p2", {1, 0, 0, 0}); });
    panel_.adds.push_back([]() -> RuleSubscription { refuse(4210); });
    const int second = c.secondAdd;
    panel_.adds.push_back([second]() -> RuleSubscription {
      if (second) refuse(second);
      return record("s3", 1);
    });
    RuleSubAddDialog* d = open();
    fill(d, "https://r.example/a.list", "A");
    press(d, "rule_subscription_preview_action");
    EXPECT_NE(d->findChild<QWidget*>(QStringLiteral("rule_sub_all_actions_present")), nullptr);
    press(d, "rule_sub_add_confirm");
    EXPECT_EQ(d->phase(), c.phase);
    ASSERT_EQ(panel_.addCalls.size(), 2u);
    EXPECT_EQ(panel_.addCalls[1].previewId, "p2");
    EXPECT_EQ(panel_.previewCalls.size(), 2u);
    if (c.phase == Phase::failed) {
      EXPECT_TRUE(text(d, "rule_sub_add_error").startsWith(QStringLiteral("预览已过期,请重新解析\n")));
      press(d, "rule_sub_add_back");
      EXPECT_EQ(d->phase(), Phase::form);
      EXPECT_EQ(d->findChild<QLineEdit*>(QStringLiteral("rule_subscription_url_field"))->text(),
                QStringLiteral("https://r.example/a.list"))
          << "the fields keep their texts";
      d->findChild<QPushButton*>(QStringLiteral("rule_sub_add_cancel"))->click();
      EXPECT_EQ(test::waitFor(std::move(*result_)), std::nullopt);
    } else {
      EXPECT_EQ(finish()->id, "s3");
    }
  }
}

// Cancel closes the dialog at once; the answer that arrives later, a result or a failure, is dropped.
TEST_F(AddDialogTest, CancelWhileWaitingDropsTheOutcome) {
  const struct {
    Phase phase;
    bool fails;
  } cases[] = {{Phase::previewing, false}, {Phase::previewing, true}, {Phase::submitting, false},
               {Phase::submitting, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << enumName(c.phase) << (c.fails ? " failing" : ""));
    panel_ = {};
    const bool fails = c.fails;
    const bool atPreview = c.phase == Phase::previewing;
    panel_.previews.push_back([fails, atPreview]() -> RuleSubscriptionPreview {
      if (fails && atPreview) refuse(4203);
      return preview("p1", {0, 0, 0, 4});
    });
    panel_.adds.push_back([fails]() -> RuleSubscription {
      if (fails) refuse(4204);
      return record("s4", 4);
    });
    (atPreview ? panel_.holdPreview : panel_.hold).emplace();
    test::LogCapture log;
    RuleSubAddDialog* d = open();
    fill(d, "https://r.example/a.list", "A");
    press(d, "rule_subscription_preview_action");
    if (!atPreview) press(d, "rule_sub_add_confirm");
    EXPECT_EQ(d->phase(), c.phase);
    press(d, "rule_sub_add_cancel");
    EXPECT_EQ(test::waitFor(std::move(*result_)), std::nullopt);
    (atPreview ? panel_.holdPreview : panel_.hold)->complete();
    test::drainEvents();
    EXPECT_EQ(shownDialog(), nullptr);
    EXPECT_EQ(log.count("[RuleSubAddDialog]"), 0u) << "nothing of the dropped answer is told";
    EXPECT_EQ(panel_.addCalls.size(), atPreview ? 0u : 1u);
  }
}

TEST_F(AddDialogTest, FailuresStayInTheDialogWithTheirTexts) {
  const char* kQuoted = "upstream https://reader:s3cret@r.example/a.list?token=t0ken#frag refused";
  const struct {
    bool atAdd;
    std::function<void()> fail;
    const char* text;
    const char* logLine;
  } cases[] = {
      {false, [] { refuse(4206); }, "规则集太大(限 10 MB)", "[RuleSubAddDialog] preview failed: "},
      {false, [] { throw StateError("socket closed"); }, "解析失败，请稍后重试", "[RuleSubAddDialog] preview failed: "},
      {false, [] { throw EncryptedHttpException({.message = "bad (1004)", .code = 1003}); }, "解析失败，请稍后重试",
       "[RuleSubAddDialog] preview failed: "},
      {true, [kQuoted] { throw StateError(kQuoted); }, "添加失败，请稍后重试", "[RuleSubAddDialog] commit failed: "},
      {true, [] { refuse(4208); }, "已达上限,请先停用或删除再添加", "[RuleSubAddDialog] commit failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    panel_ = {};
    const auto fail = c.fail;
    if (c.atAdd) {
      panel_.previews.push_back([] { return preview("p8", {1, 0, 0, 0}); });
      panel_.adds.push_back([fail]() -> RuleSubscription {
        fail();
        return {};
      });
    } else {
      panel_.previews.push_back([fail]() -> RuleSubscriptionPreview {
        fail();
        return {};
      });
    }
    panel_.previews.push_back([] { return preview("p9", {1, 0, 0, 0}); });
    test::LogCapture log;
    RuleSubAddDialog* d = open();
    fill(d, "https://r.example/a.list", "A");
    press(d, "rule_subscription_preview_action");
    if (c.atAdd) press(d, "rule_sub_add_confirm");
    EXPECT_EQ(d->phase(), Phase::failed);
    const QString shown = text(d, "rule_sub_add_error");
    EXPECT_TRUE(shown.startsWith(QString::fromUtf8(c.text))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("诊断码"))) << shown.toStdString();
    EXPECT_EQ(log.count(c.logLine), 1u);
    for (const std::string& line : log.lines()) {
      EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
      EXPECT_EQ(line.find("t0ken"), std::string::npos) << line;
    }
    if (c.atAdd && std::string(c.text) == "添加失败，请稍后重试") {
      EXPECT_EQ(log.count("upstream https://r.example/a.list refused"), 1u) << "the URL stays, without its secrets";
    }
    press(d, "rule_sub_add_retry");
    EXPECT_EQ(d->phase(), Phase::previewed);
    d->findChild<QPushButton*>(QStringLiteral("rule_sub_add_back"))->click();
    test::drainEvents();
    d->findChild<QPushButton*>(QStringLiteral("rule_sub_add_cancel"))->click();
    EXPECT_EQ(test::waitFor(std::move(*result_)), std::nullopt);
  }
}

// Each phase in light, dark and Arabic, in windows of 499 and 500 px.
TEST_F(AddDialogTest, Screenshots) {
  using Step = std::function<void(RuleSubAddDialog*)>;
  const auto toPreview = [this](RuleSubAddDialog* d) {
    fill(d, "https://rules.example.com/proxy.list", "Streaming");
    press(d, "rule_subscription_preview_action");
  };
  const struct {
    Phase phase;
    std::function<void()> script;
    Step drive;
  } phases[] = {
      {Phase::form, [] {}, [this](RuleSubAddDialog* d) { fill(d, "https://rules.example.com/proxy.list", "Streaming"); }},
      {Phase::previewing,
       [this] {
         panel_.holdPreview.emplace();
         panel_.previews.push_back([] { return preview("p", {1, 0, 0, 0}); });
       },
       toPreview},
      {Phase::previewed,
       [this] {
         panel_.previews.push_back([] {
           RuleSubscriptionPreview p = preview("p", {1200, 800, 40, 30000});
           p.truncated = true;
           return p;
         });
       },
       toPreview},
      {Phase::legacyFallback,
       [this] {
         panel_.previews.push_back([]() -> RuleSubscriptionPreview {
           throw EncryptedHttpException({.message = "x", .code = 1004});
         });
       },
       toPreview},
      {Phase::submitting,
       [this] {
         panel_.hold.emplace();
         panel_.previews.push_back([] { return preview("p", {1, 0, 0, 0}); });
         panel_.adds.push_back([] { return record("s", 1); });
       },
       [&](RuleSubAddDialog* d) {
         toPreview(d);
         press(d, "rule_sub_add_confirm");
       }},
      {Phase::completed,
       [this] {
         panel_.previews.push_back([] { return preview("p", {1, 0, 0, 0}); });
         panel_.adds.push_back([] { return record("s", 4321); });
       },
       [&](RuleSubAddDialog* d) {
         toPreview(d);
         press(d, "rule_sub_add_confirm");
       }},
      {Phase::failed, [this] { panel_.previews.push_back([]() -> RuleSubscriptionPreview { refuse(4203); }); },
       toPreview},
  };
  for (const bool light : {true, false}) {
    test::applyBuiltInTheme(light);
    for (const char* language : {"en_US", "ar_EG", "zh_CN"}) {
      for (const int width : {499, 500}) {
        test::setLanguage(&window_, language);
        window_.resize(width, 800);
        for (const auto& p : phases) {
          panel_ = {};
          p.script();
          RuleSubAddDialog* d = open();
          ASSERT_NE(d, nullptr);
          p.drive(d);
          test::drainEvents();
          EXPECT_EQ(d->phase(), p.phase);
          const auto dialogs = window_.findChildren<QDialog*>();
          test::saveScreenshot(dialogs.back(), QStringLiteral("rule_add_%1_%2_%3_%4")
                                                   .arg(QString::fromLatin1(enumName(p.phase).data(), static_cast<qsizetype>(enumName(p.phase).size())),
                                                        light ? QStringLiteral("light") : QStringLiteral("dark"),
                                                        QString::fromLatin1(language))
                                                   .arg(width));
          if (p.phase == Phase::completed) {
            finish();
            continue;
          }
          if (auto* cancel = d->findChild<QPushButton*>(QStringLiteral("rule_sub_add_cancel"))) {
            cancel->click();
          } else {
            d->findChild<QPushButton*>(QStringLiteral("rule_sub_add_back"))->click();
            test::drainEvents();
            d->findChild<QPushButton*>(QStringLiteral("rule_sub_add_cancel"))->click();
          }
          EXPECT_EQ(test::waitFor(std::move(*result_)), std::nullopt);
          if (panel_.holdPreview) panel_.holdPreview->complete();
          if (panel_.hold) panel_.hold->complete();
          test::drainEvents();
        }
      }
    }
  }
  test::applyBuiltInTheme(true);
}

}  // namespace
}  // namespace kq
