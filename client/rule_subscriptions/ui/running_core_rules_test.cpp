/*
 * Drives both reload coroutines with a scripted core instead of a tunnel, and reads the result
 * from the returned outcome, the reload counter, the captured log and the toast on screen. The
 * fixture supplies a window with a page and an overlay, and clears the toast after each test. Case
 * tables pair the core's state and answer with the expected outcome or text.
 */
#include "client/rule_subscriptions/ui/running_core_rules.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/ui/app_toast.h"
#include "client/ui_kit/controls/feedback_toast.h"
#include "client/ui_kit/controls/motion_preference.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

// A running core whose reload answers as told, or refuses.
struct CoreStandIn {
  bool active = true;
  std::optional<bool> answer = true;  // none: the reload fails
  int reloads = 0;

  RunningCoreRules rules() {
    return {[this] { return active; },
            [this]() -> QCoro::Task<bool> {
              ++reloads;
              // Thrown inside a coroutine, the error is kept in the task and surfaces where the
              // reload is awaited, not where it is called.
              if (!answer) throw StateError("core refused the routing reload");
              co_return *answer;
            }};
  }
};

class RunningCoreRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installFeedbackToasts();
    // The preference is a shared instance, so TearDown sets it back to false for the tests that
    // follow.
    MotionPreference::instance().setReduced(true);
    page_ = new QWidget(&window_);
    window_.resize(900, 700);
    auto* overlay = new QWidget(&window_);
    overlay->setObjectName(QStringLiteral("kq_overlay"));
    overlay->resize(window_.size());
    window_.show();
  }
  void TearDown() override {
    // The toast goes before the fixture's window is destroyed; deleting null is harmless when none
    // is up.
    delete currentAppToast();
    MotionPreference::instance().setReduced(false);
    test::drainEvents();
  }
  QString shownToast() const {
    // No toast, or one of another type, reads as an empty string, which is how a case expects that
    // nothing was shown.
    auto* toast = dynamic_cast<FeedbackToast*>(currentAppToast());
    return toast ? toast->message() : QString();
  }
  static RuleReloadTexts editorTexts() {
    return {"[RuleSubEditor]", "规则已保存到本机，将在下次连接时生效", "规则已保存到本机，将在下次连接时生效",
            "规则已保存到本机；当前平台需重新连接后生效"};
  }

  QWidget window_;
  QWidget* page_ = nullptr;
  test::FakeClock clock_;
};

TEST_F(RunningCoreRulesTest, TheOutcomeFollowsTheTunnelAndTheReload) {
  // The reload count matters as much as the outcome: without a tunnel the core must not be asked
  // at all.
  const struct {
    bool active;
    bool answer;
    RoutingRulesApplyOutcome outcome;
    int reloads;
  } cases[] = {
      {false, true, RoutingRulesApplyOutcome::notConnected, 0},
      {true, true, RoutingRulesApplyOutcome::applied, 1},
      {true, false, RoutingRulesApplyOutcome::deferredUntilReconnect, 1},
  };
  for (const auto& c : cases) {
    CoreStandIn core{c.active, c.answer};
    EXPECT_EQ(test::waitFor(applyRuleChangeToRunningCore(core.rules())), c.outcome);
    EXPECT_EQ(core.reloads, c.reloads);
  }
}

TEST_F(RunningCoreRulesTest, EachOutcomeHasItsMessage) {
  const struct {
    bool active;
    std::optional<bool> answer;
    RuleReloadTexts texts;
    const char* shown;
  } cases[] = {
      {true, true, editorTexts(), "本地分流规则已应用"},
      {true, false, editorTexts(), "规则已保存到本机；当前平台需重新连接后生效"},
      {false, true, editorTexts(), "规则已保存到本机，将在下次连接时生效"},
      {false, true, {"[RuleSubList]", std::nullopt, "规则已保存，将在下次连接时生效", "规则已保存；当前平台需重新连接后生效"}, ""},
  };
  for (const auto& c : cases) {
    // Removes the toast of the previous case; otherwise the last row, which expects no message,
    // would read the one before it.
    delete currentAppToast();
    CoreStandIn core{c.active, c.answer};
    test::waitFor(reloadRulesIntoRunningCore(page_, core.rules(), c.texts, clock_));
    EXPECT_EQ(shownToast(), QString::fromUtf8(c.shown));
  }
}

TEST_F(RunningCoreRulesTest, ARefusedReloadIsLoggedAndShownAsDeferredNotThrown) {
  for (const char* tag : {"[RuleSubEditor]", "[RuleSubList]"}) {
    test::LogCapture log;
    CoreStandIn core{true, std::nullopt};
    RuleReloadTexts texts = editorTexts();
    texts.logTag = tag;
    EXPECT_NO_THROW(test::waitFor(reloadRulesIntoRunningCore(page_, core.rules(), texts, clock_)));
    // Exactly one log entry must carry both the screen's tag and the fixed wording, so the tag is
    // shown to come from the texts passed in.
    EXPECT_EQ(log.count(std::string(tag) + " running-core reload failed: "), 1u);
    EXPECT_EQ(log.count("core refused the routing reload"), 1u);
    EXPECT_EQ(shownToast(), QStringLiteral("规则已保存到本机；当前平台需重新连接后生效"));
  }
}

TEST_F(RunningCoreRulesTest, AClosedPageShowsNothing) {
  CoreStandIn core;
  QPointer<QWidget> page = new QWidget(&window_);
  bool waiting = true;
  core.answer = true;
  RunningCoreRules rules = core.rules();
  rules.reload = [&]() -> QCoro::Task<bool> {
    delete page.data();  // the page goes while the core reloads
    waiting = false;
    co_return true;
  };
  test::waitFor(reloadRulesIntoRunningCore(page, rules, editorTexts(), clock_));
  // Shows that the replaced reload really ran, so the missing success message is not due to an
  // early return.
  EXPECT_FALSE(waiting);
  // The toast announcing the reload was shown while the page still lived and may remain, so the
  // test excludes just the success text.
  EXPECT_NE(shownToast(), QStringLiteral("本地分流规则已应用"));
}

}  // namespace
}  // namespace kq
