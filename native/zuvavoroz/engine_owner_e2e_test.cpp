// The engine serves only the user and the process that started it: its API is a Unix socket in a
// private folder that no other user can open, it listens on no TCP port beyond the session's
// listeners, and it ends with its host however the host ends.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "native/zuvavoroz/testing/core_library.h"
#include "native/zuvavoroz/testing/test_peers.h"
#include "tools/test_support/child_run.h"
#include "tools/test_support/process_tree.h"

namespace zuv::testing {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const json kDirect = {{"c", "b3"}, {"t", "p0"}, {"s", {{"ds", "ui"}}}};

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a connect() to the Unix socket at `path` gives when `user` makes it: "0", or the error's
// name ("EACCES"). Debian's python3 makes the call, so that nothing of this process's runs as
// the other user.
std::string connectAs(const std::string& user, const std::string& path, const fs::path& dir) {
  const char* script =
      "import errno, socket, sys\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "try:\n"
      "    s.connect(sys.argv[1])\n"
      "    print('0')\n"
      "except OSError as e:\n"
      "    print(errno.errorcode.get(e.errno, str(e.errno)))\n";
  kq::test::ChildRun run =
      kq::test::runChild({"/usr/sbin/runuser", "-u", user, "--", "/usr/bin/python3", "-c", script, path}, dir / "probe.out");
  EXPECT_TRUE(run.succeeded()) << run.out;
  return run.out.substr(0, run.out.find('\n'));
}

bool bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// A socket file as a killed engine leaves it: bound, never unlinked, nobody listening.
void leaveStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ::close(fd);
  std::ofstream(path + ".lock") << "";
}

class EngineOwnerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kq-engine-owner-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    core().end();
    fs::remove_all(dir_);
  }

  pid_t start() {
    EXPECT_EQ(core().begin(compactDocument(kDirect, socksPort_, httpPort_).dump().c_str()), 0) << core().lastError();
    return core().runtimeStatus().value("engine_pid", 0);
  }
  // The engine's API answers: the counters move with a transfer, and an outbound swap goes through.
  void expectApiAnswers() {
    const int64_t before = core().qd();
    EXPECT_EQ(fetchViaSocks5(socksPort_, target_.port(), 4096), 4096);
    EXPECT_GE(core().qd(), before + 4096);
    EXPECT_EQ(core().swapOutbound(kDirect.dump().c_str()), 0) << core().lastError();
  }

  fs::path dir_;
  int socksPort_ = freeLoopbackPort();
  int httpPort_ = freeLoopbackPort();
  LoopbackHttpTarget target_;
};

TEST_F(EngineOwnerEndToEnd, TheEngineListensOnNoTcpPortButTheSessionsListenersAndServesItsApiOnAPrivateSocket) {
  const pid_t engine = start();
  ASSERT_GT(engine, 0);
  EXPECT_EQ(kq::test::listeningTcpPortsOf(engine), (std::set<int>{socksPort_, httpPort_}));
  // What tells an engine of this installation from any other program.
  EXPECT_EQ(core().capabilities()["engine"]["path"], fs::read_symlink("/proc/" + std::to_string(engine) + "/exe").string());
  const std::vector<std::string> sockets = kq::test::listeningUnixPathsOf(engine);
  ASSERT_EQ(sockets.size(), 1u);
  const std::string api = sockets[0];
  ASSERT_FALSE(api.empty());
  EXPECT_EQ(api[0], '/');  // a file in a folder, never the abstract namespace any user may reach
  struct stat folder {};
  struct stat socket {};
  ASSERT_EQ(::lstat(fs::path(api).parent_path().c_str(), &folder), 0);
  ASSERT_EQ(::lstat(api.c_str(), &socket), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(folder.st_uid, ::geteuid());
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));
  EXPECT_EQ(socket.st_mode & 0777, 0600u);
  json status = core().runtimeStatus();
  EXPECT_EQ(status["listeners"].size(), 2u) << status;
  expectApiAnswers();

  EXPECT_EQ(core().end(), 0);
  EXPECT_FALSE(fs::exists(api));
  EXPECT_FALSE(fs::exists(api + ".lock"));
}

TEST_F(EngineOwnerEndToEnd, ASecondUserCannotOpenTheEngineApi) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a probe as a second user (runuser -u nobody) needs root";
  const pid_t engine = start();
  ASSERT_GT(engine, 0);
  const std::vector<std::string> sockets = kq::test::listeningUnixPathsOf(engine);
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_EQ(connectAs("root", sockets[0], dir_), "0");  // the probe itself reaches the socket
  EXPECT_EQ(connectAs("nobody", sockets[0], dir_), "EACCES");
  expectApiAnswers();
}

// A killed session of a host that had this process's pid leaves its socket and lock file behind.
TEST_F(EngineOwnerEndToEnd, ASocketLeftByAKilledSessionDoesNotStopTheNextOne) {
  const pid_t engine = start();
  ASSERT_GT(engine, 0);
  const std::vector<std::string> sockets = kq::test::listeningUnixPathsOf(engine);
  ASSERT_EQ(sockets.size(), 1u);
  ASSERT_EQ(core().end(), 0);
  leaveStaleSocket(sockets[0]);

  ASSERT_GT(start(), 0);
  EXPECT_EQ(kq::test::listeningUnixPathsOf(core().runtimeStatus().value("engine_pid", 0)), sockets);
  expectApiAnswers();
}

// The client starts sessions from worker threads, which end when idle.
TEST_F(EngineOwnerEndToEnd, AnEngineStartedFromAThreadThatEndsKeepsRunning) {
  pid_t engine = 0;
  std::thread([&] { engine = start(); }).join();
  ASSERT_GT(engine, 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(kq::test::procStat(engine).has_value());
  EXPECT_EQ(core().state(), 1);
  expectApiAnswers();
}

TEST_F(EngineOwnerEndToEnd, AKilledHostTakesItsEngineAlongAndFreesItsPorts) {
  const fs::path output = dir_ / "host.out";
  const pid_t host = kq::test::startChild({KQ_CORE_HOST_CHILD, std::to_string(socksPort_), std::to_string(httpPort_)}, output);
  ASSERT_GT(host, 0);
  pid_t engine = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 15s; engine == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::istringstream words(readFile(output));
    std::string word;
    if (words >> word && word == "engine") words >> engine;
    std::this_thread::sleep_for(10ms);
  }
  if (engine == 0) {
    ::kill(host, SIGKILL);
    FAIL() << "the host did not start its session: " << kq::test::finishChild(host, output).out;
  }
  ASSERT_TRUE(kq::test::procStat(engine).has_value());
  ASSERT_EQ(fetchViaSocks5(socksPort_, target_.port(), 4096), 4096);
  const std::vector<std::string> sockets = kq::test::listeningUnixPathsOf(engine);

  ::kill(host, SIGKILL);  // the host alone: the engine must go by itself
  EXPECT_TRUE(kq::test::finishChild(host, output).killed());
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (kq::test::procStat(engine) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  if (kq::test::procStat(engine)) {
    ::kill(engine, SIGKILL);  // the verdict is given; nothing is left behind for the next test
    FAIL() << "the engine outlived its host";
  }
  EXPECT_FALSE(portAccepts(socksPort_));
  EXPECT_FALSE(portAccepts(httpPort_));
  EXPECT_TRUE(bindable(socksPort_));
  EXPECT_TRUE(bindable(httpPort_));

  // What the killed session left behind is swept by the next one of the same user.
  ASSERT_EQ(sockets.size(), 1u);
  ASSERT_GT(start(), 0);
  EXPECT_FALSE(fs::exists(sockets[0]));
  EXPECT_FALSE(fs::exists(sockets[0] + ".lock"));
}

}  // namespace
}  // namespace zuv::testing
