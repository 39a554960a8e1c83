// The real program: bramo with this tree's application library, in a private home.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/test_support/bramo_program.h"
#include "tools/test_support/debug_log_lines.h"
#include "tools/test_support/panel_settings_file.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"
#include "tools/test_support/x_input.h"
#include "tools/test_support/xvfb.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AppProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_.placeData(KQ_APP_PATH, "libapp.so");
    std::ofstream(program_.home() / "screens.json") << R"({"windowFrameMargins": false, "screens": [
      {"name": "a", "x": 0, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
  }

  // Offscreen on one 1920 x 1080 screen unless `extraEnv` says otherwise.
  void start(const QStringList& extraEnv = {}) {
    QStringList env{QStringLiteral("QT_QPA_PLATFORM=offscreen:configfile=") +
                    QString::fromStdString((program_.home() / "screens.json").string())};
    ASSERT_NO_FATAL_FAILURE(program_.start(env + extraEnv));
  }

  static std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::optional<fs::path> find(const std::string& prefix) const {
    for (const auto& entry : fs::recursive_directory_iterator(program_.home() / "data"))
      if (entry.path().filename().string().rfind(prefix, 0) == 0) return entry.path();
    return std::nullopt;
  }

  test::BramoProgram program_{KQ_BRAMO_PATH};
};

TEST_F(AppProcessTest, StartsShowsTheWindowAndQuarantinesADamagedPreferencesFile) {
  start();
  ASSERT_TRUE(program_.waitForOutput("[Kindelvar] window shown")) << program_.output().constData();
  ASSERT_TRUE(test::waitUntil([&] { return find("shared_preferences.json").has_value(); }, 20s))
      << "the settings write their first values";
  EXPECT_EQ(program_.process().state(), QProcess::Running) << program_.output().constData();
  const fs::path prefs = *find("shared_preferences.json");
  EXPECT_TRUE(test::waitUntil([&] { return readFile(prefs).find("secure_install_salt_v2") != std::string::npos; }, 20s))
      << "the secure store made its install salt";
  program_.stop();

  std::ofstream(prefs, std::ios::trunc) << "{\"settings_theme\": tru";
  start();
  ASSERT_TRUE(program_.waitForOutput("[Kindelvar] window shown")) << program_.output().constData();
  ASSERT_TRUE(test::waitUntil([&] { return find("shared_preferences.json.corrupt-").has_value(); }, 20s))
      << "the damaged file is moved aside";
  EXPECT_TRUE(test::waitUntil([&] { return fs::exists(prefs); }, 20s)) << "the app goes on with defaults";
  EXPECT_EQ(program_.process().state(), QProcess::Running) << program_.output().constData();
}

TEST_F(AppProcessTest, AnEnglishSessionPrintsNothingOfItsOwn) {
  // No logging asked for: the runner's diagnostics stay off too, so whatever appears is the app's.
  start({QStringLiteral("QT_LOGGING_RULES="), QStringLiteral("LANG=en_US.UTF-8"), QStringLiteral("LANGUAGE=en")});
  ASSERT_TRUE(test::waitUntil([&] { return find("shared_preferences.json").has_value(); }, 20s));
  const fs::path prefs = *find("shared_preferences.json");
  ASSERT_TRUE(test::waitUntil([&] { return readFile(prefs).find("secure_install_salt_v2") != std::string::npos; }, 20s));
  // The start-up's later steps (anomaly detection, the core) run on after the store is ready.
  (void)test::waitUntil([&] { return !program_.output().isEmpty(); }, 5s);
  EXPECT_EQ(program_.process().state(), QProcess::Running);
  EXPECT_EQ(program_.output().toStdString(), "") << "nothing reaches standard output or error outside a debug-log session";
}

// The user's folders on a file system with no room left, for as long as it lives (root only: it
// mounts a small tmpfs over the program's data folder and fills it).
class FullDataFolder {
 public:
  explicit FullDataFolder(const fs::path& folder) : folder_(folder) {
    mounted_ = QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                                           QStringLiteral("-o"), QStringLiteral("size=256k"),
                                                           QStringLiteral("tmpfs"), QString::fromStdString(folder.string())}) == 0;
    if (!mounted_) return;
    std::ofstream fill(folder / "fill", std::ios::binary);
    const std::string block(4096, '\0');
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size())) && fill.flush()) {
    }
  }
  ~FullDataFolder() {
    // Lazily: a program the test could not stop still has files open there.
    if (mounted_) QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), QString::fromStdString(folder_.string())});
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path folder_;
  bool mounted_ = false;
};

TEST_F(AppProcessTest, AFullDiskAtStartShowsTheStartUpIssueScreen) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting the full folder needs root";
  const FullDataFolder full(program_.home() / "data");
  ASSERT_TRUE(full.mounted());
  program_.placeData(KQ_SCREEN_PROBE_APP_PATH, "libapp.so");
  start({QStringLiteral("KQ_TEST_SCREEN_PROBE=1")});
  EXPECT_TRUE(program_.waitForOutput("[ScreenProbe] start-up issue shown", 60s)) << program_.output().constData();
  EXPECT_EQ(program_.process().state(), QProcess::Running) << program_.output().constData();
  program_.stop();
}

TEST_F(AppProcessTest, TheWindowComesBackWhereItWasLeft) {
  start();
  ASSERT_TRUE(program_.waitForOutput("[Kindelvar] window shown (1000x720")) << program_.output().constData();
  ASSERT_TRUE(test::waitUntil([&] { return find("shared_preferences.json").has_value(); }, 20s));
  const fs::path prefs = *find("shared_preferences.json");
  program_.stop();

  // Bounds as a move would have saved them, in physical pixels.
  auto document = nlohmann::json::parse(readFile(prefs));
  document["settings_windows_physical_bounds_v1"] = R"({"version":1,"x":300,"y":200,"w":900,"h":650})";
  std::ofstream(prefs, std::ios::trunc) << document.dump();
  start();
  EXPECT_TRUE(program_.waitForOutput("[Kindelvar] window shown (900x650 at 300,200)")) << program_.output().constData();
}

TEST_F(AppProcessTest, TheRunningMarkerLivesFromTheFirstFrameToACleanExit) {
  start();
  ASSERT_TRUE(program_.waitForOutput("[Kindelvar] window shown")) << program_.output().constData();
  ASSERT_TRUE(test::waitUntil([&] { return find("running.json").has_value(); }, 20s)) << program_.output().constData();
  const fs::path marker = *find("running.json");
  const auto written = nlohmann::json::parse(readFile(marker));
  EXPECT_EQ(written["pid"], program_.process().processId());
  EXPECT_EQ(written["tunnel"], false);
  EXPECT_TRUE(written["boot_ms"].is_number_integer());
  program_.stop();
  EXPECT_FALSE(fs::exists(marker)) << program_.output().constData();
}

TEST_F(AppProcessTest, LinesOfADebugLogSessionGoToTheSealedFileOnly) {
  program_.placeData(KQ_DEBUG_LOG_SESSION_APP_PATH, "libapp.so");
  const test::DebugLogKey key = test::countingDebugLogKey(0xA0);
  start({test::debugLogKeyEnvironment(key)});
  ASSERT_TRUE(program_.waitForOutput("[Kindelvar] window shown")) << program_.output().constData();
  program_.stop();

  // The start-up body writes this line early, through the application log.
  const std::string marker = "ms ensureInitialized done";
  EXPECT_FALSE(test::debugLogLinesWith(program_.home(), key, marker).empty()) << "the session seals the start-up's lines";
  EXPECT_FALSE(program_.output().contains(QByteArray::fromStdString(marker))) << program_.output().constData();
}

std::string randomHex() { return QString::number(QRandomGenerator::system()->generate64(), 16).toStdString(); }

// A new user as they first meet the app: the sign-in screen, their e-mail and password typed through
// the X server and the shell shown under the airport's name (the window title and the home screen's
// brand); every tab reached through the navigation (the pages of services this build does not have
// yet in their not-available state) and the bars swapped when the window narrows from 1000 to 900 px. Then, with the panel gone, the next start opens the shell from the
// saved session, validated moments ago, without asking again.
TEST_F(AppProcessTest, ANewUserSignsInReachesEveryTabAndTheSavedSessionOpensTheShellOffline) {
  ASSERT_FALSE(std::string_view(KQ_PANEL_SETTINGS_FILE).empty()) << "this build trusts no local panel";
  test::TestPanel panel;
  const std::string email = "new-" + randomHex() + "@example.test";
  const std::string password = "pw-" + randomHex() + randomHex();
  panel.control("/users", {{"email", email}, {"password", password}});
  panel.control("/airports", {{"id", panel.airportId()}, {"app_name", "Aurora Relay"}});
  const test::PanelSettingsFile settings(panel, KQ_PANEL_SETTINGS_FILE);
  program_.placeData(KQ_SHELL_WALK_APP_PATH, "libapp.so");
  // A real X server: the window is mapped, resized, laid out and typed into through the xcb platform.
  test::Xvfb x(QStringLiteral("1920x1080x24"));
  ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
  const QStringList walk{QStringLiteral("KQ_TEST_SHELL_WALK=1"), QStringLiteral("QT_QPA_PLATFORM=xcb"),
                         QStringLiteral("DISPLAY=") + x.display()};
  start(walk);

  const QRegularExpression signIn(
      QStringLiteral(R"(\[ShellWalk\] sign-in shown (email=\S+ password=\S+ submit=\S+)\n)"));
  ASSERT_TRUE(program_.waitForOutput(signIn)) << program_.output().constData();
  const QString form = signIn.match(QString::fromUtf8(program_.output())).captured(1);
  ASSERT_NO_FATAL_FAILURE(test::signInThrough(x, form, email, password));
  // The walk bounds each of its own waits; this bound only catches a walk that never ends.
  ASSERT_TRUE(program_.waitForOutput("[ShellWalk] done", 120s)) << program_.output().constData();
  // The connect tab shows the home screen; the subscription, invite, announcement, profile and
  // settings tabs their pages.
  for (const char* line : {"[ShellWalk] shown", "[ShellWalk] brand title=Aurora Relay name=Aurora Relay\n",
                           "[ShellWalk] tab subscription content=yes unavailable=no",
                           "[ShellWalk] tab invite content=yes unavailable=no",
                           "[ShellWalk] tab announcement content=yes unavailable=no",
                           "[ShellWalk] tab profile content=yes unavailable=no",
                           "[ShellWalk] tab settings content=yes unavailable=no",
                           "[ShellWalk] tab connect content=yes unavailable=no",
                           "[ShellWalk] wide top_bar=yes bottom_bar=no", "[ShellWalk] narrow top_bar=no bottom_bar=yes"}) {
    EXPECT_TRUE(program_.output().contains(line)) << line << "\n" << program_.output().constData();
  }
  EXPECT_FALSE(program_.output().contains("[ShellWalk] sign-in error")) << program_.output().constData();
  ASSERT_TRUE(program_.process().waitForFinished(10000));
  EXPECT_EQ(program_.process().exitCode(), 0) << program_.output().constData();
  EXPECT_FALSE(program_.output().contains(QByteArray::fromStdString(password))) << "the app printed the password";

  panel.stop();
  start(walk);
  ASSERT_TRUE(program_.waitForOutput("[ShellWalk] shown")) << program_.output().constData();
  EXPECT_FALSE(program_.output().contains("[ShellWalk] sign-in shown")) << program_.output().constData();
  // An unreachable panel ends no session: the walk goes on in the shell to its end.
  ASSERT_TRUE(program_.waitForOutput("[ShellWalk] done", 120s)) << program_.output().constData();
  EXPECT_TRUE(program_.output().contains("[ShellWalk] narrow top_bar=no bottom_bar=yes"))
      << program_.output().constData();
  ASSERT_TRUE(program_.process().waitForFinished(10000));
  EXPECT_EQ(program_.process().exitCode(), 0) << program_.output().constData();
}

}  // namespace
}  // namespace kq
