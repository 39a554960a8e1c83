// Desktop QR sign-in across two installations of the real program, each in a home of its own on an
// X server of its own, against the local test panel. The signed-out desktop (A) shows its QR code;
// the test reads it off A's screen with a decoder of its own (zbar) and hands the text to the
// signed-in client (B) as the desktop hands a link over: a second start of bramo in B's session,
// which passes it to the running copy and exits. B's user agrees in the confirmation dialog, and
// A's next status poll takes it into the root shell.
#include <gtest/gtest.h>

#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>
#include <QtCore/QUrlQuery>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/test_support/bramo_program.h"
#include "tools/test_support/panel_settings_file.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"
#include "tools/test_support/x_input.h"
#include "tools/test_support/xvfb.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The QR panel polls the session this often; a confirmation is to reach the desktop with the next
// poll. The slack is what a loaded machine running the sanitizer build adds to one poll.
constexpr auto kPollInterval = 2s;
constexpr auto kSlack = 6s;

std::string randomHex() { return QString::number(QRandomGenerator::system()->generate64(), 16).toStdString(); }

// What `line` captured in `output` (the first match), "" when it is not there.
QString captured(const QByteArray& output, const QRegularExpression& line, int group = 1) {
  return line.match(QString::fromUtf8(output)).captured(group);
}

QByteArray after(const QByteArray& output, const QByteArray& mark) {
  const qsizetype at = output.indexOf(mark);
  return at < 0 ? QByteArray() : output.mid(at + mark.size());
}

struct Decoded {
  int exitCode = -1;
  std::string text;
};

// zbar's reading of the codes in a picture: one text a line.
Decoded decodeQr(const fs::path& png) {
  QProcess zbar;
  zbar.start(QStringLiteral("/usr/bin/zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"),
                                                  QString::fromStdString(png.string())});
  if (!zbar.waitForFinished(10000)) return {};
  return {zbar.exitCode(), zbar.readAllStandardOutput().trimmed().toStdString()};
}

class QrSignInProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(std::string_view(KQ_PANEL_SETTINGS_FILE).empty()) << "this build trusts no local panel";
    ASSERT_TRUE(fs::exists("/usr/bin/zbarimg")) << "zbar-tools is missing (scripts/install-deps installs it)";
    ASSERT_FALSE(desktopX_.display().isEmpty() || signedInX_.display().isEmpty()) << "Xvfb did not start";
    user_ = panel_.control("/users", {{"email", email_}, {"password", password_}});
    for (test::BramoProgram* program : {&desktop_, &signedIn_}) {
      // The build's data folder (the core that decides the QR actions may go out, the engine, the
      // assets) with the probe's application library.
      const fs::path built = fs::path(KQ_APP_PATH).parent_path();
      for (const auto& entry : fs::recursive_directory_iterator(built)) {
        const fs::path relative = fs::relative(entry.path(), built);
        if (entry.is_regular_file() && relative != "libapp.so") program->placeData(entry.path(), relative);
      }
      program->placeData(KQ_SCREEN_PROBE_APP_PATH, "libapp.so");
    }
    fs::create_directories(KQ_SCREENSHOT_DIR);
  }

  static QStringList probeOn(const test::Xvfb& x) {
    return {QStringLiteral("KQ_TEST_SCREEN_PROBE=1"), QStringLiteral("QT_QPA_PLATFORM=xcb"),
            QStringLiteral("DISPLAY=") + x.display()};
  }

  std::vector<json> statusPollsOf(const std::string& deviceId) const {
    std::vector<json> polls;
    for (json& entry : test::entriesOfAction(panel_, "qr.status"))
      if (test::headerOf(entry, "X-Device-ID") == deviceId) polls.push_back(std::move(entry));
    return polls;
  }

  test::TestPanel panel_;
  const test::PanelSettingsFile settings_{panel_, KQ_PANEL_SETTINGS_FILE};
  const std::string email_ = "qr-" + randomHex() + "@example.test";
  const std::string password_ = "pw-" + randomHex() + randomHex();
  json user_;
  test::Xvfb desktopX_{QStringLiteral("1920x1080x24")};
  test::Xvfb signedInX_{QStringLiteral("1920x1080x24")};
  test::BramoProgram desktop_{KQ_BRAMO_PATH};
  test::BramoProgram signedIn_{KQ_BRAMO_PATH};
};

TEST_F(QrSignInProcessTest, ASignedInClientConfirmsTheDesktopsCodeThroughALinkAndTheDesktopSignsIn) {
  ASSERT_NO_FATAL_FAILURE(signedIn_.start(probeOn(signedInX_)));
  ASSERT_NO_FATAL_FAILURE(desktop_.start(probeOn(desktopX_)));
  const QRegularExpression form(
      QStringLiteral(R"(\[ScreenProbe\] sign-in shown (email=\S+ password=\S+ submit=\S+) qr=(\S+)\n)"));

  // B signs in as its user would, typing; A, signed out, opens its QR sign-in meanwhile.
  ASSERT_TRUE(signedIn_.waitForOutput(form)) << signedIn_.output().constData();
  ASSERT_NO_FATAL_FAILURE(test::signInThrough(signedInX_, captured(signedIn_.output(), form), email_, password_));
  ASSERT_TRUE(desktop_.waitForOutput(form)) << desktop_.output().constData();
  const QString qrButton = captured(desktop_.output(), form, 2);
  ASSERT_NE(qrButton, QStringLiteral("none")) << desktop_.output().constData();
  ASSERT_NO_FATAL_FAILURE(test::clickAt(desktopX_, qrButton));
  ASSERT_TRUE(signedIn_.waitForOutput("[ScreenProbe] shell shown", 20s)) << signedIn_.output().constData();
  ASSERT_TRUE(desktop_.waitForOutput("[ScreenProbe] qr shown", 20s)) << desktop_.output().constData();

  // The code as the screen shows it, read by a decoder that is not ours: the panel's QR text.
  const fs::path shot = fs::path(KQ_SCREENSHOT_DIR) / "qr_sign_in_desktop.png";
  ASSERT_NO_FATAL_FAILURE(test::captureScreen(desktopX_, shot));
  const Decoded decoded = decodeQr(shot);
  ASSERT_EQ(decoded.exitCode, 0) << "no QR code on the desktop's screen: " << shot;
  const json sessions = panel_.controlGet("/qr-sessions")["sessions"];
  ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
  const json session = sessions[0];
  const std::string link = decoded.text;
  const QUrlQuery query(QUrl(QString::fromStdString(link)));
  EXPECT_EQ(query.queryItemValue(QStringLiteral("sid")).toStdString(), session["sid"]) << link;
  EXPECT_EQ(query.queryItemValue(QStringLiteral("airport")).toStdString(), panel_.airportId()) << link;

  // The link goes to B as a second start in B's session, which hands it over and ends.
  const test::BramoProgram::Run handOver = signedIn_.runAgain({QString::fromStdString(link)}, 20s);
  EXPECT_EQ(handOver.exitCode, 0) << handOver.output.constData();
  const QRegularExpression dialog(
      QStringLiteral(R"(\[ScreenProbe\] dialog shown title=确认桌面端登录 info=(.*) confirm=(\d+,\d+)\n)"));
  ASSERT_TRUE(signedIn_.waitForOutput(dialog, 20s)) << signedIn_.output().constData();
  // What the link says of the desktop, as the desktop said it when it asked for the code.
  const std::string platform = session["platform"], deviceName = session["device_name"];
  EXPECT_EQ(captured(signedIn_.output(), dialog).toStdString(), platform + " · " + deviceName);
  ASSERT_NO_FATAL_FAILURE(test::clickAt(signedInX_, captured(signedIn_.output(), dialog, 2)));

  EXPECT_TRUE(signedIn_.waitForOutput("[ScreenProbe] notice: 桌面端登录已确认", 20s))
      << signedIn_.output().constData();
  ASSERT_TRUE(desktop_.waitForOutput("[ScreenProbe] shell shown", kPollInterval + kSlack))
      << desktop_.output().constData();

  // The panel's view: B confirmed in its own session, and the first poll after it carried the
  // sign-in; A polled no more.
  const std::vector<json> confirmations = test::entriesOfAction(panel_, "auth.confirm_desktop");
  ASSERT_EQ(confirmations.size(), 1u);
  EXPECT_EQ(confirmations[0]["answer"]["c"], 0) << confirmations[0].dump();
  const std::vector<json> polls = statusPollsOf(session["device"]);
  ASSERT_FALSE(polls.empty());
  const json& last = polls.back();
  EXPECT_EQ(last["answer"]["d"]["status"], "confirmed") << last.dump();
  for (std::size_t i = 0; i + 1 < polls.size(); ++i)
    EXPECT_EQ(polls[i]["answer"]["d"]["status"], "pending") << polls[i].dump();
  EXPECT_LE(last["time"].get<double>() - confirmations[0]["time"].get<double>(),
            std::chrono::duration<double>(kPollInterval + kSlack).count());

  // B stayed signed in, and neither program printed the link, its session or the token.
  const QByteArray signedInAfter = after(signedIn_.output(), "[ScreenProbe] shell shown");
  EXPECT_FALSE(signedInAfter.contains("[ScreenProbe] shell gone") ||
               signedInAfter.contains("[ScreenProbe] sign-in shown"))
      << signedIn_.output().constData();
  EXPECT_EQ(signedIn_.process().state(), QProcess::Running);
  const std::string token = last["answer"]["d"].value("session_token", "");
  ASSERT_FALSE(token.empty());
  signedIn_.stop();
  desktop_.stop();
  for (const std::string& secret : {link, std::string(session["sid"]), std::string(session["secret"]), token}) {
    for (const QByteArray* output : {&signedIn_.output(), &desktop_.output(), &handOver.output})
      EXPECT_FALSE(output->contains(QByteArray::fromStdString(secret)))
          << secret << " printed:\n" << output->constData();
  }

  // The adopted session is the desktop's own: its next start opens the shell without asking.
  ASSERT_NO_FATAL_FAILURE(desktop_.start(probeOn(desktopX_)));
  EXPECT_TRUE(desktop_.waitForOutput("[ScreenProbe] shell shown")) << desktop_.output().constData();
  EXPECT_FALSE(desktop_.output().contains("[ScreenProbe] sign-in shown")) << desktop_.output().constData();
}

// The other way in: a one-time sign-in link the program is started with. The signed-out client asks
// its user, and signs in with the link once they agree.
TEST_F(QrSignInProcessTest, ASignedOutClientStartedWithASignInLinkSignsInOnceItsUserAgrees) {
  const json issued = panel_.control("/login-tokens", {{"user_id", user_["id"]}});
  const std::string link = issued["link"], token = issued["token"];
  ASSERT_NO_FATAL_FAILURE(desktop_.start(probeOn(desktopX_), {QString::fromStdString(link)}));
  const QRegularExpression dialog(
      QStringLiteral(R"(\[ScreenProbe\] dialog shown title=确认登录 info= confirm=(\d+,\d+)\n)"));
  ASSERT_TRUE(desktop_.waitForOutput(dialog)) << desktop_.output().constData();
  ASSERT_NO_FATAL_FAILURE(test::clickAt(desktopX_, captured(desktop_.output(), dialog)));

  ASSERT_TRUE(desktop_.waitForOutput("[ScreenProbe] shell shown", 20s)) << desktop_.output().constData();
  EXPECT_TRUE(desktop_.waitForOutput(QByteArray::fromStdString("[ScreenProbe] notice: 登录成功：" + email_), 10s))
      << desktop_.output().constData();
  const std::vector<json> signIns = test::entriesOfAction(panel_, "auth.token_login");
  ASSERT_EQ(signIns.size(), 1u);
  EXPECT_EQ(signIns[0]["answer"]["c"], 0) << signIns[0].dump();
  desktop_.stop();
  for (const std::string& secret : {link, token})
    EXPECT_FALSE(desktop_.output().contains(QByteArray::fromStdString(secret)))
        << secret << " printed:\n" << desktop_.output().constData();
}

}  // namespace
}  // namespace kq
