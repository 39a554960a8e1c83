/*
 * Runs LinuxTunPreflight against throwaway programs and a shell script in place of pkexec, so no
 * real prompt appears. GrantFolder creates the files and hands out a setup that points at them; a
 * test may alter that setup before building the preflight from it. The script records its
 * arguments, which lets tests check both what was asked for and whether anything was asked at all.
 * Only the test that needs root runs the real setcap.
 */
#include "client/system_route/linux_tun_preflight.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/foundation/errors/route_exceptions.h"
#include "client/foundation/text/sha256_text.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& file) {
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  return text.str();
}

// Two shipped programs and a pkexec stand-in, all in a temporary folder and named by absolute
// path; the stand-in writes its arguments beside itself, then behaves as `pkexecBody` says.
class GrantFolder {
 public:
  // Each program gets its own text, so the two digests differ and a mix-up between them would be
  // noticed. The files are made executable because the script is started as a program.
  explicit GrantFolder(const std::string& pkexecBody) {
    for (const char* name : {"xray", "zuvroute"}) {
      const fs::path program = dir_.file(name);
      std::ofstream(program) << "#!/bin/sh\necho " << name << "\n";
      fs::permissions(program, fs::perms::owner_all);
      programs_.push_back(program);
    }
    // "$0.args" resolves to pkexec.args beside the script, with one argument per line. It is
    // written before the body runs, so the arguments are recorded even when the body exits with an
    // error.
    std::ofstream(pkexec()) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n" << pkexecBody << "\n";
    fs::permissions(pkexec(), fs::perms::owner_all);
  }

  fs::path pkexec() const { return dir_.file("pkexec"); }
  std::string pkexecArgs() const { return readText(dir_.file("pkexec.args")); }
  // The arguments file appears only when the script runs, so its existence shows that the request
  // was made.
  bool pkexecRan() const { return fs::exists(dir_.file("pkexec.args")); }
  const std::vector<fs::path>& programs() const { return programs_; }

  // The answer about the process is fixed by holds, so results do not depend on who runs the
  // tests. Digests are taken from the files as they are now; a file changed after this call no
  // longer matches. setcap keeps its default path.
  LinuxTunGrantSetup setup(bool holds = false) const {
    LinuxTunGrantSetup setup;
    setup.holdsNetAdmin = [holds] { return holds; };
    setup.programs = [programs = programs_] { return programs; };
    for (const fs::path& program : programs_) setup.expectedSha256[program.filename().string()] = sha256Hex(readText(program));
    setup.pkexec = pkexec().string();
    return setup;
  }

 private:
  test::TempDir dir_;
  std::vector<fs::path> programs_;
};

TEST(LinuxTunPreflight, TunIsReadyWithTheCapabilityAndOtherwiseRefusedForThePrompt) {
  struct Case {
    TunnelMode mode;
    bool holds;
    WindowsTunPreflightStatus expected;
  };
  const Case cases[] = {
      {TunnelMode::tun, true, WindowsTunPreflightStatus::ready},
      {TunnelMode::tun, false, WindowsTunPreflightStatus::needsAdmin},  // the programs carry nothing
      {TunnelMode::systemProxy, false, WindowsTunPreflightStatus::notApplicable},
      {TunnelMode::proxyOnly, true, WindowsTunPreflightStatus::notApplicable},
  };
  GrantFolder folder("exit 0");
  for (const Case& c : cases) {
    LinuxTunPreflight preflight(folder.setup(c.holds));
    EXPECT_EQ(preflight.status(c.mode), c.expected);
    // ensureReady() takes no mode, so it throws without the capability even in the systemProxy
    // case, where status() says notApplicable.
    if (c.holds) {
      EXPECT_NO_THROW(test::waitFor(preflight.ensureReady()));
    } else {
      // Caught where the administrator prompt is raised.
      EXPECT_THROW(test::waitFor(preflight.ensureReady()), WindowsTunRequiresAdminException);
      // Both expectations can hold only if the Linux exception derives from the Windows one.
      EXPECT_THROW(test::waitFor(preflight.ensureReady()), LinuxTunRequiresCapabilityException);
    }
  }
}

TEST(LinuxTunPreflight, TheGrantAsksPolkitOnceForTheBuildsProgramsAndAnswersWhatTheUserDid) {
  struct Case {
    const char* name;
    std::string pkexecBody;
    ElevatedRestartResult expected;
  };
  // Only exit code 126 counts as the user declining; 127 and 1 are failures like any other.
  const Case cases[] = {
      {"declined at the password prompt", "exit 126", ElevatedRestartResult::cancelled},
      {"not authorised", "exit 127", ElevatedRestartResult::failed},
      {"setcap failed", "exit 1", ElevatedRestartResult::failed},
      // A zero exit is not trusted: the programs must carry the capability afterwards.
      {"claims success, grants nothing", "exit 0", ElevatedRestartResult::failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrantFolder folder(c.pkexecBody);
    LinuxTunPreflight preflight(folder.setup());
    EXPECT_EQ(test::waitFor(preflight.restartElevated()), c.expected);
    std::string expectedArgs = std::string(LinuxTunGrantSetup::kSetcap) + "\n";
    // Each program has its own capability argument before it, in the order of programs().
    for (const fs::path& program : folder.programs()) expectedArgs += "cap_net_admin+ep\n" + program.string() + "\n";
    EXPECT_EQ(folder.pkexecArgs(), expectedArgs);
    // None of the scripts changes a file, so the state after the request must be the same as
    // before.
    EXPECT_EQ(preflight.status(TunnelMode::tun), WindowsTunPreflightStatus::needsAdmin);
  }
}

TEST(LinuxTunPreflight, AProgramThatIsNotTheBuildsNeverReachesPolkit) {
  GrantFolder folder("exit 0");
  struct Case {
    const char* name;
    // Changes the setup, or the files behind it, after the digests were taken.
    std::function<void(LinuxTunGrantSetup&)> change;
  };
  // The missing engine keeps the file name "xray", which has a digest, so that case fails on the
  // absent file and not on an unknown name. The last case passes the digest check and fails
  // because the program to start does not exist.
  const Case cases[] = {
      {"the helper was replaced", [&](LinuxTunGrantSetup&) { std::ofstream(folder.programs()[1]) << "#!/bin/sh\nid\n"; }},
      {"no digest for the engine", [](LinuxTunGrantSetup& s) { s.expectedSha256.erase("xray"); }},
      {"the engine is gone", [](LinuxTunGrantSetup& s) { s.programs = [] { return std::vector<fs::path>{"/nonexistent/xray"}; }; }},
      {"no engine beside the core", [](LinuxTunGrantSetup& s) { s.programs = [] { return std::vector<fs::path>{}; }; }},
      {"no pkexec", [](LinuxTunGrantSetup& s) { s.pkexec = "/nonexistent/pkexec"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case. The first case overwrites the helper on disk, and the next call
    // takes the digest of the new text, so later cases start from matching files again.
    LinuxTunGrantSetup setup = folder.setup();
    c.change(setup);
    LinuxTunPreflight preflight(setup);
    EXPECT_EQ(test::waitFor(preflight.restartElevated()), ElevatedRestartResult::failed);
    EXPECT_FALSE(folder.pkexecRan());
  }
}

TEST(LinuxTunPreflight, AGrantedCapabilityMakesTunReady) {
  if (::geteuid() != 0) GTEST_SKIP() << "the real setcap needs root (the stand-in pkexec runs it as this user)";
  // This body replaces the script with the command it was given, so setcap really runs on the
  // temporary programs.
  GrantFolder folder("exec \"$@\"");
  LinuxTunPreflight preflight(folder.setup());
  // Holds even for root, because setup() reports that the process lacks the capability; readiness
  // must come from the files.
  ASSERT_EQ(preflight.status(TunnelMode::tun), WindowsTunPreflightStatus::needsAdmin);
  const ElevatedRestartResult result = test::waitFor(preflight.restartElevated());
  // Skips only if the first program ended up without the capability. A failure with the attribute
  // in place still reaches the expectation below.
  if (result == ElevatedRestartResult::failed && !LinuxTunPreflight::fileCarriesNetAdmin(folder.programs()[0])) {
    GTEST_SKIP() << "this file system takes no file capability";
  }
  EXPECT_EQ(result, ElevatedRestartResult::granted);
  for (const fs::path& program : folder.programs()) EXPECT_TRUE(LinuxTunPreflight::fileCarriesNetAdmin(program));
  EXPECT_EQ(preflight.status(TunnelMode::tun), WindowsTunPreflightStatus::ready);
  EXPECT_NO_THROW(test::waitFor(preflight.ensureReady()));
}

TEST(LinuxTunPreflight, TheProcessCheckReadsTheKernelsEffectiveSet) {
  // Root holds every capability; CI runs as root, a developer's shell usually not.
  EXPECT_EQ(LinuxTunPreflight::processHoldsNetAdmin(), ::geteuid() == 0);
}

}  // namespace
}  // namespace kq
