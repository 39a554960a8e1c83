// The administrator confirmation of a refused TUN connect, shown as the app's dialog over a real
// window: the user's choice decides whether the scripted preflight restarts the app elevated.
#include "client/connection/ui/tun_administrator_dialog.h"

#include <gtest/gtest.h>

#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "client/connection/connection_mixin_fixture.h"
#include "tools/test_support/wait.h"
#include "tools/test_support/widget_tap.h"

namespace kq {
namespace {

using test::ConnectionMixinFixture;
using Start = ConnectionMixinFixture::Start;

// The recording presenter whose confirmation is the real dialog over the test's window.
class DialogPresenter : public test::RecordingPresenter {
 public:
  explicit DialogPresenter(QWidget* window) : window_(window) {}
  QCoro::Task<bool> confirmTunAdministrator(TunAdministratorPrompt prompt) override {
    // Copied before the prompt is moved into the dialog, so it is on record whatever the user
    // answers.
    adminPrompts.push_back(prompt);
    QCoro::Task<bool> shown = showTunAdministratorDialog(window_, std::move(prompt));
    co_return co_await std::move(shown);
  }

 private:
  QWidget* window_;
};

class TunAdministratorDialogTest : public ConnectionMixinFixture {
 protected:
  void SetUp() override {
    window_.resize(900, 640);
    window_.show();
    // Puts this presenter into the connection's setup, so that its confirmation opens the real
    // dialog.
    moreSetup = [this](ConnectionMixinSetup& setup) { setup.presenter = &dialogPresenter_; };
  }

  // Drains pending events before looking, so a dialog just opened or closed is seen in its current
  // state. Gives null when no widget has that name.
  QWidget* dialogPart(const char* name) {
    test::drainEvents();
    return window_.findChild<QWidget*>(QString::fromLatin1(name));
  }

  // Declared before the presenter, which holds its address, and therefore destroyed after it.
  QWidget window_;
  DialogPresenter dialogPresenter_{&window_};
};

TEST_F(TunAdministratorDialogTest, TheUsersChoiceDecidesTheElevatedRestart) {
  // Confirming attempts one restart, which the script reports as cancelled. Cancelling attempts
  // none, so the result in the second row never comes into play.
  const struct {
    const char* button;
    ElevatedRestartResult result;
    int restarts;
    const char* status;
  } cases[] = {
      {"confirm_dialog_confirm", ElevatedRestartResult::cancelled, 1, "Elevation cancelled; TUN not started"},
      {"confirm_dialog_cancel", ElevatedRestartResult::cancelled, 0, "TUN mode requires administrator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    tunPreflight = {};
    tunPreflight.restartResult = c.result;
    startPlan = {Start::throwAdmin};
    ConnectionMixin& m = mixin();
    m.selectNode(test::mixinNode("hk-1"));
    // Started but not awaited, since it can't finish until the dialog is answered; settle()
    // completes it after the tap.
    auto toggling = begin(m.toggleConnection());
    // Stops as soon as the dialog appears, or after 100 steps of 100 ms, 10 s in all.
    for (int i = 0; i < 100 && !dialogPart("confirm_dialog"); ++i) pass(std::chrono::milliseconds(100));
    ASSERT_NE(dialogPart("confirm_dialog"), nullptr);
    auto* title = qobject_cast<QLabel*>(dialogPart("confirm_dialog_title"));
    auto* message = qobject_cast<QLabel*>(dialogPart("confirm_dialog_message"));
    // The casts give null for a missing part or another widget type, so this must hold before the
    // texts are read.
    ASSERT_TRUE(title && message);
    EXPECT_EQ(title->text().toStdString(), "Administrator required");
    EXPECT_TRUE(message->text().startsWith(QStringLiteral("TUN mode installs a virtual network adapter")));
    EXPECT_TRUE(message->text().contains(QStringLiteral("\nDiagnostic code: "))) << message->text().toStdString();
    // While the dialog is up the connection shows the refusal.
    EXPECT_EQ(m.status(), ConnectionStatus::error);
    test::tapWidget(dialogPart(c.button));
    settle(std::move(toggling));

    EXPECT_EQ(tunPreflight.restarts, c.restarts);
    // The added newline requires the expected status to be the whole first line and not just its
    // beginning.
    EXPECT_TRUE(m.statusText().starts_with(std::string(c.status) + "\n")) << m.statusText();
    EXPECT_EQ(dialogPart("confirm_dialog"), nullptr);
    // Called by hand to reset the fixture between cases, and run again by the framework after the
    // test, so it must bear repetition. SetUp is not rerun.
    TearDown();
  }
}

}  // namespace
}  // namespace kq
