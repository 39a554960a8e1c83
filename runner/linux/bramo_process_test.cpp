// Real bramo processes, each installed in its own folder with the probe application library as
// data/libapp.so, sharing one session runtime folder.
#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtDBus/QDBusMessage>
#include <fcntl.h>
#include <signal.h>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runner/linux/runtime_dir.h"
#include "tools/test_support/private_bus.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the installed bramo once per start() call and watches it from outside: through the probe's
// log, kept in one file per start name, through standard error and through the exit code. The
// processes of one test share a runtime folder and so compete for the same instance lock, while
// each test gets fresh folders from its own fixture.
class BramoProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(install_.path() / "data");
    // Copied rather than linked: runnerDataDir() starts from the resolved /proc/self/exe, so a
    // symbolic link would lead to the data folder beside the original binary.
    fs::copy_file(KQ_BRAMO_PATH, bramo());
    fs::copy_file(KQ_PROBE_APP_PATH, install_.path() / "data" / "libapp.so");
    // Sets mode 0644 whatever the built file had, since verifiedLibraryPath() refuses a library
    // that group or others may write to.
    fs::permissions(install_.path() / "data" / "libapp.so", fs::perms::owner_read | fs::perms::owner_write |
                                                                 fs::perms::group_read | fs::perms::others_read);
    fs::create_directories(runtime());
    // Mode 0700, as expected of an XDG_RUNTIME_DIR, which belongs to its user alone.
    fs::permissions(runtime(), fs::perms::owner_all);
  }

  // Ends what a test left running, such as the first instance in the activation test, before the
  // temporary folders are removed with the fixture.
  void TearDown() override {
    for (auto& p : processes_) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(5000);
      }
    }
  }

  fs::path bramo() const { return install_.path() / "bramo"; }
  fs::path runtime() const { return work_.path() / "runtime"; }
  fs::path probeLog(const std::string& name) const { return work_.path() / (name + ".log"); }

  // Starts a process whose probe log is named after `name`. platform_ and systemBus_ are read here
  // into the child's environment, so a test must set them before this call. An empty `program`
  // means the installed bramo; only the test with raw argument bytes passes a shell instead.
  QProcess& start(const std::string& name, const QStringList& args, const QStringList& extraEnv = {},
                  const QString& program = {}) {
    auto process = std::make_unique<QProcess>();
    QStringList env = QProcessEnvironment::systemEnvironment().toStringList();
    // The default bus addresses name sockets under /nonexistent, which keeps the processes away
    // from the buses of the desktop running the tests.
    env << QStringLiteral("QT_QPA_PLATFORM=") + (platform_.isEmpty() ? QStringLiteral("offscreen") : platform_)
        << QStringLiteral("XDG_RUNTIME_DIR=") + QString::fromStdString(runtime().string())
        << QStringLiteral("KQ_PROBE_LOG=") + QString::fromStdString(probeLog(name).string())
        << QStringLiteral("QT_LOGGING_RULES=kindelvar.runner.debug=true")
        << QStringLiteral("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kq-session")
        << QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=") + systemBus_ << extraEnv;
    process->setEnvironment(env);
    process->start(program.isEmpty() ? QString::fromStdString(bramo().string()) : program, args);
    EXPECT_TRUE(process->waitForStarted(5000));
    // The vector owns pointers, so the returned reference stays valid when a later start() makes
    // the vector grow.
    processes_.push_back(std::move(process));
    return *processes_.back();
  }

  // Reads the whole log anew on each call. A log that doesn't exist gives no lines, so an empty
  // result can stand for an application that was never loaded.
  std::vector<std::string> lines(const std::string& name) const {
    std::vector<std::string> out;
    std::ifstream in(probeLog(name));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Matches complete lines, so `line` must be the probe's exact text and not a part of it.
  bool logHas(const std::string& name, const std::string& line) const {
    const auto all = lines(name);
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  bool waitForLine(const std::string& name, const std::string& line) {
    return test::waitUntil([&] { return logHas(name, line); }, 20s);
  }

  // Expects a normal exit, so it doesn't suit a process that is meant to die by a signal. The
  // caller checks the code.
  static int finish(QProcess& p) {
    EXPECT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    return p.exitCode();
  }

  QString platform_;
  QString systemBus_ = QStringLiteral("unix:path=/nonexistent/kq-system");

 private:
  test::TempDir install_;
  test::TempDir work_;
  // Declared after the folders and therefore destroyed before them.
  std::vector<std::unique_ptr<QProcess>> processes_;
};

TEST_F(BramoProcessTest, SecondStartActivatesTheFirstAndHandsOverItsLink) {
  QProcess& first = start("first", {});
  ASSERT_TRUE(waitForLine("first", "ready"));
  EXPECT_EQ(lines("first").front(), "args []");

  QProcess& second = start("second", {QStringLiteral("kindelvar://login?token=t1")});
  EXPECT_EQ(finish(second), 0);
  EXPECT_TRUE(lines("second").empty()) << "the second start never loads the application";
  ASSERT_TRUE(waitForLine("first", "instance activate ['kindelvar://login?token=t1']"));
  // The handover is also reported on standard error, which may arrive later than the probe's log
  // line, hence the wait.
  EXPECT_TRUE(test::waitUntil([&] {
    return first.readAllStandardError().contains("[Kindelvar] activated by a later start with 1 argument(s)");
  }));
  EXPECT_EQ(first.state(), QProcess::Running);
}

TEST_F(BramoProcessTest, ErrorsEscapingSlotsAndChannelHandlersReachTheApplicationsHook) {
  QProcess& first = start("first", {}, {QStringLiteral("KQ_PROBE_THROW=1")});
  ASSERT_TRUE(waitForLine("first", "guard event from a slot")) << testing::PrintToString(lines("first"));
  // The slot's error appears without further action, but the channel handler runs only when
  // something arrives, and this second start supplies that.
  QProcess& second = start("second", {QStringLiteral("x")});
  EXPECT_EQ(finish(second), 0);
  ASSERT_TRUE(waitForLine("first", "guard channel from a channel handler")) << testing::PrintToString(lines("first"));
  EXPECT_EQ(first.state(), QProcess::Running) << "the runner keeps going";
}

TEST_F(BramoProcessTest, LockHeldWithoutAWindowShowsTheBusyMessage) {
  // The test itself takes the lock, so bramo finds it held while no running instance can answer.
  const std::string lock = (runtime() / kInstanceLockFileName).string();
  // O_CLOEXEC keeps the process started below from inheriting the descriptor, and with it a share
  // in the lock.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  QProcess& second = start("second", {});
  // Being turned away is an orderly end with exit code 0, not a failure.
  EXPECT_EQ(finish(second), 0);
  const QByteArray err = second.readAllStandardError();
  EXPECT_TRUE(err.contains("[Kindelvar] sibling holds mutex but has no window, blocking duplicate startup")) << err.constData();
  EXPECT_TRUE(err.contains("bramo: Pemdox is already starting, stopping, or running. Please wait a moment and try again."));
  EXPECT_TRUE(lines("second").empty());
  ::close(fd);
}

// A shell is needed because a QString can't carry the lone byte 0xFF. The path after the script
// becomes $0, and exec replaces the shell with bramo, so the QProcess still refers to bramo
// itself. Octal 303 251 is the UTF-8 form of é and must arrive unchanged.
TEST_F(BramoProcessTest, ArgumentsReachTheApplicationAsStrictUtf8) {
  // Raw bytes through a shell: 0xFF is not UTF-8 and arrives as "".
  start("first", {QStringLiteral("-c"), QStringLiteral("exec \"$0\" a \"$(printf '\\377')\" \"$(printf '\\303\\251')\""),
                  QString::fromStdString(bramo().string())},
        {}, QStringLiteral("/bin/sh"));
  ASSERT_TRUE(waitForLine("first", "ready"));
  EXPECT_EQ(lines("first").front(), "args ['a','','\xC3\xA9']");
}

TEST_F(BramoProcessTest, GeometryChannelSpeaksPhysicalPixels) {
  const fs::path config = runtime() / "screens.json";
  std::ofstream(config) << R"({"windowFrameMargins": false, "screens": [
    {"name": "a", "x": 0, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
    {"name": "b", "x": 1920, "y": 0, "width": 1280, "height": 720, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 2}]})";
  // The offscreen platform takes its screens from this file, so the setting has to be in place
  // before start().
  platform_ = QStringLiteral("offscreen:configfile=") + QString::fromStdString(config.string());
  start("first", {});
  // Screen b is 1280x720 with ratio 2, so its size is reported as 2560x1440, while its origin
  // stays at the configured 1920,0. Screen a has ratio 1 and keeps its numbers.
  ASSERT_TRUE(waitForLine(
      "first",
      "geometry getPhysicalDisplayWorkAreas [{'height':1080,'primary':true,'width':1920,'x':0,'y':0},"
      "{'height':1440,'primary':false,'width':2560,'x':1920,'y':0}]"))
      << testing::PrintToString(lines("first"));
  // The window lies on screen a, where logical and physical pixels are the same. It is reported as
  // not visible, so the probe asked before the window was shown.
  EXPECT_TRUE(waitForLine("first", "geometry getPhysicalWindowBounds {'height':720,'minimized':false,'visible':false,"
                                   "'width':1280,'x':10,'y':10}"))
      << testing::PrintToString(lines("first"));
}

TEST_F(BramoProcessTest, ExitsWithOneWhenTheApplicationCannotStart) {
  EXPECT_EQ(finish(start("failing", {}, {QStringLiteral("KQ_PROBE_FAIL=1")})), 1);
  // Turns mode 0644 into 0664, which fails the check for files writable by others before dlopen is
  // reached.
  fs::permissions(bramo().parent_path() / "data" / "libapp.so", fs::perms::group_write, fs::perm_options::add);
  EXPECT_EQ(finish(start("unsafe", {})), 1);
  EXPECT_TRUE(lines("unsafe").empty()) << "a group-writable library is never opened";
}

// A signal to quit ends the event loop, so the program leaves by its own way out (its exit code 0)
// rather than by the signal, when the application takes no part in it.
TEST_F(BramoProcessTest, AQuitSignalEndsTheEventLoopWhenTheApplicationTakesNone) {
  struct Case {
    int number;
    const char* name;
  };
  // Each signal gets a new process, and its name also serves as the name of the log, so the three
  // runs don't read each other's "ready".
  for (const Case& c : {Case{SIGTERM, "SIGTERM"}, Case{SIGINT, "SIGINT"}, Case{SIGHUP, "SIGHUP"}}) {
    const char* name = c.name;
    SCOPED_TRACE(name);
    QProcess& p = start(name, {});
    ASSERT_TRUE(waitForLine(name, "ready"));
    // Sent only after "ready", when the application is known to be running.
    ASSERT_EQ(::kill(static_cast<pid_t>(p.processId()), c.number), 0);
    EXPECT_EQ(finish(p), 0);
    EXPECT_TRUE(p.readAllStandardError().contains(QByteArray("[Kindelvar] ") + name + " received; quitting"));
  }
}

// The application that takes the quit decides when the process ends; a second signal while it is
// quitting ends the process at once, by the signal.
TEST_F(BramoProcessTest, AQuitSignalGoesToTheApplicationAndASecondOneEndsAtOnce) {
  QProcess& exiting = start("exiting", {}, {QStringLiteral("KQ_PROBE_QUIT=exit")});
  ASSERT_TRUE(waitForLine("exiting", "ready"));
  ASSERT_EQ(::kill(static_cast<pid_t>(exiting.processId()), SIGHUP), 0);
  EXPECT_TRUE(waitForLine("exiting", "signal quit 'SIGHUP'")) << testing::PrintToString(lines("exiting"));
  EXPECT_EQ(finish(exiting), 0);

  QProcess& holding = start("holding", {}, {QStringLiteral("KQ_PROBE_QUIT=hold")});
  ASSERT_TRUE(waitForLine("holding", "ready"));
  ASSERT_EQ(::kill(static_cast<pid_t>(holding.processId()), SIGTERM), 0);
  ASSERT_TRUE(waitForLine("holding", "signal quit 'SIGTERM'")) << testing::PrintToString(lines("holding"));
  // Here a timeout is the expected result: the process must still be alive a full second after the
  // first signal.
  EXPECT_FALSE(holding.waitForFinished(1000)) << "the runner ended what the application was quitting";
  ASSERT_EQ(::kill(static_cast<pid_t>(holding.processId()), SIGINT), 0);
  ASSERT_TRUE(holding.waitForFinished(2000));
  // QProcess reports death by a signal as CrashExit, which is why this process isn't checked with
  // finish().
  EXPECT_EQ(holding.exitStatus(), QProcess::CrashExit);
  EXPECT_EQ(lines("holding").back(), "signal quit 'SIGTERM'") << "the second signal reached the application";
}

TEST_F(BramoProcessTest, SleepAndWakeFromLogindReachTheApplication) {
  test::PrivateBus bus;
  ASSERT_TRUE(bus.running());
  // Has to come before start(), which copies the address into the child's environment.
  systemBus_ = bus.address();
  start("first", {});
  ASSERT_TRUE(waitForLine("first", "ready"));
  QDBusConnection logind = bus.connect(QStringLiteral("logind"), QStringLiteral("org.freedesktop.login1"));
  // The runner subscribes right after the application starts; repeat until it has.
  ASSERT_TRUE(test::waitUntil(
      [&] {
        // A D-Bus signal is not kept for later subscribers, so each attempt sends a new one. The
        // argument true means that sleep is about to begin; false would mean waking up.
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                         QStringLiteral("org.freedesktop.login1.Manager"),
                                                         QStringLiteral("PrepareForSleep"));
        signal << true;
        logind.send(signal);
        return logHas("first", "power systemWillSleep null");
      },
      20s));
}

}  // namespace
}  // namespace kq
