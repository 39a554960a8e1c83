// The desktop QR panel over the real service and the local test panel: the drawn code read back by
// an independent decoder, a confirmation through the control API, the countdown and polling on the
// fake clock, and the one automatic regeneration after a re-validated key.
#include "client/account/ui/desktop_qr_panel.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QLocale>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtWidgets/QLabel>

#include "client/core/testing/core_variant.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/panel/testing/panel_client.h"
#include "client/secure_storage/identity_storage.h"
#include "client/secure_storage/secure_storage.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const char* const kDevice = "device-desktop-qr-panel";

struct DesktopQrPanelTest : testing::Test {
  DesktopQrPanelTest() {
    clock.setNow(std::chrono::system_clock::now());  // the panel checks request times against its own
    user = panel.control("/users", {{"email", "ada@example.test"}, {"password", "secret-1"}});
    EXPECT_TRUE(test::waitFor(client.airport.initGuarded()).ok);
  }

  // Plain lambdas over member coroutines: a coroutine lambda's captures die with its closure.
  QCoro::Task<bool> refreshKey() {
    ++refreshes;
    co_return true;
  }
  static QCoro::Task<std::string> textTask(std::string text) { co_return text; }
  QCoro::Task<void> clientKeyLoaded() {
    ++keyWaits;
    if (duringKeyWait) duringKeyWait();
    co_return;
  }
  QCoro::Task<bool> adopt(DesktopQrSession, DesktopQrLoginStatus status) {
    adopted.push_back(status.sessionToken);
    if (moveDeviceOnAdopt) deviceId = "device-desktop-qr-other";
    co_return true;
  }

  // Nothing of the panel may still wait on the network when the fixture goes.
  void TearDown() override {
    if (qr) {
      EXPECT_TRUE(test::waitUntil([&] { return !qr->creating() && !qr->queryRunning(); }));
    }
    qr.reset();
  }

  std::unique_ptr<DesktopQrPanel>& open() {
    auto made = std::make_unique<DesktopQrPanel>(
        DesktopQrPanelParts{service, clock, [this] { return client.airport.airportId(); },
                            [this] { return client.airport.configGeneration(); },
                            [this] { return clientKeyLoaded(); },
                            [this](DesktopQrSession s, DesktopQrLoginStatus st) { return adopt(std::move(s), std::move(st)); },
                            [this] { ++revokes; }},
        [] {}, [this] { ++signedIn; });
    made->resize(480, 560);
    made->show();
    qr = std::move(made);
    return qr;
  }
  std::size_t polls() const { return test::entriesOfAction(panel, "qr.status").size(); }
  // Lets the panel's requests to the (real) test panel land between steps on the fake clock.
  void settle(const std::function<bool()>& until) { ASSERT_TRUE(test::waitUntil(until)); }
  json journal() {
    return test::waitFor(readIdentitySlotDocument(*client.store.store, kDesktopQrJournalSlot)).value_or(json::object());
  }

  test::TestPanel panel;
  test::FakeClock clock;
  test::TempDir dir;
  test::CoreVariant standIn{""};
  test::PanelClient client{panel, dir, clock, standIn.core(), kDevice};
  json user;
  int refreshes = 0, revokes = 0, signedIn = 0, keyWaits = 0;
  std::function<void()> duringKeyWait;  // what changes while the client key loads
  std::vector<std::string> adopted;
  std::string deviceId = kDevice;
  bool moveDeviceOnAdopt = false;
  std::unique_ptr<DesktopQrPanel> qr;
  DesktopQrLoginService service{
      {client.encrypted, client.airport, standIn.core(), *client.store.store, clock,
       [this] { return client.session.generation.load(); }},
      {[this] { return refreshKey(); }, [this] { return textTask(deviceId); }, [] { return textTask("Test Desktop"); },
       [] { return std::string("linux"); }, [] { return std::string("https://mw.example.test"); }}};
};

TEST_F(DesktopQrPanelTest, TheDrawnCodeReadsBackAsTheSessionsQrText) {
  open();
  settle([&] { return qr->session() && polls() == 1; });
  const QImage& code = qr->codeImage();
  ASSERT_EQ(code.size(), QSize(DesktopQrPanel::kCodeSize, DesktopQrPanel::kCodeSize));
  for (int i = 0; i < DesktopQrPanel::kCodeSize; ++i) {  // the white margin on all four sides
    for (int edge : {0, DesktopQrPanel::kCodeMargin - 1}) {
      EXPECT_EQ(code.pixel(i, edge), qRgb(255, 255, 255));
      EXPECT_EQ(code.pixel(edge, i), qRgb(255, 255, 255));
      EXPECT_EQ(code.pixel(i, DesktopQrPanel::kCodeSize - 1 - edge), qRgb(255, 255, 255));
      EXPECT_EQ(code.pixel(DesktopQrPanel::kCodeSize - 1 - edge, i), qRgb(255, 255, 255));
    }
  }
  // The top-left finder pattern starts right inside the margin.
  EXPECT_EQ(code.pixel(DesktopQrPanel::kCodeMargin, DesktopQrPanel::kCodeMargin), qRgb(0, 0, 0));
  auto* box = qr->findChild<QLabel*>(QStringLiteral("auth_qr_code_box"));
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->size(), QSize(DesktopQrPanel::kBoxSize, DesktopQrPanel::kBoxSize));

  // The whole panel as the user sees it, and the box alone, read by zbarimg.
  const QString shots = QString::fromUtf8(KQ_SCREENSHOT_DIR);
  QDir().mkpath(shots);
  ASSERT_TRUE(qr->grab().save(shots + QStringLiteral("/desktop_qr_panel.png")));
  const QString boxShot = shots + QStringLiteral("/desktop_qr_code_box.png");
  ASSERT_TRUE(box->grab().toImage().scaled(440, 440).save(boxShot));
  const QString zbarimg = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
  if (zbarimg.isEmpty()) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed; saved " << boxShot.toStdString();
  QProcess decoder;
  decoder.start(zbarimg, {QStringLiteral("--raw"), QStringLiteral("-q"), boxShot});
  ASSERT_TRUE(decoder.waitForFinished(20000));
  EXPECT_EQ(QString::fromUtf8(decoder.readAllStandardOutput()).trimmed().toStdString(), qr->session()->qrContent);
}

TEST_F(DesktopQrPanelTest, AConfirmationSignsInOnceWithinOnePoll) {
  open();
  settle([&] { return qr->session() && polls() == 1 && qr->countingDown(); });
  EXPECT_EQ(qr->remaining(), 180);
  clock.advance(2s);
  // Answered too, or the next tick would find it still running and skip its poll.
  settle([&] { return polls() == 2 && !qr->queryRunning(); });
  panel.control("/qr-sessions/confirm", {{"sid", qr->session()->sid}, {"user_id", user["id"]}});
  clock.advance(2s);
  settle([&] { return signedIn == 1; });
  EXPECT_TRUE(qr->finished());
  ASSERT_EQ(adopted.size(), 1u);
  EXPECT_EQ(adopted[0].size(), 64u);
  EXPECT_FALSE(journal().contains(scopedEntryKey(panel.airportId(), kDevice)));
  EXPECT_FALSE(qr->countingDown());  // no poll and no countdown after the sign-in
  const std::size_t sent = polls();
  clock.advance(4s);
  EXPECT_FALSE(test::waitUntil([&] { return polls() > sent; }, 500ms));
  EXPECT_EQ(signedIn, 1);
  qr.reset();
  EXPECT_EQ(revokes, 0);  // a completed sign-in is not undone by leaving the panel
}

TEST_F(DesktopQrPanelTest, TheCountdownIsClampedAndItsEndStopsPollingUntilARefreshBringsTheCodeBack) {
  open();
  settle([&] { return qr->session() && polls() == 1 && qr->countingDown(); });
  const std::string first = qr->session()->qrContent;
  clock.advance(1500ms);
  EXPECT_EQ(qr->remaining(), 179);
  // In poll-sized steps, each poll answered before the next: a jump past a running request would
  // time it out on the fake clock.
  for (int step = 0; step < 89 && qr->countingDown(); ++step) {
    settle([&] { return !qr->queryRunning(); });
    clock.advance(2s);
  }
  settle([&] { return !qr->queryRunning(); });
  clock.advance(500ms);
  EXPECT_EQ(qr->remaining(), 0);
  ASSERT_TRUE(qr->errorText());
  EXPECT_EQ(*qr->errorText(), AppLocalizations::of(qr->locale()).text(TextKey::qrCodeExpiredPleaseRefresh));
  EXPECT_FALSE(qr->countingDown());
  settle([&] { return !qr->queryRunning(); });
  const std::size_t sent = polls();
  clock.advance(4s);
  EXPECT_FALSE(test::waitUntil([&] { return polls() > sent; }, 500ms));

  // The panel API still holds the session as pending: the same code comes back.
  qr->regenerate();
  settle([&] { return qr->session() && !qr->creating() && !qr->errorText(); });
  EXPECT_EQ(qr->session()->qrContent, first);
  EXPECT_EQ(qr->remaining(), 180);
}

TEST_F(DesktopQrPanelTest, AVeryLongValidityCountsDownFromOneDay) {
  panel.control("/faults/clear");
  const std::string sid(43, 'a'), secret(43, 'b');
  panel.control("/faults",
                {{"kind", "inner"},
                 {"action", "qr.init"},
                 {"code", 0},
                 {"data",
                  {{"sid", sid},
                   {"channel_secret", secret},
                   {"expires_in_seconds", 90000},
                   {"qr_content", "kindelvar://confirm-desktop?sid=" + sid + "&airport=" + panel.airportId()}}}});
  panel.control("/faults", {{"kind", "inner"}, {"action", "qr.status"}, {"code", 0}, {"data", {{"status", "pending"}}},
                            {"times", 100}});
  open();
  settle([&] { return qr->session() && qr->countingDown(); });
  EXPECT_EQ(qr->remaining(), DesktopQrPanel::kMaxCountdownSeconds);
  clock.advance(1s);
  EXPECT_EQ(qr->remaining(), DesktopQrPanel::kMaxCountdownSeconds - 1);
}

TEST_F(DesktopQrPanelTest, AReValidatedKeyRegeneratesOnceAndTheSecondFailureIsShown) {
  open();
  settle([&] { return qr->session() && qr->countingDown(); });
  const std::string first = qr->session()->sid;
  panel.control("/faults", {{"kind", "inner"}, {"action", "qr.status"}, {"code", 1001}, {"message", "key"}});
  clock.advance(2s);
  settle([&] { return qr->autoRegenerations() == 1 && qr->countingDown(); });
  EXPECT_FALSE(qr->errorText());
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(qr->session()->sid, first);  // still polled in the journal: the same session comes back

  panel.control("/faults", {{"kind", "inner"}, {"action", "qr.status"}, {"code", 1001}, {"message", "key"}});
  clock.advance(2s);
  settle([&] { return qr->errorText().has_value(); });
  EXPECT_EQ(qr->autoRegenerations(), 1);
  EXPECT_TRUE(qr->errorText()->starts_with(kQrKeyRevalidatedMessage)) << *qr->errorText();
  EXPECT_FALSE(qr->countingDown());
}

TEST_F(DesktopQrPanelTest, TicksDuringARunningQuerySendOneRequest) {
  open();
  settle([&] { return qr->session() && qr->countingDown(); });
  panel.control("/faults", {{"kind", "delay"}, {"hold", true}, {"action", "qr.status"}});
  clock.advance(2s);
  settle([&] { return panel.controlGet("/faults/held")["held"] == 1; });
  clock.advance(2s);
  clock.advance(2s);
  panel.control("/faults/release");
  // The held query has come back, so the next tick is not skipped as one during a running query.
  settle([&] { return !qr->queryRunning(); });
  EXPECT_EQ(polls(), 2u);  // the two ticks during the held query sent nothing
  clock.advance(2s);
  settle([&] { return polls() == 3; });
  EXPECT_FALSE(qr->errorText());
}

// The session is checked again once the client key has loaded: a sign-in by other means or a new
// device id seen then ends the session before anything is adopted, so nothing needs undoing.
struct KeyWaitChange {
  const char* name;
  std::function<void(DesktopQrPanelTest&)> change;
};
class DesktopQrPanelKeyWaitTest : public DesktopQrPanelTest, public testing::WithParamInterface<KeyWaitChange> {};

TEST_P(DesktopQrPanelKeyWaitTest, ASessionChangeWhileTheClientKeyLoadsStopsBeforeTheAdoption) {
  open();
  settle([&] { return qr->session() && qr->countingDown() && !qr->queryRunning(); });
  duringKeyWait = [this] { GetParam().change(*this); };
  panel.control("/qr-sessions/confirm", {{"sid", qr->session()->sid}, {"user_id", user["id"]}});
  clock.advance(2s);
  settle([&] { return qr->errorText().has_value() && !qr->queryRunning(); });
  EXPECT_EQ(keyWaits, 1);
  EXPECT_EQ(*qr->errorText(), kQrBindingChangedMessage);
  EXPECT_TRUE(adopted.empty());
  EXPECT_EQ(revokes, 0);
  EXPECT_EQ(signedIn, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, DesktopQrPanelKeyWaitTest,
    testing::Values(KeyWaitChange{"another_sign_in", [](DesktopQrPanelTest& t) { ++t.client.session.generation; }},
                    KeyWaitChange{"another_device_id",
                                  [](DesktopQrPanelTest& t) { t.deviceId = "device-desktop-qr-other"; }}),
    [](const auto& info) { return std::string(info.param.name); });

// A binding change ends the session on screen with its own message: a new login generation seen by
// a poll, and a new device id seen once the token was adopted, which undoes the adoption.
TEST_F(DesktopQrPanelTest, ABindingChangeEndsTheSessionWhilePollingAndWhileSigningIn) {
  for (const bool duringSignIn : {false, true}) {
    SCOPED_TRACE(duringSignIn ? "while signing in" : "while polling");
    adopted.clear();
    revokes = 0;
    open();  // the second time the journal brings the same session back, under the new generation
    settle([&] { return qr->session() && qr->countingDown(); });
    if (duringSignIn) {
      moveDeviceOnAdopt = true;
      panel.control("/qr-sessions/confirm", {{"sid", qr->session()->sid}, {"user_id", user["id"]}});
    } else {
      ++client.session.generation;
    }
    clock.advance(2s);
    settle([&] { return qr->errorText().has_value() && !qr->queryRunning(); });
    EXPECT_EQ(*qr->errorText(), kQrBindingChangedMessage);
    EXPECT_FALSE(qr->countingDown());
    EXPECT_EQ(adopted.size(), duringSignIn ? 1u : 0u);
    EXPECT_EQ(revokes, duringSignIn ? 1 : 0);  // the adopted token does not stay this device's session
    EXPECT_EQ(signedIn, 0);
    const std::size_t sent = polls();
    clock.advance(4s);
    EXPECT_FALSE(test::waitUntil([&] { return polls() > sent; }, 300ms));
    qr.reset();
  }
}

}  // namespace
}  // namespace kq
