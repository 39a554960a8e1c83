// The real program and the build's pin: bramo, installed with the signed stand-in core, loads it;
// with one byte of the core changed it refuses it, and its log says why.
#include <gtest/gtest.h>

#include <QtCore/QRegularExpression>

#include <filesystem>
#include <fstream>

#include "client/core/core_load_failure.h"
#include "client/foundation/core_signer_pin.h"
#include "tools/test_support/bramo_program.h"
#include "tools/test_support/debug_log_lines.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test runs the program once: installCore() puts the library and its signature in place, then
// runProbe() starts the program and returns its probe line. The core has to lie in data/dravi-rt
// before the start, so the two calls cannot change places.
class CoreGateAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp() also keeps the test body from running, so nothing is installed or started.
    if (build::pinnedSignerThumbprint().empty()) GTEST_SKIP() << "this build pins a released signer and signs nothing";
    fs::create_directories(program_.dataDir() / "dravi-rt");
    program_.placeData(KQ_CORE_GATE_APP_PATH, "libapp.so");
  }

  // A copy: a changed byte must not reach the build's own core.
  void installCore(bool changed) {
    const fs::path built = fs::path(KQ_BUILD_BIN_DIR) / "data" / kCoreLibraryFileName;
    const fs::path core = program_.dataDir() / "dravi-rt" / kCoreLibraryFileName;
    // copy_file() raises when the target exists, so a test can call installCore() only once.
    fs::copy_file(built, core);
    fs::copy_file(fs::path(built.string() + ".sig"), fs::path(core.string() + ".sig"));
    if (changed) {
      // Reading the last byte moves the position past it, hence the second seek. Flipping the
      // lowest bit gives a different byte (0x41 becomes 0x40) and keeps the length; the stream
      // closes at the end of this block, before the program starts.
      std::fstream file(core, std::ios::binary | std::ios::in | std::ios::out);
      file.seekg(-1, std::ios::end);
      const char last = static_cast<char>(file.get());
      file.seekp(-1, std::ios::end);
      file.put(static_cast<char>(last ^ 0x01));
    }
  }

  // Starts bramo with the probe armed and waits for its one line.
  std::string runProbe() {
    // ASSERT macros cannot be used in a function that returns a value, so a fatal failure inside
    // start() is recorded here and the method goes on.
    EXPECT_NO_FATAL_FAILURE(program_.start({QStringLiteral("QT_QPA_PLATFORM=offscreen"),
                                            QStringLiteral("KQ_TEST_CORE_GATE_PROBE=1"),
                                            test::debugLogKeyEnvironment(key_)}));
    // The lookahead demands the line break without capturing it, so a half-written line does not
    // match yet.
    const QRegularExpression line(QStringLiteral(R"(\[CoreGateProbe\] [^\n]*(?=\n))"));
    program_.waitForOutput(line, 60s);
    program_.stop();
    // Without a match captured(0) is empty, and the caller's comparison then fails and prints the
    // program's output.
    return line.match(QString::fromUtf8(program_.output())).captured(0).toStdString();
  }

  bool logged(const std::string& text) const { return !test::debugLogLinesWith(program_.home(), key_, text).empty(); }

  test::BramoProgram program_{KQ_BRAMO_PATH};
  const test::DebugLogKey key_ = test::countingDebugLogKey(0x30);
};

TEST_F(CoreGateAppTest, TheProgramLoadsTheSignedCoreWithItsBuildPin) {
  installCore(false);
  EXPECT_EQ(runProbe(), "[CoreGateProbe] loaded=true reason=ok") << program_.output().constData();
  const std::string pin(build::pinnedSignerThumbprint());
  EXPECT_TRUE(logged("[ZuvavOroz] DLL signature pin OK (wvt=none signer=" + pin + " signers=1 secondary=0 expected=" +
                     pin + " reason=ok path=data/dravi-rt/libzuvavoroz.so)"));
  // The text stops at elapsed_ms= because the duration differs from run to run.
  EXPECT_TRUE(logged("[ZuvavOroz] DLL signature gate completed (verified=true reason=ok elapsed_ms="));
  EXPECT_TRUE(logged("[ZuvavOroz] All required functions bound successfully (library=data/dravi-rt/libzuvavoroz.so"));
}

TEST_F(CoreGateAppTest, TheProgramRefusesACoreWithAChangedByte) {
  installCore(true);
  EXPECT_EQ(runProbe(), "[CoreGateProbe] loaded=false reason=core_signature_rejected:hash_mismatch")
      << program_.output().constData();
  EXPECT_TRUE(logged("[ZuvavOroz] DLL signature pin FAILED (wvt=none signer=none signers=1 secondary=0 expected="));
  EXPECT_TRUE(logged("[ZuvavOroz] refusing to load unsigned or unverifiable DLL (path=data/dravi-rt/libzuvavoroz.so)"));
  EXPECT_TRUE(logged("[ZuvavOroz] Library load failed (reason=core_signature_rejected:hash_mismatch)"));
  // This line must be absent: a refusal logged only after loading had been announced would fail
  // here.
  EXPECT_FALSE(logged("[ZuvavOroz] Loading library: "));
}

}  // namespace
}  // namespace kq
