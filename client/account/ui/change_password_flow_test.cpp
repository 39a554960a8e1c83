// The profile's password change against the local test panel and the stand-in core, through the
// real action client and mutation sender: the dialog closes with the success notice once the old
// password is forgotten, and a dialog closed while the panel holds the request lets the change and
// its follow-up finish, without a notice.
#include <gtest/gtest.h>

#include "client/account/change_password.h"
#include "client/account/relogin_credential_store.h"
#include "client/account/remembered_credentials_store.h"
#include "client/account/session_data_cache.h"
#include "client/account/ui/testing/change_password_dialog_driver.h"
#include "client/core/testing/core_variant.h"
#include "client/panel/testing/panel_actions_client.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "tools/test_support/test_panel.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

const char* const kDevice = "device-password-ui-01";
const char* const kEmail = "ada@example.test";

class ChangePasswordFlowTest : public testing::Test {
 protected:
  ChangePasswordFlowTest() {
    clock.setNow(std::chrono::system_clock::now());  // the panel checks request times against its own
    test::waitFor(standIn.core().initialize());
    client.signIn(kEmail, "secret-1");
    EXPECT_TRUE(test::waitFor(client.airport.initGuarded()).ok);
    client.session.generation = cache.generation();
  }
  QCoro::Task<void> open() {
    return dialog.open([this](std::string current, std::string next) {
      return AuthApi::changePassword({client.actions, cache, remembered, relogin}, std::move(current), std::move(next));
    });
  }
  std::optional<RememberedCredentials> rememberedNow() { return test::waitFor(remembered.load()); }

  test::TestPanel panel;
  test::FakeClock clock;
  test::TempDir dir;
  test::CoreVariant standIn{""};
  test::PanelActionsClient client{panel, dir, clock, standIn.core(), kDevice};
  SessionDataCache cache{clock};
  test::StoreProcess account{dir.file("account_preferences.json"), clock, test::ScriptedMachine::ok()};
  RememberedCredentialsStore remembered{account.prefs, *account.store};
  ReloginCredentialStore relogin{*account.store, clock};
  QWidget window;
  test::ChangePasswordDialogDriver dialog{window};
};

TEST_F(ChangePasswordFlowTest, TheChangeClosesWithTheSuccessNoticeAndAClosedDialogLetsItFinishUnseen) {
  test::waitFor(remembered.save(kEmail, "secret-1", true));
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
    test::waitFor(remembered.save(kEmail, current, true));
    const std::size_t before = test::entriesOfAction(panel, "user.change_pwd").size();
    panel.control("/faults", {{"kind", "delay"}, {"hold", true}, {"action", "user.change_pwd"}});
    QCoro::Task<void> closing = open();
    dialog.fill(QString::fromStdString(current), QString::fromStdString(next), QString::fromStdString(next));
    dialog.tap("change_password_submit");
    ASSERT_TRUE(test::waitUntil([this] { return panel.controlGet("/faults/held")["held"] == 1; }));
    dialog.tap(closer);
    test::waitFor(std::move(closing));
    EXPECT_EQ(dialog.surface(), nullptr);
    panel.control("/faults/release");
    // Settled once the remembered password is gone.
    ASSERT_TRUE(test::waitUntil([&] { return client.journal.pending(panel.airportId(), kDevice) == 0; }));
    EXPECT_EQ(rememberedNow(), (RememberedCredentials{kEmail, std::nullopt}));
    const std::vector<json> sent = test::entriesOfAction(panel, "user.change_pwd");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back()["answer"]["c"], 0);
    EXPECT_EQ(dialog.toast(), QString()) << "no notice for a closed dialog";
  }
}

}  // namespace
}  // namespace kq
