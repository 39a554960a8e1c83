// The real program: bramo with this tree's application library, in a private home.
#include <gtest/gtest.h>

#include <QtCore/QProcess>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "client/foundation/log/sealed_line.h"
#include "client/foundation/text/byte_text.h"
#include "tools/test_support/temp_dir.h"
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

  bool waitForOutput(const QByteArray& line, std::chrono::seconds limit = 30s) {
    return test::waitUntil(
        [&] {
          output_ += process_.readAll();
          return output_.contains(line);
        },
        limit);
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

// The shell as its user first meets it: shown after the start-up, every tab reached through the
// navigation (the pages of services this build does not have yet in their not-available state),
// and the bars swapped when the window narrows from 1000 to 900 px.
TEST_F(AppProcessTest, ShellProcessReachesEveryTabAndSwapsTheBars) {
  fs::copy_file(KQ_SHELL_WALK_APP_PATH, install_.path() / "data" / "libapp.so", fs::copy_options::overwrite_existing);
  // A real X server: the window is mapped, resized and laid out through the xcb platform.
  test::Xvfb x(QStringLiteral("1920x1080x24"));
  ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
  start({QStringLiteral("KQ_TEST_SHELL_WALK=1"), QStringLiteral("QT_QPA_PLATFORM=xcb"),
         QStringLiteral("DISPLAY=") + x.display()});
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
  ASSERT_TRUE(process_.waitForFinished(10000));
  output_ += process_.readAll();
  EXPECT_EQ(process_.exitCode(), 0) << output_.constData();
}

}  // namespace
}  // namespace kq
