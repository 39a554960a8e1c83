/*
 * Wires a RuleSubscriptions store to members that a test can change, so that the test steers the
 * screen by setting fields and reads the outcome from widgets. A request goes from the store
 * through the query lambda to the handler set by answer() or fail(), and its action name is
 * recorded in actions_. Set the answers that loading needs before open(), which builds the page
 * and waits until it has loaded. The destructor takes the page down before the store.
 */
#pragma once
// The rule screens' tests: a real rule store whose panel answers are scripted per action, a window
// with the toast overlay, the list page opened over it, and the running connection faked.
#include <gtest/gtest.h>

#include <QtCore/QLocale>
#include <QtCore/QPointer>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/foundation/ui/app_toast.h"
#include "client/rule_subscriptions/rule_work_runner.h"
#include "client/rule_subscriptions/ui/rule_sub_list.h"
#include "client/ui_kit/controls/feedback_toast.h"
#include "client/ui_kit/controls/motion_preference.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq::test {

using Json = nlohmann::ordered_json;

// Parsing stays on the test's thread.
class InlineRunner final : public RuleWorkRunner {
 public:
  // The work has run to its end by the time the task completes, so no other thread is involved.
  QCoro::Task<void> run(std::string, std::function<void()> work) override {
    work();
    co_return;
  }
};

class RuleScreenFixture : public testing::Test {
 protected:
  // `inlineStoreWork`: the store's own large edits and rebuilds run on the test's thread too.
  explicit RuleScreenFixture(bool inlineStoreWork = false) : prefs_(dir_.file("prefs.json")) {
    installFeedbackToasts();
    // This setting is process-wide, so the destructor switches it back for later tests.
    MotionPreference::instance().setReduced(true);
    // The stored owner matches the "u1" that accountOwnerId reports below, so the store sees the
    // same account throughout.
    prefs_.setString("rule_sub_account_owner_v1", "u1");
    RuleSubscriptionsDeps deps;
    deps.preferences = &prefs_;
    deps.clock = &clock_;
    if (inlineStoreWork) deps.runner = &runner_;
    deps.currentAirportIdOrDefault = [] { return std::string("ap"); };
    deps.loginGeneration = [] { return std::int64_t{1}; };
    deps.accountOwnerId = [] { return std::optional<std::string>("u1"); };
    deps.query = [this](std::string action, Json params) -> QCoro::Task<Json> {
      // Recorded before the lookup, so actions without a handler are listed too.
      actions_.push_back(action);
      const auto handler = handlers_.find(action);
      // An action that the test did not script fails like a refused request, and the error reaches
      // whoever awaits the query.
      if (handler == handlers_.end()) throw StateError("未知的 Action (1004)");
      co_return co_await handler->second(params);
    };
    store_ = std::make_unique<RuleSubscriptions>(std::move(deps));
    window_.setLocale(QLocale(QStringLiteral("zh_CN")));
    window_.resize(900, 800);
    overlay_ = new QWidget(&window_);
    overlay_->setObjectName(QStringLiteral("kq_overlay"));
    overlay_->resize(window_.size());
    window_.show();
  }
  ~RuleScreenFixture() override {
    // The page's callbacks use this fixture's members through `this`, so it goes while they are
    // all still alive. QPointer makes this a harmless delete of null when open() was never called
    // or the page is already gone.
    delete page_.data();
    delete currentAppToast();
    // Pending writes and drains still use the preferences, clock and handlers, so they must finish
    // before members are destroyed.
    test::waitUntil([&] {
      return store_->writesPending() == 0 && store_->drainsRunning() == 0 && store_->mutationDrainsRunning() == 0;
    });
    MotionPreference::instance().setReduced(false);
  }

  void answer(const std::string& action, Json data) {
    // A later call for the same action replaces the earlier script; until then each request gets
    // the same data.
    handlers_[action] = [data](const Json&) -> QCoro::Task<Json> { co_return data; };
  }
  void fail(const std::string& action, std::string message) {
    handlers_[action] = [message](const Json&) -> QCoro::Task<Json> {
      throw StateError(message);
      // Never reached, but a co_return makes the lambda a coroutine, so the error is thrown from
      // the task and not from the call itself.
      co_return Json();
    };
  }
  RuleSubList& open() {
    RuleSubListParts parts;
    parts.store = store_.get();
    parts.clock = &clock_;
    parts.runner = &runner_;
    parts.core = {[this] { return tunnelActive_; },
                  [this]() -> QCoro::Task<bool> {
                    // Counted before the outcome is chosen, so a refused reload counts as well. An
                    // empty reloadAnswer_ throws, while true or false is returned as the answer.
                    ++reloads_;
                    if (!reloadAnswer_) throw StateError("core refused");
                    co_return *reloadAnswer_;
                  }};
    parts.globalRouteMode = [this] { return globalMode_; };
    parts.addBackHandler = [this](std::function<bool()> handler) {
      handlers.push_back(std::move(handler));
      return static_cast<int>(handlers.size());
    };
    parts.removeBackHandler = [this](int) { handlers.pop_back(); };
    // A copy: QCoro moves a returned member out.
    parts.pickRuleFile = [this](QWidget*) -> QCoro::Task<std::optional<std::string>> {
      std::optional<std::string> picked = pickedFile_;
      co_return picked;
    };
    page_ = new RuleSubList(std::move(parts), &window_);
    page_->resize(700, 760);
    page_->show();
    // Loading ends asynchronously; the drain after it lets queued events settle before the test
    // looks at the page.
    test::waitUntil([&] { return !page_->loading(); });
    test::drainEvents();
    return *page_;
  }
  template <typename W = QWidget>
  W* find(const QString& key) const {
    const auto found = window_.findChildren<W*>(key);
    // When several widgets share a name, the last one found is used.
    return found.isEmpty() ? nullptr : found.back();
  }
  QString labelIn(const QString& row, const char* key) const {
    QWidget* r = find(row);
    if (!r) return {};
    auto* label = r->findChild<QLabel*>(QString::fromLatin1(key));
    return label ? label->text() : QString();
  }
  QString toast() const {
    auto* shown = dynamic_cast<FeedbackToast*>(currentAppToast());
    return shown ? shown->message() : QString();
  }
  void click(const QString& key) {
    auto* button = find<QAbstractButton>(key);
    // ASSERT_NE leaves only this helper: the test is marked failed but its body goes on after the
    // call.
    ASSERT_NE(button, nullptr) << key.toStdString();
    button->click();
    test::drainEvents();
  }

  // Declaration order matters: prefs_ is built from dir_, and store_ comes after what it points
  // to, so it is destroyed first.
  test::TempDir dir_;
  PreferencesStore prefs_;
  test::FakeClock clock_;
  InlineRunner runner_;
  std::map<std::string, std::function<QCoro::Task<Json>(const Json&)>> handlers_;
  std::vector<std::string> actions_;
  std::unique_ptr<RuleSubscriptions> store_;
  QWidget window_;
  QWidget* overlay_ = nullptr;
  QPointer<RuleSubList> page_;
  bool tunnelActive_ = false;
  std::optional<bool> reloadAnswer_ = true;
  int reloads_ = 0;
  bool globalMode_ = false;
  std::optional<std::string> pickedFile_;
  std::vector<std::function<bool()>> handlers;
};

}  // namespace kq::test
