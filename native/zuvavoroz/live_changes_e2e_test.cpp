// Changes to a running session through the core's C ABI: outbound swaps that move traffic from one
// engine server to another (each server's access log says which one carried it) while the engine
// keeps running, and routing reloads that change where a domain goes while a transfer runs.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "native/zuvavoroz/engine_api.h"
#include "native/zuvavoroz/testing/core_library.h"
#include "native/zuvavoroz/testing/test_peers.h"
#include "tools/test_support/loopback_server.h"
#include "tools/test_support/process_tree.h"

namespace zuv::testing {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Both ends take this cipher: the server in its inbound settings and the client in outbound().
constexpr const char* kMethod = "aes-128-gcm";
// Only the REALITY outbound of the refusal test carries this id, so finding it in an error or in
// the log means outbound contents leaked there.
constexpr const char* kUuid = "4c1a5c0e-77f4-4b57-93a3-2f4a1e0c9d11";

// A shadowsocks engine server that logs every connection it accepts.
struct LoggedServer {
  // Members are filled in declaration order before the body starts the process, which needs the
  // port and the log path. The log is named after the server, so two servers sharing a directory
  // need different names. Nothing here waits for the server; the fixture asserts ready().
  LoggedServer(const std::filesystem::path& dir, const std::string& name, const std::string& password)
      : port(freeLoopbackPort()), password(password), accessLog(dir / (name + "-access.log")) {
    process = startEngineServer({{"protocol", "shadowsocks"}, {"settings", {{"method", kMethod}, {"password", password}}}}, port,
                                {{"log", {{"loglevel", "warning"}, {"access", accessLog.string()}}}});
  }
  // The client's half of the same settings, so an outbound always fits the server it came from.
  // Lanes to one server differ only in their tag.
  json outbound(const std::string& tag = "p0") const {
    json entry = server(port);
    entry["pw"] = password;
    entry["m"] = kMethod;
    return {{"c", "a4"}, {"s", {{"sv", {entry}}}}, {"t", tag}};
  }
  // Connections the server accepted so far; the engine writes its access log a moment later.
  int accepted(int atLeast = 0) const {
    int count = 0;
    // Polls for about two seconds at most. With atLeast 0 the first pass already returns, which
    // makes it a plain snapshot. The result is the real count, which may be above or below
    // atLeast, so tests still compare it.
    for (auto deadline = std::chrono::steady_clock::now() + 2s;;) {
      // Each pass reopens the file and counts from zero. A log that does not exist yet gives no
      // lines and counts as 0.
      std::ifstream in(accessLog);
      count = 0;
      for (std::string line; std::getline(in, line);) count += line.find(" accepted ") != std::string::npos;
      if (count >= atLeast || std::chrono::steady_clock::now() > deadline) return count;
      std::this_thread::sleep_for(20ms);
    }
  }

  int port;
  std::string password;
  std::filesystem::path accessLog;
  std::unique_ptr<PeerProcess> process;
};

// An open connection through the core to an echo server: a transfer that runs across a change.
class HeldTunnel {
 public:
  // Owns the descriptor. A negative one stands for a tunnel that did not open: echoes() then
  // returns false and the destructor closes nothing.
  HeldTunnel(int socksPort, int echoPort) : fd_(openSocks5Tunnel(socksPort, echoPort)) {}
  ~HeldTunnel() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool echoes(const std::string& text) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // could end the whole test process. A partial send counts as failure too.
    if (fd_ < 0 || ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return false;
    std::string back;
    char buffer[256];
    // TCP may deliver the echo in pieces, so they are gathered until the full length is there. A
    // closed connection (0) or an error (-1) ends the wait as a failure.
    while (back.size() < text.size()) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      back.append(buffer, static_cast<size_t>(n));
    }
    return back == text;
  }

 private:
  int fd_;
};

// Each test gets two servers with separate logs, an HTTP target and an echo server. Comparing the
// two logs shows which server carried a connection.
class LiveChangesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's logs. TearDown
    // removes the directory, so the next test counts from empty logs.
    dir_ = std::filesystem::temp_directory_path() / ("kq-live-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    first_ = std::make_unique<LoggedServer>(dir_, "first", "first-server-password");
    second_ = std::make_unique<LoggedServer>(dir_, "second", "second-server-password");
    // A fatal failure here makes gtest skip the test body, but TearDown still runs.
    ASSERT_TRUE(first_->process->ready()) << first_->process->output();
    ASSERT_TRUE(second_->process->ready()) << second_->process->output();
  }
  void TearDown() override {
    // Ends the session here even when an ASSERT cut the test short, so the next test can begin its
    // own. The servers are fixture members and are destroyed only after this.
    core().end();
    std::filesystem::remove_all(dir_);
  }

  void start(json document) {
    ASSERT_EQ(core().begin(document.dump().c_str()), 0) << core().lastError();
    // Kept as the baseline for expectSameEngine().
    pid_ = core().runtimeStatus().value("engine_pid", 0);
  }
  // True only when the full 4096 bytes arrive. Each successful fetch through a server adds one
  // line to its access log, which the expected counts below rely on. Passing "localhost" gives the
  // routing rules a domain to match.
  bool fetches(const std::string& host = "127.0.0.1") {
    FetchOptions options;
    options.host = host;
    return fetchViaSocks5(socksPort_, target_.port(), 4096, options) == 4096;
  }
  // An unchanged process id shows that the change was applied without restarting the engine.
  void expectSameEngine() { EXPECT_EQ(core().runtimeStatus().value("engine_pid", 0), pid_); }

  std::filesystem::path dir_;
  std::unique_ptr<LoggedServer> first_;
  std::unique_ptr<LoggedServer> second_;
  LoopbackHttpTarget target_;
  kq::test::LoopbackServer echo_{[](kq::test::LoopbackConnection& c) {
    for (std::string data = c.read(); !data.empty(); data = c.read()) c.write(data);
  }};
  int socksPort_ = freeLoopbackPort();
  int pid_ = 0;
};

TEST_F(LiveChangesEndToEnd, SwapMovesNewTrafficToAnotherServerWhileOpenFlowsStayOnTheOldOne) {
  start(compactDocument(first_->outbound(), socksPort_, freeLoopbackPort()));
  ASSERT_TRUE(fetches());
  // Waiting for the log line settles the count before the swap, so a late line cannot be mistaken
  // for traffic after it.
  EXPECT_EQ(first_->accepted(1), 1);
  HeldTunnel open(socksPort_, echo_.port());
  ASSERT_TRUE(open.echoes("before the swap"));

  json swapped = second_->outbound();
  // The new session id travels inside the outbound's own document, unlike the batch request, where
  // it stands beside the list.
  swapped["connection_session_id"] = "session-after-swap";
  ASSERT_EQ(core().swapOutbound(swapped.dump().c_str()), 0) << core().lastError();
  EXPECT_TRUE(fetches());
  EXPECT_EQ(second_->accepted(1), 1);
  EXPECT_EQ(first_->accepted(), 2);  // the fetch and the tunnel, nothing since
  EXPECT_TRUE(open.echoes("after the swap"));
  expectSameEngine();
  json status = core().runtimeStatus();
  EXPECT_EQ(status["connection_session_id"], "session-after-swap");
  // The counters go on from where they were.
  EXPECT_GE(core().qd(), 2 * 4096);
}

// After each refusal a fetch must still reach the first server. The REALITY and tuic outbounds
// point at the second one, so a swap that took effect would leave the first server's count short.
TEST_F(LiveChangesEndToEnd, ARefusedSwapKeepsTheRunningOutboundAndSaysWhyWithoutItsSecrets) {
  start(compactDocument(first_->outbound(), socksPort_, freeLoopbackPort()));
  json badReality = {{"c", "a2"},
                     {"s", {{"vn", {{{"a", "127.0.0.1"}, {"p", second_->port}, {"us", {{{"i", kUuid}, {"en", "none"}}}}}}}}},
                     {"ss", {{"n", "tcp"}, {"sc", "reality"}, {"rs", {{"sn", "localhost"}, {"fp", "chrome"}, {"pk", "not-a-key"}, {"si", "a1"}}}}},
                     {"t", "p0"}};
  json tuic = {{"c", "a7"}, {"s", {{"a", "127.0.0.1"}, {"p", second_->port}}}, {"t", "p0"}};
  struct Refusal {
    std::string name;
    std::string outbound;
    std::string reason;
  } refusals[] = {
      {"engine refuses the key", badReality.dump(), "REALITY"},
      {"protocol the core cannot carry", tuic.dump(), "tuic protocol is not supported"},
      {"not an object", "[1]", "not a JSON object"},
      {"no tag", R"({"c":"b3","s":{}})", "no tag"},
  };
  // No fetch comes before the loop, and each round makes one, so the count runs 1, 2, 3, 4.
  int expected = 0;
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    EXPECT_EQ(core().swapOutbound(refusal.outbound.c_str()), -1);
    std::string error = core().lastError();
    EXPECT_NE(error.find(refusal.reason), std::string::npos) << error;
    EXPECT_EQ(error.find(kUuid), std::string::npos) << error;
    EXPECT_TRUE(fetches());
    EXPECT_EQ(first_->accepted(++expected), expected);
  }
  EXPECT_EQ(core().take(core().qlog()).find(kUuid), std::string::npos);
  expectSameEngine();
}

TEST_F(LiveChangesEndToEnd, BatchSwapChecksTheWholeRequestThenInstallsEveryOutbound) {
  auto request = [](json outbounds) {
    return json{{"schema_version", 1}, {"outbounds", std::move(outbounds)}, {"terminate_displaced", true}};
  };
  // The lanes cross over on purpose: "p0" moves to the second server while "p2" leads back to the
  // first, so the logs tell which lane is active.
  json valid = request({second_->outbound("p0"), first_->outbound("p2")});
  valid["connection_session_id"] = "lane-session";
  // The request is well formed, so only the missing session can make it fail. The same text is
  // accepted further down.
  EXPECT_EQ(core().swapOutbounds(valid.dump().c_str()), -1);
  // rfind with position 0 matches only at the start, so this checks the error's prefix.
  EXPECT_EQ(core().lastError().rfind("swap_outbounds:not_running", 0), 0u);

  start(compactDocument(first_->outbound(), socksPort_, freeLoopbackPort()));
  json withSessionInside = first_->outbound("p2");
  withSessionInside["connection_session_id"] = "inner";
  json untagged = first_->outbound();
  untagged.erase("t");
  json blank = first_->outbound(" ");
  json unversioned = valid;
  unversioned["schema_version"] = 2;
  json noTerminateFlag = valid;
  noTerminateFlag.erase("terminate_displaced");
  // Each entry breaks one rule of the request. The "p0 and proxy" case gives two different servers
  // under those two tags, and the core refuses the pair.
  std::vector<std::pair<std::string, std::string>> invalid = {
      {"not JSON", "{"},
      {"wrong schema", unversioned.dump()},
      {"no outbounds", request(json::array()).dump()},
      {"five outbounds", request({first_->outbound("a"), first_->outbound("b"), first_->outbound("c"), first_->outbound("d"),
                                  first_->outbound("e")}).dump()},
      {"untagged", request({untagged}).dump()},
      {"blank tag", request({blank}).dump()},
      {"session id inside", request({withSessionInside}).dump()},
      {"p0 and proxy", request({first_->outbound("p0"), second_->outbound("proxy")}).dump()},
      {"no terminate flag", noTerminateFlag.dump()},
  };
  for (const auto& [name, text] : invalid) {
    SCOPED_TRACE(name);
    EXPECT_EQ(core().swapOutbounds(text.c_str()), -1);
    EXPECT_EQ(core().lastError().rfind("swap_outbounds:invalid_request", 0), 0u);
  }
  ASSERT_TRUE(fetches());
  // The one fetch lands on the first server: none of the refused requests installed its outbounds.
  EXPECT_EQ(first_->accepted(1), 1);

  // Success returns the number of outbounds installed, here 2, whereas swapOutbound returns 0.
  ASSERT_EQ(core().swapOutbounds(valid.dump().c_str()), 2) << core().lastError();
  EXPECT_TRUE(fetches());
  EXPECT_EQ(second_->accepted(1), 1);
  json status = core().runtimeStatus();
  EXPECT_EQ(status["connection_session_id"], "lane-session");
  EXPECT_NE(std::find(status["outbounds"].begin(), status["outbounds"].end(), "p2"), status["outbounds"].end()) << status;

  // The second lane's outbound becomes the proxy: traffic goes back to the first server.
  ASSERT_EQ(core().setActiveOutbound("p2"), 0) << core().lastError();
  EXPECT_TRUE(fetches());
  // The first server goes from 1 to 2 while the second stays at 1, so the active lane really
  // changed.
  EXPECT_EQ(first_->accepted(2), 2);
  EXPECT_EQ(second_->accepted(), 1);
  expectSameEngine();
}

TEST_F(LiveChangesEndToEnd, SettingAnUnknownOutboundActiveFailsWithNotFound) {
  const char* sentinel = "__unloaded_tag__";
  EXPECT_NE(core().setActiveOutbound(sentinel), 0);  // before any session
  EXPECT_NE(core().lastError().find("not found"), std::string::npos);
  start(compactDocument(first_->outbound(), socksPort_, freeLoopbackPort()));
  EXPECT_NE(core().setActiveOutbound(sentinel), 0);
  EXPECT_NE(core().lastError().find("not found"), std::string::npos);
  // A null tag must come back as an error too, and the fetch after it shows the session still
  // carries traffic.
  EXPECT_NE(core().setActiveOutbound(nullptr), 0);
  EXPECT_TRUE(fetches());
}

TEST_F(LiveChangesEndToEnd, RoutingReloadChangesWhereADomainGoesWithoutDroppingARunningTransfer) {
  // The localhost rule stands before the catch-all, which would match localhost as well. Only the
  // first rule's target varies between the tables.
  auto routing = [](const char* localhostTo) {
    return json{{"ds", "as"},
                {"rl", {{{"tp", "f"}, {"do", {"full:localhost"}}, {"ot", localhostTo}}, {{"tp", "f"}, {"network", "tcp,udp"}, {"ot", "p0"}}}}};
  };
  json document = compactDocument(first_->outbound(), socksPort_, freeLoopbackPort());
  document["R"] = routing("x0");
  start(document);
  EXPECT_FALSE(fetches("localhost"));
  HeldTunnel open(socksPort_, echo_.port());
  ASSERT_TRUE(open.echoes("before the reload"));

  ASSERT_EQ(core().reloadRouting(json{{"R", routing("d0")}}.dump().c_str()), 0) << core().lastError();
  EXPECT_TRUE(fetches("localhost"));
  EXPECT_EQ(first_->accepted(1), 1);  // only the tunnel: localhost went direct
  EXPECT_TRUE(open.echoes("after the reload"));

  auto file = dir_ / "routing.json";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // core opens the file.
  std::ofstream(file) << json{{"R", routing("p0")}}.dump();
  ASSERT_EQ(core().reloadRoutingFile(file.c_str()), 0) << core().lastError();
  EXPECT_TRUE(fetches("localhost"));
  // The tunnel is the first connection and this localhost fetch, now sent through "p0", the
  // second.
  EXPECT_EQ(first_->accepted(2), 2);

  // This table also sends localhost to "x0", where the fetch failed at the start. Had it been
  // applied despite the refusal, the fetch in the loop would fail.
  json otherStrategy = routing("x0");
  otherStrategy["ds"] = "in";
  json unknownOutbound = routing("p9");
  std::vector<std::pair<std::string, std::string>> refused = {
      {"domain strategy change", json{{"R", otherStrategy}}.dump()},
      {"unknown outbound", json{{"R", unknownOutbound}}.dump()},
      {"no routing section", R"({"rl":[]})"},
      {"not JSON", "{"},
  };
  for (const auto& [name, text] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(core().reloadRouting(text.c_str()), -1);
    EXPECT_FALSE(core().lastError().empty());
    EXPECT_TRUE(fetches("localhost"));  // the table that was accepted last still holds
  }
  EXPECT_EQ(core().reloadRoutingFile((dir_ / "missing.json").c_str()), -1);
  EXPECT_NE(core().lastError().find("cannot open"), std::string::npos);
  EXPECT_TRUE(open.echoes("after the refusals"));
  // The engine's API is reached through a rule of its own, which every reload keeps in front: a
  // connection made now (the client's channel makes one whenever its own drops) still reaches it.
  const std::vector<std::string> sockets = kq::test::listeningUnixPathsOf(pid_);
  // With exactly one listening Unix socket in the engine process, sockets[0] has to be its API.
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_TRUE(EngineApi(sockets[0]).query(2s).has_value());
  // Read again after a fetch, the counter must have grown by at least that body's 4096 bytes, so
  // the core still gets fresh figures after the reloads.
  const int64_t before = core().qd();
  EXPECT_TRUE(fetches());
  EXPECT_GE(core().qd(), before + 4096);
  EXPECT_EQ(core().swapOutbound(second_->outbound().dump().c_str()), 0) << core().lastError();
  EXPECT_TRUE(fetches());
  EXPECT_EQ(second_->accepted(1), 1);
  expectSameEngine();
}

}  // namespace
}  // namespace zuv::testing
