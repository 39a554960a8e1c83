// The profile's password change against the local test panel and the stand-in core, through the
// real action client and mutation sender: the dialog closes with the success notice once the old
// password is forgotten, and a dialog closed while the panel holds the request lets the change and
// its follow-up finish, without a notice.
#include <gtest/gtest.h>

#include "client/account/testing/signed_in_device.h"
#include "client/account/ui/testing/change_password_dialog_driver.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

const char* const kEmail = "ada@example.test";

class ChangePasswordFlowTest : public testing::Test {
 protected:
  QCoro::Task<void> open() {
    return dialog.open([this](std::string current, std::string next) {
      return AuthApi::changePassword(device.changeParts(), std::move(current), std::move(next));
    });
  }
  std::optional<RememberedCredentials> rememberedNow() { return test::waitFor(device.stores->remembered.load()); }
  QCoro::Task<void> remember(const std::string& password) {
    return device.stores->remembered.save(kEmail, password, true);
  }
  std::vector<json> sent() const { return test::entriesOfAction(device.panel, "user.change_pwd"); }

  test::SignedInDevice device{"device-password-ui-01", kEmail, "secret-1"};
  QWidget window;
  test::ChangePasswordDialogDriver dialog{window};
};

TEST_F(ChangePasswordFlowTest, TheChangeClosesWithTheSuccessNoticeAndAClosedDialogLetsItFinishUnseen) {
  test::waitFor(remember("secret-1"));
  QCoro::Task<void> flow = open();
  dialog.fill(QStringLiteral("secret-1"), QStringLiteral("secret-2"), QStringLiteral("secret-2"));
  dialog.tap("change_password_submit");
  test::waitFor(std::move(flow));
  EXPECT_EQ(dialog.surface(), nullptr);
  EXPECT_EQ(dialog.toast(), QStringLiteral("Success"));
  EXPECT_EQ(rememberedNow(), (RememberedCredentials{kEmail, std::nullopt}));
  delete currentAppToast();

  // Closed while the panel holds the request: the change and its follow-up still complete.
  const std::string passwords[] = {"secret-2", "secret-3", "secret-4"};
  int step = 0;
  for (const char* closer : {"change_password_cancel", "change_password_close"}) {
    SCOPED_TRACE(closer);
    const std::string& current = passwords[step];
    const std::string& next = passwords[++step];
    test::waitFor(remember(current));
    const std::size_t before = sent().size();
    device.panel.control("/faults", {{"kind", "delay"}, {"hold", true}, {"action", "user.change_pwd"}});
    QCoro::Task<void> closing = open();
    dialog.fill(QString::fromStdString(current), QString::fromStdString(next), QString::fromStdString(next));
    dialog.tap("change_password_submit");
    ASSERT_TRUE(test::waitUntil([this] { return device.panel.controlGet("/faults/held")["held"] == 1; }));
    dialog.tap(closer);
    test::waitFor(std::move(closing));
    EXPECT_EQ(dialog.surface(), nullptr);
    device.panel.control("/faults/release");
    // Settled once the remembered password is gone.
    ASSERT_TRUE(test::waitUntil([this] { return device.pendingMutations() == 0; }));
    EXPECT_EQ(rememberedNow(), (RememberedCredentials{kEmail, std::nullopt}));
    const std::vector<json> requests = sent();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back()["answer"]["c"], 0);
    EXPECT_EQ(dialog.toast(), QString()) << "no notice for a closed dialog";
  }
}

}  // namespace
}  // namespace kq
