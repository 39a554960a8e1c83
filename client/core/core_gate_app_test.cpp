// The real program and the build's pin: bramo, installed with the signed stand-in core, loads it;
// with one byte of the core changed it refuses it, and its log says why.
#include <gtest/gtest.h>

#include <QtCore/QProcess>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>

#include "client/core/core_load_failure.h"
#include "client/foundation/build_config.h"
#include "client/foundation/log/sealed_line.h"
#include "client/foundation/text/byte_text.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CoreGateAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (build::kPinnedSignerThumbprint.empty()) GTEST_SKIP() << "this build pins a released signer and signs nothing";
    fs::create_directories(install_.path() / "data/dravi-rt");
    fs::copy_file(KQ_BRAMO_PATH, install_.path() / "bramo");
    fs::copy_file(KQ_CORE_GATE_APP_PATH, install_.path() / "data" / "libapp.so");
    for (const char* dir : {"runtime", "data", "config", "cache"}) {
      fs::create_directories(home_.path() / dir);
      fs::permissions(home_.path() / dir, fs::perms::owner_all);
    }
    for (size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<std::uint8_t>(0x30 + i);
  }

  void TearDown() override {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }

  void installCore(bool changed) {
    const fs::path built = fs::path(KQ_BUILD_BIN_DIR) / "data" / kCoreLibraryFileName;
    const fs::path core = install_.path() / "data/dravi-rt" / kCoreLibraryFileName;
    fs::copy_file(built, core);
    fs::copy_file(fs::path(built.string() + ".sig"), fs::path(core.string() + ".sig"));
    if (changed) {
      std::fstream file(core, std::ios::binary | std::ios::in | std::ios::out);
      file.seekg(-1, std::ios::end);
      const char last = static_cast<char>(file.get());
      file.seekp(-1, std::ios::end);
      file.put(static_cast<char>(last ^ 0x01));
    }
  }

  // Starts bramo with the probe armed and waits for its one line.
  std::string runProbe() {
    const auto homeDir = [this](const char* dir) { return QString::fromStdString((home_.path() / dir).string()); };
    QStringList env{QStringLiteral("PATH=/usr/bin:/bin"),
                    QStringLiteral("HOME=") + QString::fromStdString(home_.path().string()),
                    QStringLiteral("XDG_RUNTIME_DIR=") + homeDir("runtime"),
                    QStringLiteral("XDG_DATA_HOME=") + homeDir("data"),
                    QStringLiteral("XDG_CONFIG_HOME=") + homeDir("config"),
                    QStringLiteral("XDG_CACHE_HOME=") + homeDir("cache"),
                    QStringLiteral("QT_QPA_PLATFORM=offscreen"),
                    QStringLiteral("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kq-session"),
                    QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/kq-system"),
                    QStringLiteral("KQ_TEST_CORE_GATE_PROBE=1"),
                    QStringLiteral("KQ_TEST_DEBUG_LOG_KEY=") + QString::fromStdString(base64Encode(key_))};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (qEnvironmentVariableIsSet(name)) env << QString::fromLatin1(name) + QLatin1Char('=') + qEnvironmentVariable(name);
    process_.setEnvironment(env);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(QString::fromStdString((install_.path() / "bramo").string()), {});
    EXPECT_TRUE(process_.waitForStarted(5000));
    const QByteArray marker("[CoreGateProbe] ");
    const auto lineDone = [&] {
      const qsizetype at = output_.indexOf(marker);
      return at >= 0 && output_.indexOf('\n', at) >= 0;
    };
    test::waitUntil(
        [&] {
          output_ += process_.readAll();
          return process_.state() == QProcess::NotRunning || lineDone();
        },
        60s);
    process_.terminate();
    if (!process_.waitForFinished(10000)) process_.kill();
    process_.waitForFinished(5000);
    output_ += process_.readAll();
    if (!lineDone()) return {};
    const qsizetype at = output_.indexOf(marker);
    return output_.mid(at, output_.indexOf('\n', at) - at).toStdString();
  }

  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    std::ifstream sealed(home_.path() / "data" / "Tessoran" / "logs" / "debug.log.enc");
    for (std::string line; std::getline(sealed, line);) {
      if (std::optional<std::string> text = openSealedLogLine(line, key_)) lines.push_back(*text);
    }
    return lines;
  }
  bool logged(const std::string& text) const {
    const std::vector<std::string> lines = logLines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  test::TempDir install_;
  test::TempDir home_;
  std::array<std::uint8_t, 32> key_{};
  QProcess process_;
  QByteArray output_;
};

TEST_F(CoreGateAppTest, TheProgramLoadsTheSignedCoreWithItsBuildPin) {
  installCore(false);
  EXPECT_EQ(runProbe(), "[CoreGateProbe] loaded=true reason=ok") << output_.constData();
  const std::string pin(build::kPinnedSignerThumbprint);
  EXPECT_TRUE(logged("[ZuvavOroz] DLL signature pin OK (wvt=none signer=" + pin + " signers=1 secondary=0 expected=" +
                     pin + " reason=ok path=data/dravi-rt/libzuvavoroz.so)"));
  EXPECT_TRUE(logged("[ZuvavOroz] DLL signature gate completed (verified=true reason=ok elapsed_ms="));
  EXPECT_TRUE(logged("[ZuvavOroz] All required functions bound successfully (library=data/dravi-rt/libzuvavoroz.so"));
}

TEST_F(CoreGateAppTest, TheProgramRefusesACoreWithAChangedByte) {
  installCore(true);
  EXPECT_EQ(runProbe(), "[CoreGateProbe] loaded=false reason=core_signature_rejected:hash_mismatch") << output_.constData();
  EXPECT_TRUE(logged("[ZuvavOroz] DLL signature pin FAILED (wvt=none signer=none signers=1 secondary=0 expected="));
  EXPECT_TRUE(logged("[ZuvavOroz] refusing to load unsigned or unverifiable DLL (path=data/dravi-rt/libzuvavoroz.so)"));
  EXPECT_TRUE(logged("[ZuvavOroz] Library load failed (reason=core_signature_rejected:hash_mismatch)"));
  EXPECT_FALSE(logged("[ZuvavOroz] Loading library: "));
}

}  // namespace
}  // namespace kq
