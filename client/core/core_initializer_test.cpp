// Core initialisation with the stand-in core of this build: the mirror into the application
// support folder, set-up, the file log switch, joined callers, and the retry after a failed set-up.
#include "client/core/core_initializer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "client/core/core_load_failure.h"
#include "client/core/file_digest.h"
#include "client/core/shipped_geosite_digest.h"
#include "client/core/zuvavoroz.h"
#include "native/zuvavoroz/testing/test_peers.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

const fs::path kBin = KQ_BUILD_BIN_DIR;
// This is also one of the folders libraryCandidateDirs() searches below kBin.
const fs::path kShipped = kBin / "data" / "plomtar_assets" / "assets" / "bin";

// Wires a real core, bridge and initializer to a fake clock and a temporary folder. The closures
// hold this, so an Init must stay where it was built. Members are destroyed in reverse order: the
// initializer goes before the bridge and core it points to, and these go before the clock and
// lines.
struct Init {
  test::TempDir temp;
  test::FakeClock clock;
  // Shared by the bridge and the initializer, so tests can check the order of their lines.
  std::vector<std::string> lines;
  // Both the bridge and the initializer read this through closures, so one assignment changes the
  // session state for both at once.
  bool debugLog = false;
  int capabilityRefreshes = 0;
  std::optional<std::string> attachedVersion;
  std::unique_ptr<ZuvavOroz> core;
  std::unique_ptr<CoreLogBridge> bridge;
  std::unique_ptr<CoreInitializer> init;

  explicit Init(const fs::path& executableDir = kBin) {
    auto sink = [this](std::string_view line) { lines.emplace_back(line); };
    ZuvavOrozSetup coreSetup;
    coreSetup.executableDir = executableDir;
    // The core's own log lines are dropped, which lets a test compare the whole of lines exactly.
    coreSetup.log = [](std::string_view) {};
    core = std::make_unique<ZuvavOroz>(coreSetup);
    CoreLogBridgeSetup bridgeSetup;
    bridgeSetup.clock = &clock;
    bridgeSetup.sessionActive = [this] { return debugLog; };
    // With a fixed epoch, a bridge pass can go stale only through the generation, a newer pass or
    // debugLog.
    bridgeSetup.sessionEpoch = [] { return std::uint64_t{1}; };
    bridgeSetup.log = sink;
    bridge = std::make_unique<CoreLogBridge>(bridgeSetup);
    CoreInitializerSetup setup;
    setup.core = core.get();
    setup.bridge = bridge.get();
    setup.clock = &clock;
    setup.executableDir = executableDir;
    // Nothing here creates this folder, so the fallback data directory is missing unless a test
    // makes it.
    setup.currentDir = [this] { return temp.path() / "cwd"; };
    setup.appSupportDir = [this] { return temp.path() / "support"; };
    setup.debugLogActive = [this] { return debugLog; };
    setup.refreshCapabilities = [this]() -> std::optional<json> {
      ++capabilityRefreshes;
      return core->queryCapabilities();
    };
    setup.attachFlowObservability = [this](bool, const std::string& version) { attachedVersion = version; };
    setup.log = sink;
    init = std::make_unique<CoreInitializer>(setup);
  }
  fs::path mirror() const { return temp.path() / "support" / "dravi-rt"; }
  int count(const std::string& prefix) const {
    // rfind() with position 0 can match only at the start, so this is a prefix test.
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
};

TEST(CoreInitializerTest, MirrorsSetsUpAndRecordsTheCore) {
  // The digest is read through a free function rather than through Init, so a value left by an
  // earlier test in the process is cleared first.
  resetShippedGeositeSha256ForTesting();
  Init f;
  // Both calls are made before either is awaited; the counts of one below prove that they shared a
  // single run.
  auto first = f.init->ensureInitialized();
  auto second = f.init->ensureInitialized();  // joins the running one
  EXPECT_TRUE(test::waitFor(std::move(first)));
  EXPECT_TRUE(test::waitFor(std::move(second)));
  EXPECT_EQ(f.count("[CorePathResolver] Data mirror"), 1);
  EXPECT_EQ(f.count("[MirdCore.bench] dravi_setup duration_ms="), 1);

  EXPECT_EQ(f.init->dataDir(), f.mirror());
  EXPECT_EQ(f.init->coreTextLogPath(), f.mirror() / "logs" / "zuvavoroz.log");
  EXPECT_EQ(f.bridge->logPath(), f.init->coreTextLogPath());
  for (const char* name : {"geosite.dat", "geoip.dat", "rs.bin", "rd.bin"})
    EXPECT_EQ(fileSha256(f.mirror() / name).sha256, fileSha256(kShipped / name).sha256) << name;
  EXPECT_EQ(shippedGeositeSha256(), fileSha256(kShipped / "rs.bin").sha256);
  EXPECT_TRUE(fs::is_directory(f.temp.path() / "support" / "dravi_crash"));

  // Finds the first line with the prefix. Adding 1 or 2 to the result checks that the directory,
  // level and log file lines follow each other directly.
  auto at = [&](const std::string& prefix) {
    return std::find_if(f.lines.begin(), f.lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(*at("[MirdCore] Data directory: "), "[MirdCore] Data directory: " + f.mirror().string());
  EXPECT_EQ(at("[MirdCore] Data directory: ") + 1, at("[MirdCore] Core log level: warning"));
  EXPECT_EQ(*(at("[MirdCore] Data directory: ") + 2),
            "[MirdCore] Core text log file: " + (f.mirror() / "logs" / "zuvavoroz.log").string());
  // The fake clock is not advanced during the run, so the duration is exactly 0 and the whole line
  // can be compared.
  EXPECT_EQ(*at("[MirdCore.bench]"), "[MirdCore.bench] dravi_setup duration_ms=0 result=0 dat_dir=" + f.mirror().string());
  EXPECT_NE(at("[MirdCore] Mird core version: "), f.lines.end());
  EXPECT_EQ(f.capabilityRefreshes, 1);
  EXPECT_TRUE(f.attachedVersion);
  EXPECT_EQ(f.count("[MirdCore] Runtime capability contract FFI is not available"), 0);

  // The core reports the geo data of the mirror it was set up with.
  json site = f.core->queryCapabilities().value()["geo"]["site"];
  EXPECT_EQ(site["sha256"], shippedGeositeSha256());

  // A call after success returns at the initialized_ check, so the mirror count stays at one.
  EXPECT_TRUE(test::waitFor(f.init->ensureInitialized()));
  EXPECT_EQ(f.count("[CorePathResolver] Data mirror"), 1);
}

TEST(CoreInitializerTest, TheFileLogFollowsTheDebugLog) {
  Init f;
  f.debugLog = true;
  ASSERT_TRUE(test::waitFor(f.init->ensureInitialized()));
  EXPECT_TRUE(f.bridge->timerRunning());

  // The flag goes off before the switch, so stop() finds no active session and starts no final
  // pass; the offset read below is then the 0 left by resetPosition().
  f.debugLog = false;
  test::waitFor(f.init->syncCoreFileLogging(false, false));
  EXPECT_FALSE(f.bridge->timerRunning());
  EXPECT_EQ(f.bridge->readOffset(), 0u);

  f.debugLog = true;
  test::waitFor(f.init->syncCoreFileLogging(true, true));
  EXPECT_TRUE(f.bridge->timerRunning());
}

// Listeners only, everything direct: enough for the engine to start and write its own log.
json listenersOnly(int socksPort) {
  // In nlohmann's brace form, a list made up only of pairs that begin with a string becomes an
  // object, and other lists become arrays. The extra braces inside I, O and rl keep those as
  // arrays of objects, even with a single entry.
  return {{"L", {{"lv", "warning"}}},
          {"D", {{"sv", {"localhost"}}}},
          {"I", {{{"t", "b1"}, {"p", socksPort}, {"l", "127.0.0.1"}, {"c", "b1"}, {"s", {{"au", "noauth"}, {"u", true}}}}}},
          {"O", {{{"c", "b3"}, {"t", "d0"}, {"s", {{"ds", "ui"}}}}, {{"c", "b4"}, {"t", "x0"}}}},
          {"R", {{"ds", "as"}, {"rl", {{{"tp", "f"}, {"network", "tcp,udp"}, {"ot", "d0"}}}}}}};
}

TEST(CoreInitializerTest, TheCoreOwnLogReachesTheBridge) {
  Init f;
  f.debugLog = true;
  ASSERT_TRUE(test::waitFor(f.init->ensureInitialized()));
  // A free port keeps the listener from clashing with one already in use on the machine.
  ASSERT_EQ(test::waitFor(f.core->start(listenersOnly(zuv::testing::freeLoopbackPort()).dump())), 0)
      << f.core->lastError().value_or("");
  const fs::path log = *f.init->coreTextLogPath();
  // The log file may appear or fill only after start() has returned, so the test waits for its
  // first bytes.
  ASSERT_TRUE(test::waitUntil([&] { return fs::exists(log) && fs::file_size(log) > 0; }));
  // The fake clock stands still here, so the periodic pass does not run and one is made by hand.
  test::waitFor(f.bridge->bridgeBacklog());
  EXPECT_GE(f.count("[CoreText] "), 1);
  EXPECT_EQ(test::waitFor(f.core->stop()), 0);
}

// Covers three calls on one initializer: two that fail at set-up and a third that succeeds once
// the data exists. It shows that a false result is not kept.
TEST(CoreInitializerTest, AFailedSetUpIsTriedAgainOnTheNextCall) {
  test::TempDir exe;
  // The core beside the executable and no shipped data directory: the mirror fails, and set-up
  // with the missing fallback directory fails too.
  fs::copy_file(kShipped / "linux" / kCoreLibraryFileName, exe.path() / kCoreLibraryFileName);
  Init g(exe.path());
  EXPECT_FALSE(test::waitFor(g.init->ensureInitialized()));
  EXPECT_EQ(g.init->lastFailureText(), "Mird runtime initialization failed");
  // The shipped directory resolves to assets/bin under the current directory, because the
  // executable's folder holds nothing but the library.
  const fs::path fallback = g.temp.path() / "cwd" / "assets" / "bin";
  EXPECT_EQ(g.count("[MirdCore] Failed to mirror data dir to writable location (StateError: bundled data dir missing: " +
                    fallback.string() + ") \xE2\x80\x94 falling back to bundled path"),
            1);
  // The chosen directory is recorded even though set-up failed with it.
  EXPECT_EQ(g.init->dataDir(), fallback);
  EXPECT_EQ(g.count("[MirdCore] Mird runtime initialization failed"), 1);
  EXPECT_FALSE(g.init->initialized());

  EXPECT_FALSE(test::waitFor(g.init->ensureInitialized()));
  // A second bench line proves that the second call ran set-up again instead of returning the
  // earlier result.
  EXPECT_EQ(g.count("[MirdCore.bench] dravi_setup"), 2);

  // Once the data is in place the next call mirrors it and succeeds.
  fs::create_directories(fallback);
  for (const char* name : {"geosite.dat", "geoip.dat", "rs.bin"}) fs::copy_file(kShipped / name, fallback / name);
  EXPECT_TRUE(test::waitFor(g.init->ensureInitialized()));
  EXPECT_EQ(g.init->dataDir(), g.mirror());
  // Only the mirror that succeeded logs this line; the two failed attempts logged the fallback
  // message instead.
  EXPECT_EQ(g.count("[CorePathResolver] Data mirror"), 1);
}

TEST(CoreInitializerTest, ALibraryThatDoesNotLoadIsReported) {
  test::TempDir exe;
  Init f(exe.path());
  EXPECT_FALSE(test::waitFor(f.init->ensureInitialized()));
  EXPECT_EQ(f.init->lastFailureText(), "Failed to load Mird core library");
  // run() returns straight after the failed load, so no directory, crash folder or set-up line may
  // follow.
  EXPECT_EQ(f.lines, std::vector<std::string>{"[MirdCore] Failed to load Mird FFI library"});
}

}  // namespace
}  // namespace kq
