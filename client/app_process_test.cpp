// The real program: bramo with this tree's application library, in a private home.
#include <gtest/gtest.h>

#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/foundation/log/sealed_line.h"
#include "client/foundation/text/byte_text.h"
#include "tools/test_support/panel_settings_file.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"
#include "tools/test_support/xvfb.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AppProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(install_.path() / "data");
    fs::copy_file(KQ_BRAMO_PATH, install_.path() / "bramo");
    fs::copy_file(KQ_APP_PATH, install_.path() / "data" / "libapp.so");
    for (const char* dir : {"runtime", "data", "config", "cache"}) {
      fs::create_directories(home_.path() / dir);
      fs::permissions(home_.path() / dir, fs::perms::owner_all);
    }
    std::ofstream(home_.path() / "screens.json") << R"({"windowFrameMargins": false, "screens": [
      {"name": "a", "x": 0, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
  }

  void TearDown() override {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }

  void start(const QStringList& extraEnv = {}) {
    const auto at = [this](const char* dir) { return QString::fromStdString((home_.path() / dir).string()); };
    QStringList env{QStringLiteral("PATH=/usr/bin:/bin"),
                    QStringLiteral("HOME=") + QString::fromStdString(home_.path().string()),
                    QStringLiteral("XDG_RUNTIME_DIR=") + at("runtime"),
                    QStringLiteral("XDG_DATA_HOME=") + at("data"),
                    QStringLiteral("XDG_CONFIG_HOME=") + at("config"),
                    QStringLiteral("XDG_CACHE_HOME=") + at("cache"),
                    QStringLiteral("QT_QPA_PLATFORM=offscreen:configfile=") + at("screens.json"),
                    QStringLiteral("QT_LOGGING_RULES=kindelvar.runner.debug=true"),
                    QStringLiteral("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kq-session"),
                    QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/kq-system")};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (qEnvironmentVariableIsSet(name)) env << QString::fromLatin1(name) + QLatin1Char('=') + qEnvironmentVariable(name);
    // An extra variable replaces a default of the same name.
    for (const QString& extra : extraEnv) {
      const QString name = extra.left(extra.indexOf(QLatin1Char('=')) + 1);
      env.removeIf([&](const QString& entry) { return entry.startsWith(name); });
      env << extra;
    }
    process_.setEnvironment(env);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(QString::fromStdString((install_.path() / "bramo").string()), {});
    ASSERT_TRUE(process_.waitForStarted(5000));
  }

  // Until the output so far holds `line`; gives up once bramo has ended without printing it.
  bool waitForOutput(const QByteArray& line, std::chrono::seconds limit = 30s) {
    return waitForOutputWhere([&] { return output_.contains(line); }, limit);
  }
  bool waitForOutput(const QRegularExpression& line, std::chrono::seconds limit = 30s) {
    return waitForOutputWhere([&] { return line.match(QString::fromUtf8(output_)).hasMatch(); }, limit);
  }
  bool waitForOutputWhere(const std::function<bool()>& seen, std::chrono::seconds limit) {
    test::waitUntil(
        [&] {
          const bool ended = process_.state() == QProcess::NotRunning;
          output_ += process_.readAll();
          return ended || seen();
        },
        limit);
    return seen();
  }

  static std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::optional<fs::path> find(const std::string& prefix) const {
    for (const auto& entry : fs::recursive_directory_iterator(home_.path() / "data"))
      if (entry.path().filename().string().rfind(prefix, 0) == 0) return entry.path();
    return std::nullopt;
  }

  void stop() {
    process_.terminate();
    if (!process_.waitForFinished(10000)) process_.kill();
    process_.waitForFinished(5000);
  }

  test::TempDir install_;
  test::TempDir home_;
  QProcess process_;
  QByteArray output_;
};

TEST_F(AppProcessTest, StartsShowsTheWindowAndQuarantinesADamagedPreferencesFile) {
  start();
  ASSERT_TRUE(waitForOutput("[Kindelvar] window shown")) << output_.constData();
  ASSERT_TRUE(test::waitUntil([&] { return find("shared_preferences.json").has_value(); }, 20s))
      << "the settings write their first values";
  EXPECT_EQ(process_.state(), QProcess::Running) << output_.constData();
  const fs::path prefs = *find("shared_preferences.json");
  EXPECT_TRUE(test::waitUntil([&] { return readFile(prefs).find("secure_install_salt_v2") != std::string::npos; }, 20s))
      << "the secure store made its install salt";
  stop();

  std::ofstream(prefs, std::ios::trunc) << "{\"settings_theme\": tru";
  output_.clear();
  start();
  ASSERT_TRUE(waitForOutput("[Kindelvar] window shown")) << output_.constData();
  ASSERT_TRUE(test::waitUntil([&] { return find("shared_preferences.json.corrupt-").has_value(); }, 20s))
      << "the damaged file is moved aside";
  EXPECT_TRUE(test::waitUntil([&] { return fs::exists(prefs); }, 20s)) << "the app goes on with defaults";
  EXPECT_EQ(process_.state(), QProcess::Running) << output_.constData();
}

TEST_F(AppProcessTest, TheWindowComesBackWhereItWasLeft) {
  start();
  ASSERT_TRUE(waitForOutput("[Kindelvar] window shown (1000x720")) << output_.constData();
  ASSERT_TRUE(test::waitUntil([&] { return find("shared_preferences.json").has_value(); }, 20s));
  const fs::path prefs = *find("shared_preferences.json");
  stop();

  // Bounds as a move would have saved them, in physical pixels.
  auto document = nlohmann::json::parse(readFile(prefs));
  document["settings_windows_physical_bounds_v1"] = R"({"version":1,"x":300,"y":200,"w":900,"h":650})";
  std::ofstream(prefs, std::ios::trunc) << document.dump();
  output_.clear();
  start();
  EXPECT_TRUE(waitForOutput("[Kindelvar] window shown (900x650 at 300,200)")) << output_.constData();
}

TEST_F(AppProcessTest, LinesOfADebugLogSessionGoToTheSealedFileOnly) {
  fs::copy_file(KQ_DEBUG_LOG_SESSION_APP_PATH, install_.path() / "data" / "libapp.so",
                fs::copy_options::overwrite_existing);
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  start({QStringLiteral("KQ_TEST_DEBUG_LOG_KEY=") + QString::fromStdString(base64Encode(key))});
  ASSERT_TRUE(waitForOutput("[Kindelvar] window shown")) << output_.constData();
  stop();
  output_ += process_.readAll();

  // The start-up body writes this line early, through the application log.
  const std::string marker = "ms ensureInitialized done";
  std::ifstream sealed(home_.path() / "data" / "Tessoran" / "logs" / "debug.log.enc");
  bool found = false;
  for (std::string line; std::getline(sealed, line);)
    found = found || openSealedLogLine(line, key).value_or("").find(marker) != std::string::npos;
  EXPECT_TRUE(found) << "the session seals the start-up's lines";
  EXPECT_FALSE(output_.contains(QByteArray::fromStdString(marker))) << output_.constData();
}

// Real input through the X server, as a user's mouse and keyboard give it.
void xdotool(const test::Xvfb& x, const QStringList& args) {
  QProcess tool;
  tool.setEnvironment({QStringLiteral("DISPLAY=") + x.display()});
  tool.setProcessChannelMode(QProcess::MergedChannels);
  tool.start(QStringLiteral("/usr/bin/xdotool"), args);
  ASSERT_TRUE(tool.waitForFinished(10000)) << "xdotool " << args.join(u' ').toStdString();
  ASSERT_EQ(tool.exitCode(), 0) << tool.readAll().constData();
}

void clickAt(const test::Xvfb& x, const QString& at) {
  const QStringList xy = at.split(u',');
  xdotool(x, {QStringLiteral("mousemove"), QStringLiteral("--sync"), xy[0], xy[1], QStringLiteral("click"),
              QStringLiteral("1")});
}

void typeText(const test::Xvfb& x, const std::string& text) {
  xdotool(x, {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), QStringLiteral("--"),
              QString::fromStdString(text)});
}

std::string randomHex() { return QString::number(QRandomGenerator::system()->generate64(), 16).toStdString(); }

// A new user as they first meet the app: the sign-in screen, their e-mail and password typed through
// the X server and the shell shown; every tab reached through the navigation (the pages of services
// this build does not have yet in their not-available state) and the bars swapped when the window
// narrows from 1000 to 900 px. Then, with the panel gone, the next start opens the shell from the
// saved session, validated moments ago, without asking again.
TEST_F(AppProcessTest, ANewUserSignsInReachesEveryTabAndTheSavedSessionOpensTheShellOffline) {
  ASSERT_TRUE(fs::exists("/usr/bin/xdotool")) << "xdotool is missing (scripts/install-deps installs it)";
  ASSERT_FALSE(std::string_view(KQ_PANEL_SETTINGS_FILE).empty()) << "this build trusts no local panel";
  test::TestPanel panel;
  const std::string email = "new-" + randomHex() + "@example.test";
  const std::string password = "pw-" + randomHex() + randomHex();
  panel.control("/users", {{"email", email}, {"password", password}});
  const test::PanelSettingsFile settings(panel, KQ_PANEL_SETTINGS_FILE);
  fs::copy_file(KQ_SHELL_WALK_APP_PATH, install_.path() / "data" / "libapp.so", fs::copy_options::overwrite_existing);
  // A real X server: the window is mapped, resized, laid out and typed into through the xcb platform.
  test::Xvfb x(QStringLiteral("1920x1080x24"));
  ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
  const QStringList walk{QStringLiteral("KQ_TEST_SHELL_WALK=1"), QStringLiteral("QT_QPA_PLATFORM=xcb"),
                         QStringLiteral("DISPLAY=") + x.display()};
  start(walk);

  const QRegularExpression signIn(
      QStringLiteral(R"(\[ShellWalk\] sign-in shown email=(\d+,\d+) password=(\d+,\d+) submit=(\d+,\d+)\n)"));
  ASSERT_TRUE(waitForOutput(signIn)) << output_.constData();
  const QRegularExpressionMatch form = signIn.match(QString::fromUtf8(output_));
  ASSERT_NO_FATAL_FAILURE(clickAt(x, form.captured(1)));
  ASSERT_NO_FATAL_FAILURE(typeText(x, email));
  ASSERT_NO_FATAL_FAILURE(clickAt(x, form.captured(2)));
  ASSERT_NO_FATAL_FAILURE(typeText(x, password));
  ASSERT_NO_FATAL_FAILURE(clickAt(x, form.captured(3)));
  // The walk bounds each of its own waits; this bound only catches a walk that never ends.
  ASSERT_TRUE(waitForOutput("[ShellWalk] done", 120s)) << output_.constData();
  // No tab's service is built yet: each page says so.
  for (const char* line : {"[ShellWalk] shown", "[ShellWalk] tab subscription content=yes unavailable=yes",
                           "[ShellWalk] tab invite content=yes unavailable=yes",
                           "[ShellWalk] tab announcement content=yes unavailable=yes",
                           "[ShellWalk] tab profile content=yes unavailable=yes",
                           "[ShellWalk] tab settings content=yes unavailable=yes",
                           "[ShellWalk] tab connect content=yes unavailable=yes",
                           "[ShellWalk] wide top_bar=yes bottom_bar=no", "[ShellWalk] narrow top_bar=no bottom_bar=yes"}) {
    EXPECT_TRUE(output_.contains(line)) << line << "\n" << output_.constData();
  }
  EXPECT_FALSE(output_.contains("[ShellWalk] sign-in error")) << output_.constData();
  ASSERT_TRUE(process_.waitForFinished(10000));
  output_ += process_.readAll();
  EXPECT_EQ(process_.exitCode(), 0) << output_.constData();
  EXPECT_FALSE(output_.contains(QByteArray::fromStdString(password))) << "the app printed the password";

  panel.stop();
  output_.clear();
  start(walk);
  ASSERT_TRUE(waitForOutput("[ShellWalk] shown")) << output_.constData();
  EXPECT_FALSE(output_.contains("[ShellWalk] sign-in shown")) << output_.constData();
  // An unreachable panel ends no session: the walk goes on in the shell to its end.
  ASSERT_TRUE(waitForOutput("[ShellWalk] done", 120s)) << output_.constData();
  EXPECT_TRUE(output_.contains("[ShellWalk] narrow top_bar=no bottom_bar=yes")) << output_.constData();
  ASSERT_TRUE(process_.waitForFinished(10000));
  output_ += process_.readAll();
  EXPECT_EQ(process_.exitCode(), 0) << output_.constData();
}

}  // namespace
}  // namespace kq
