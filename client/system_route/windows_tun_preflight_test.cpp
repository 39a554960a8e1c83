/*
 * Drives the preflight against a scripted Windows, a fake clock and captured log lines. The
 * installer is a real shell script in a temporary folder, so hashing, starting, signals and exit
 * codes go through actual files and processes, while the 60 s, 5 s and 250 ms waits pass only when
 * a test advances the clock. Tests that involve both worlds first wait for a file or a pending
 * timer and then move the clock. Shell calls, disconnects and exits land in one event list, which
 * lets a test check their order.
 */
#include "client/system_route/windows_tun_preflight.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "client/foundation/async/shared_task.h"
#include "client/foundation/errors/route_exceptions.h"
#include "client/foundation/text/sha256_text.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

// The log texts are written out in full, prefix included, so a changed wording in the preflight
// fails these tests.
constexpr const char* kNotRegistered =
    "[WindowsTunPreflight] Wintun driver service not registered in SCM; invoking bundled pre-installer";
constexpr const char* kSucceeded = "[WindowsTunPreflight] Wintun pre-installer succeeded (exit=0)";

// The number may be negative: results -1 and -2 are logged in the same form as a real exit code
// such as 3.
std::string nonZeroLine(int exit) {
  return "[WindowsTunPreflight] Wintun pre-installer returned non-zero exit=" + std::to_string(exit) +
         "; falling through to legacy runtime install path";
}

// A Windows told by the test, with the executable in a temporary folder.
class ScriptedTunPlatform : public WindowsTunPlatform {
 public:
  bool arm64 = false;
  bool admin = true;
  bool registered = false;
  // Makes the service query throw, which status and ensureReady treat differently.
  bool serviceQueryThrows = false;
  std::string exePath;
  std::vector<std::string> arguments;
  // Any value above 32 counts as started.
  int shellAnswer = 42;
  bool shellThrows = false;
  std::vector<std::string> events;  // shell calls and exits, in order

  bool isArm64Host() override { return arm64; }
  bool isUserAdmin() override { return admin; }
  bool isWintunServiceRegistered() override {
    if (serviceQueryThrows) throw std::runtime_error("OpenServiceW raised");
    return registered;
  }
  std::string executablePath() override { return exePath; }
  std::vector<std::string> executableArguments() override { return arguments; }
  // Asks the real file system, so the script written by ExeFolder is what the preflight finds.
  bool fileExists(const std::string& path) override { return std::filesystem::is_regular_file(path); }
  int shellExecuteRunas(const std::string& path, const std::string& args) override {
    // Recorded before the throw, so a test can see that the call was attempted even when it fails.
    events.push_back("runas " + path + " | " + args);
    if (shellThrows) throw std::runtime_error("ShellExecuteW raised");
    return shellAnswer;
  }
  // Returns instead of ending the test process, which lets restartElevated run on to its result.
  void exitProcess(int code) override { events.push_back("exit " + std::to_string(code)); }
};

// The executable's folder, with an installer script beside it when asked.
struct ExeFolder {
  // Must stay the first member: the two paths below are initialised from it, in order of
  // declaration.
  test::TempDir dir;
  std::string installer = (dir.path() / "wintun_installer.exe").string();
  std::string ran = (dir.path() / "ran").string();  // the script touches it first

  // Returns the digest of exactly the bytes written, so a preflight given this value accepts the
  // script. The marker is touched before the body runs, so it shows a start even if the body then
  // fails or hangs.
  std::string writeInstaller(const std::string& body, bool executable = true) {
    const std::string script = "#!/bin/sh\ntouch '" + ran + "'\n" + body + "\n";
    // The temporary stream closes at the end of this statement, so the whole script is on disk
    // before it is hashed or started.
    std::ofstream(installer) << script;
    // With 0644 the file can still be read and hashed but not executed, so the digest check passes
    // and the start itself fails.
    std::filesystem::permissions(installer, executable ? std::filesystem::perms(0755) : std::filesystem::perms(0644));
    return sha256Hex(script);
  }
  bool installerRan() const { return std::filesystem::exists(ran); }
};

TEST(WindowsTunPreflight, RefusalsComeBeforeTheDriverAndTheStatusAgrees) {
  struct Case {
    std::string name;
    bool arm64, admin, registered;
    std::string refusal;  // empty: ready
    WindowsTunPreflightStatus status;
  };
  // The rows overlap on purpose: the first has rights and a driver yet is refused for ARM64, and
  // the second lacks both but must still name ARM64, not the rights.
  const std::vector<Case> cases{
      {"ARM64 decides even for an administrator", true, true, true,
       "WindowsTunArm64UnsupportedException: TUN mode is not supported on Windows ARM64 (wintun.dll is amd64-only "
       "and its kernel-mode driver cannot be emulated)",
       WindowsTunPreflightStatus::arm64Unsupported},
      {"ARM64 before the rights", true, false, false, "WindowsTunArm64UnsupportedException", WindowsTunPreflightStatus::arm64Unsupported},
      {"no administrator rights", false, false, true,
       "WindowsTunRequiresAdminException: Windows TUN mode requires administrator privileges; current process is "
       "asInvoker",
       WindowsTunPreflightStatus::needsAdmin},
      {"registered driver: nothing to install", false, true, true, "", WindowsTunPreflightStatus::ready},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExeFolder folder;
    // A runnable installer with a matching digest is in place, so its absence from the events is
    // due to the preflight's decision and not to a missing file.
    const std::string digest = folder.writeInstaller("exit 0");
    ScriptedTunPlatform platform;
    platform.arm64 = c.arm64;
    platform.admin = c.admin;
    platform.registered = c.registered;
    platform.exePath = (folder.dir.path() / "kq.exe").string();
    test::FakeClock clock;
    test::LogCapture log;
    WindowsTunPreflight preflight(platform, digest, clock);

    EXPECT_EQ(preflight.status(TunnelMode::tun), c.status);
    EXPECT_EQ(preflight.status(TunnelMode::systemProxy), WindowsTunPreflightStatus::notApplicable);
    if (c.refusal.empty()) {
      EXPECT_NO_THROW(test::waitFor(preflight.ensureReady()));
    } else {
      try {
        test::waitFor(preflight.ensureReady());
        ADD_FAILURE() << "not refused";
      } catch (const AppException& e) {
        // A search backwards from position 0 can match only at the start, so this is a prefix
        // test. That is why a row may give just the exception's name.
        EXPECT_EQ(std::string(e.what()).rfind(c.refusal, 0), 0u) << e.what();
      }
    }
    EXPECT_FALSE(folder.installerRan());
    // Neither a refusal nor a ready driver writes any line of the preflight's own.
    EXPECT_EQ(log.count("[WindowsTunPreflight]"), 0u);
  }
}

TEST(WindowsTunPreflight, AFailedServiceQueryReadsAsAMissingDriverButRefusesTheConnect) {
  ScriptedTunPlatform platform;
  platform.serviceQueryThrows = true;
  platform.exePath = "/nonexistent/kq.exe";
  test::FakeClock clock;
  WindowsTunPreflight preflight(platform, "", clock);
  // status catches the query's exception and reports the driver as missing, while the same
  // exception leaves ensureReady below before any installer is looked for.
  EXPECT_EQ(preflight.status(TunnelMode::tun), WindowsTunPreflightStatus::wintunDriverMissing);
  EXPECT_THROW(test::waitFor(preflight.ensureReady()), std::runtime_error);
}

// Whatever the installer does, the preflight completes and the TUN start goes on; only the
// installer this build ships is ever started.
TEST(WindowsTunPreflight, InstallerOutcomesAreLoggedAndNeverBlockTheConnect) {
  // Each value sets up a different point at which the run can stop: no file, no expected digest, a
  // digest that differs, a start that fails, or a child that exits.
  enum class Installer { exits0, exits3, missing, notExecutable, otherDigest, noDigestSet };
  struct Case {
    std::string name;
    Installer installer;
    int result;
    bool runs;
    std::string reason;  // a further line that says why it did not run
  };
  const std::vector<Case> cases{
      {"exit 0", Installer::exits0, 0, true, ""},
      {"exit 3", Installer::exits3, 3, true, ""},
      {"no installer beside the executable", Installer::missing, -1, false, ""},
      {"cannot be started", Installer::notExecutable, -2, false, "Wintun pre-installer could not be started: "},
      {"another file than the one shipped", Installer::otherDigest, -2, false, " is not the expected " + std::string(64, 'a')},
      {"a build without an installer digest", Installer::noDigestSet, -2, false,
       "Wintun pre-installer not run: this build sets no expected SHA-256 (KQ_WINTUN_INSTALLER_SHA256)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExeFolder folder;
    std::string digest;
    switch (c.installer) {
      case Installer::exits0: digest = folder.writeInstaller("exit 0"); break;
      case Installer::exits3: digest = folder.writeInstaller("exit 3"); break;
      // The digest only has to be non-empty here; the run ends at the file lookup before it is
      // compared.
      case Installer::missing: digest = std::string(64, 'a'); break;
      case Installer::notExecutable: digest = folder.writeInstaller("exit 0", false); break;
      // The expected digest is given in capitals, while the logged reason is looked for with 64
      // small letters, so this row also covers the lower-casing in the constructor.
      case Installer::otherDigest: folder.writeInstaller("exit 0"), digest = std::string(64, 'A'); break;
      case Installer::noDigestSet: folder.writeInstaller("exit 0"); break;
    }
    ScriptedTunPlatform platform;
    platform.exePath = (folder.dir.path() / "kq.exe").string();
    test::FakeClock clock;
    test::LogCapture log;
    WindowsTunPreflight preflight(platform, digest, clock);

    // No row makes ensureReady throw, not even those where the installer never starts.
    EXPECT_NO_THROW(test::waitFor(preflight.ensureReady()));
    EXPECT_EQ(log.count(kNotRegistered), 1u);
    // Exactly one outcome line is expected: the success text for 0, or the non-zero text with the
    // number, for example exit=-2 for a file that cannot be executed.
    EXPECT_EQ(log.count(c.result == 0 ? std::string(kSucceeded) : nonZeroLine(c.result)), 1u);
    EXPECT_EQ(folder.installerRan(), c.runs);
    if (!c.reason.empty()) {
      EXPECT_EQ(log.count(c.reason), 1u);
    }
    // A second, direct run checks the number itself, since ensureReady returns none. The marker
    // was checked before this, so the extra start does not disturb that check.
    EXPECT_EQ(test::waitFor(preflight.runWintunInstaller()), c.result) << "the installer result itself";
  }
}

TEST(WindowsTunPreflight, AnErrorOfTheInstallerRunIsLoggedAndTheConnectGoesOn) {
  // The lookup sits outside the try blocks of runWintunInstaller, so its exception reaches the
  // catch in ensureReady and is logged there.
  class ThrowingLookup : public ScriptedTunPlatform {
    bool fileExists(const std::string&) override { throw std::runtime_error("GetFileAttributesW raised"); }
  } platform;
  platform.exePath = "C:\\App\\kq.exe";
  test::FakeClock clock;
  test::LogCapture log;
  // The digest plays no part: the lookup throws before it is compared.
  WindowsTunPreflight preflight(platform, std::string(64, 'a'), clock);
  EXPECT_NO_THROW(test::waitFor(preflight.ensureReady()));
  EXPECT_EQ(log.count("[WindowsTunPreflight] Wintun pre-installer threw "), 1u);
  EXPECT_EQ(log.count("GetFileAttributesW raised; falling through to legacy runtime install path"), 1u);
}

// Signal 0 delivers nothing and only tests whether the process exists. An ended child that its
// parent has not yet reaped still counts as existing, so callers must let Qt process events while
// they wait.
bool processAlive(pid_t pid) { return ::kill(pid, 0) == 0; }

// A hanging installer is terminated at 60 s. An exit code within the next second still counts;
// after it the result is -2 and the installer is killed, not left running.
TEST(WindowsTunPreflight, AHangingInstallerIsTerminatedAndThenGivenUp) {
  struct Case {
    std::string name;
    // An exit here ends the script with its own code; a colon does nothing, so the loop goes on
    // after the signal.
    std::string onTerminate;  // the script's TERM trap after it marks the signal
    int result;
  };
  const std::vector<Case> cases{
      {"exits with its own code on termination", "exit 7", 7},
      {"ignores termination", ":", -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExeFolder folder;
    const std::string pidFile = (folder.dir.path() / "pid").string();
    const std::string termed = (folder.dir.path() / "termed").string();
    // The pid is written to a second name and then moved into place, so the test never reads a
    // half-written file. The trap is set before that, so once the pid file exists the signal is
    // handled. The short sleeps matter because the shell runs a trap only after the current
    // command ends.
    const std::string digest = folder.writeInstaller("trap 'touch " + termed + "; " + c.onTerminate + "' TERM\necho $$ > " +
                                                     pidFile + ".tmp && mv " + pidFile + ".tmp " + pidFile +
                                                     "\nwhile :; do sleep 0.02; done");
    ScriptedTunPlatform platform;
    platform.exePath = (folder.dir.path() / "kq.exe").string();
    test::FakeClock clock;
    WindowsTunPreflight preflight(platform, digest, clock);

    // The coroutine starts at once and is left pending, so the test can move the clock while the
    // installer runs.
    auto run = preflight.runWintunInstaller();
    ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(pidFile); }));
    pid_t pid = 0;
    std::ifstream(pidFile) >> pid;
    ASSERT_GT(pid, 0);
    // The child may write its pid before the preflight has seen it start and armed the limit.
    ASSERT_TRUE(test::waitUntil([&] { return clock.pendingTimers() > 0; }));

    // Stops 1 ms short of the 60,000 ms limit; the next step reaches it exactly.
    clock.advance(59'999ms);
    test::drainEvents();
    EXPECT_FALSE(std::filesystem::exists(termed));
    clock.advance(1ms);
    ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(termed); })) << "terminated at 60 s";
    // The script exits by itself with 7, which is a normal exit, so the result arrives without any
    // further move of the clock and the grace timer never fires.
    if (c.result != -2) {
      EXPECT_EQ(test::waitFor(std::move(run)), c.result);
      continue;
    }
    test::drainEvents();
    // The grace period starts at termination, so 999 ms leave the run pending and the 1 ms after
    // that completes 1,000.
    clock.advance(999ms);
    test::drainEvents();
    EXPECT_FALSE(run.isReady()) << "the second after termination is not over";
    clock.advance(1ms);
    EXPECT_EQ(test::waitFor(std::move(run)), -2);
    // The kill does not wait for the child, so its end is polled, and draining events in the loop
    // lets the finished process be reaped.
    EXPECT_TRUE(test::waitUntil([&] {
      test::drainEvents();
      return !processAlive(pid);
    })) << "the installer is killed once given up";
  }
}

// The pointer is a parameter and so is kept in the coroutine's own frame. The lambdas that call
// this just return the task and need not outlive the call.
QCoro::Task<void> recordDisconnect(std::vector<std::string>* events) {
  events->push_back("disconnect");
  co_return;
}

// The unreachable co_return is what makes this a coroutine. Without it the throw would leave the
// plain call; with it the exception is stored in the task and appears when that is awaited.
QCoro::Task<void> failDisconnect() {
  throw std::runtime_error("core refused to stop");
  co_return;
}

TEST(WindowsTunPreflight, ElevationAnswersAndTheQuotedCommandLine) {
  struct Case {
    int answer;
    ElevatedRestartResult result;
  };
  // 32 and 33 sit on either side of the success limit, and 5 is the one refusal that reads as
  // cancelled.
  const std::vector<Case> cases{
      {0, ElevatedRestartResult::failed},    {2, ElevatedRestartResult::failed},
      {5, ElevatedRestartResult::cancelled}, {32, ElevatedRestartResult::failed},
      {33, ElevatedRestartResult::spawned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    ScriptedTunPlatform platform;
    platform.exePath = "C:\\Program Files\\KQ\\kq.exe";
    // Covers a plain argument, a blank with a trailing backslash, and inner quotes; the expected
    // line below shows each form.
    platform.arguments = {"--reconnect-tun", "C:\\My Files\\", "say \"hi\""};
    platform.shellAnswer = c.answer;
    test::FakeClock clock;
    test::LogCapture log;
    WindowsTunPreflight preflight(platform, "", clock);
    preflight.setBeforeExit([&platform] { return recordDisconnect(&platform.events); });

    auto restart = preflight.restartElevated();
    // Well past the 250 ms before the exit. For the refused answers it changes nothing, as they
    // return before any wait.
    clock.advance(1s);
    EXPECT_EQ(test::waitFor(std::move(restart)), c.result);
    const std::string arguments = R"(--reconnect-tun "C:\My Files\\" "say \"hi\"")";
    EXPECT_EQ(log.count("[WindowsTunPreflight] Triggering UAC self-restart: C:\\Program Files\\KQ\\kq.exe (args=" +
                        arguments + ")"),
              1u);
    std::vector<std::string> expected{"runas C:\\Program Files\\KQ\\kq.exe | " + arguments};
    // The recorded order is the shell call, then the disconnect, then the exit. A refused answer
    // leaves the shell call alone in the list.
    if (c.result == ElevatedRestartResult::spawned) {
      expected.insert(expected.end(), {"disconnect", "exit 0"});
    }
    EXPECT_EQ(platform.events, expected) << "the disconnect and the exit only after a spawn";
    EXPECT_EQ(log.count("[WindowsTunPreflight] Exiting current process now"),
              c.result == ElevatedRestartResult::spawned ? 1u : 0u);
  }
}

TEST(WindowsTunPreflight, NoArgumentsAndAShellErrorArePassedOn) {
  ScriptedTunPlatform platform;
  platform.exePath = "C:\\kq.exe";
  platform.shellThrows = true;
  test::FakeClock clock;
  test::LogCapture log;
  WindowsTunPreflight preflight(platform, "", clock);
  EXPECT_THROW(test::waitFor(preflight.restartElevated()), std::runtime_error);
  EXPECT_EQ(log.count("[WindowsTunPreflight] Triggering UAC self-restart: C:\\kq.exe (args=<none>)"), 1u);
  EXPECT_EQ(platform.events, std::vector<std::string>{"runas C:\\kq.exe | "});
}

// After a spawn this process ends in any case: a disconnect that fails or hangs delays the exit by
// at most five seconds, then the 250 ms before the exit follow.
TEST(WindowsTunPreflight, TheDisconnectBeforeExitIsBounded) {
  enum class Hook { none, completes, fails, hangs };
  struct Case {
    std::string name;
    Hook hook;
    // Counted from the spawn: 250 ms when the hook ends or fails at once, and 5,000 + 250 ms when
    // it hangs.
    std::chrono::milliseconds exitAfter;
    std::string logged;
  };
  const std::vector<Case> cases{
      {"no disconnect wired", Hook::none, 250ms, ""},
      {"disconnect completes", Hook::completes, 250ms, ""},
      {"disconnect fails", Hook::fails, 250ms,
       "[WindowsTunPreflight] Disconnect before exit failed: core refused to stop; exiting anyway"},
      {"disconnect hangs", Hook::hangs, 5250ms,
       "[WindowsTunPreflight] Disconnect before exit did not finish within 5000ms; exiting anyway"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTunPlatform platform;
    platform.exePath = "C:\\kq.exe";
    platform.shellAnswer = 42;
    test::FakeClock clock;
    test::LogCapture log;
    // Declared before the preflight, so it outlives the hook that refers to it.
    Completer<void> hung;
    WindowsTunPreflight preflight(platform, "", clock);
    switch (c.hook) {
      case Hook::none: break;
      case Hook::completes: preflight.setBeforeExit([&platform] { return recordDisconnect(&platform.events); }); break;
      case Hook::fails: preflight.setBeforeExit([] { return failDisconnect(); }); break;
      case Hook::hangs: preflight.setBeforeExit([&hung] { return hung.future().get(); }); break;
    }

    // No clock step is needed for the spawn line, because the coroutine runs up to its first real
    // wait inside this call.
    auto restart = preflight.restartElevated();
    EXPECT_EQ(log.count("[WindowsTunPreflight] Elevated instance spawned; delaying 250ms before exit to narrow "
                        "mutex race window"),
              1u);
    // One millisecond before the due time nothing may have ended yet; the last event is still the
    // shell call or the disconnect.
    clock.advance(c.exitAfter - 1ms);
    test::drainEvents();
    EXPECT_EQ(log.count("Exiting current process now"), 0u);
    EXPECT_EQ(platform.events.back().rfind("exit", 0), std::string::npos) << "not yet";
    clock.advance(1ms);
    // The result is spawned in every row, so neither a failing nor a hanging hook changes the
    // answer or stops the exit.
    EXPECT_EQ(test::waitFor(std::move(restart)), ElevatedRestartResult::spawned);
    EXPECT_EQ(platform.events.back(), "exit 0");
    EXPECT_EQ(log.count("[WindowsTunPreflight] Exiting current process now"), 1u);
    if (!c.logged.empty()) {
      EXPECT_EQ(log.count(c.logged), 1u) << c.logged;
    }
    if (c.hook == Hook::hangs) hung.complete();  // late: dropped
  }
}

}  // namespace
}  // namespace kq
