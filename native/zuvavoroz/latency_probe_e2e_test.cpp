// The latency probe through the C ABI: a throwaway engine per probe against a v2ray vmess server
// and microsocks on loopback, with a loopback target answering 204; dead and stalled proxies tell
// their failure stage; time-outs and cancels leave no engine behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "native/zuvavoroz/testing/core_library.h"
#include "native/zuvavoroz/testing/protocol_cases.h"
#include "native/zuvavoroz/testing/test_peers.h"

namespace zuv::testing {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Engine programs this process started that still run.
int engineChildren() {
  // A child that was killed but not yet waited for still has its entry under /proc, so a count of
  // 0 means the engines were reaped as well as stopped.
  int count = 0;
  DIR* proc = ::opendir("/proc");
  for (dirent* entry; proc && (entry = ::readdir(proc));) {
    // Entries that are not processes, and processes that ended since the listing, give no lines
    // here: the parent stays -1 and they are not counted.
    std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
    std::string line, name;
    long parent = -1;
    while (std::getline(status, line)) {
      // Skips the blank after the colon: "Name:\txray" gives "xray".
      if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("PPid:", 0) == 0) parent = std::stol(line.substr(5));
    }
    if (parent == ::getpid() && name == "xray") ++count;
  }
  if (proc) ::closedir(proc);
  return count;
}

// Only the port varies, so the same outbound can be aimed at microsocks, at a stalled peer or at a
// port where nothing listens.
json socksOutbound(int port) { return json{{"c", "b1"}, {"s", {{"sv", {server(port)}}}}, {"t", "p0"}}; }

class LatencyProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dataDir_ = std::filesystem::temp_directory_path() / ("kq-ping-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dataDir_);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before setup gets the directory.
    std::ofstream(dataDir_ / "ping_targets.dat")
        << json{{"targets", {{{"url", "http://127.0.0.1:" + std::to_string(target_.port()) + "/generate_204"},
                              {"label", "loopback"}}}}}
               .dump();
    ASSERT_EQ(core().setup(dataDir_.c_str()), 0) << core().lastError();
    // The symbols are looked up by name, so the compiler cannot check these signatures: a change
    // to the C ABI has to be repeated here and in the members below.
    pingEx_ = core().sym<char* (*)(const char*, uint32_t)>("dravi_ping_ex");
    start_ = core().sym<int64_t (*)(const char*, uint32_t)>("dravi_ping_ex_async");
    poll_ = core().sym<char* (*)(int64_t)>("dravi_ping_ex_poll");
    cancel_ = core().sym<int32_t (*)(int64_t)>("dravi_ping_ex_cancel");
    forget_ = core().sym<void (*)(int64_t)>("dravi_ping_ex_forget");
  }
  void TearDown() override { std::filesystem::remove_all(dataDir_); }

  json ping(const json& outbound, uint32_t timeoutMs) { return json::parse(core().take(pingEx_(outbound.dump().c_str(), timeoutMs))); }

  // Returns at the first true without calling the condition again, which matters for conditions
  // that store a polled answer. The last call after the deadline gives a condition that came true
  // during the final sleep its chance, and means even a limit of 0 checks once.
  static bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return condition();
  }

  // Built with the fixture, before SetUp runs, because SetUp writes its port into the targets
  // file.
  ProbePeer target_{ProbePeer::Mode::NoContent};
  std::filesystem::path dataDir_;
  char* (*pingEx_)(const char*, uint32_t) = nullptr;
  int64_t (*start_)(const char*, uint32_t) = nullptr;
  char* (*poll_)(int64_t) = nullptr;
  int32_t (*cancel_)(int64_t) = nullptr;
  void (*forget_)(int64_t) = nullptr;
};

TEST_F(LatencyProbe, MeasuresColdThenWarmThroughV2rayVmessAndMicrosocks) {
  for (const char* name : {"vmess_to_v2ray", "socks_microsocks"}) {
    SCOPED_TRACE(name);
    const ProtocolCase c = protocolCase(name);
    const int port = freeLoopbackPort();
    auto upstream = c.upstream(port, TestCertificate{}, json::object());
    ASSERT_TRUE(upstream->ready()) << upstream->output();
    // Both rounds share one target, so the count is taken as a difference: the second round starts
    // at 2 and ends at 4.
    const int before = target_.answered();
    const json result = ping(c.outbound(port), 5000);
    ASSERT_EQ(result["ok"], true) << result.dump();
    EXPECT_GE(result["cold_ms"].get<int64_t>(), 0);
    // Asserted before the comparison below, so that a result without a warm time stops here with
    // the whole document printed.
    ASSERT_TRUE(result["warm_ms"].is_number_integer()) << result.dump();
    EXPECT_EQ(result["returned_ms"], result["warm_ms"]);
    EXPECT_EQ(result["used_cold_fallback"], false);
    EXPECT_EQ(result["used_fallback_target"], false);
    EXPECT_EQ(result["target_label"], "loopback");
    EXPECT_EQ(target_.answered() - before, 2);  // both requests reached the target
  }
  // Checked without waiting: the blocking call must have ended its engine by the time it returns.
  EXPECT_EQ(engineChildren(), 0);
}

TEST_F(LatencyProbe, TellsTheFailureStage) {
  ProbePeer stalled(ProbePeer::Mode::Stalled);
  struct Case {
    const char* name;
    json outbound;
    const char* stage;
    const char* kind;
    bool degraded;
  };
  // The cases fail at successively different points: nothing listens on the first port, the second
  // accepts no progress until the time-out, and the third is expected to fail at the build stage,
  // where its port 1 plays no part.
  const Case cases[] = {
      {"dead proxy port", socksOutbound(freeLoopbackPort()), "dial", "transport_failed", false},
      {"stalled proxy", socksOutbound(stalled.port()), "timeout", "target_unreachable", true},
      {"unknown protocol", json{{"c", "zz"}, {"s", {{"sv", {server(1)}}}}, {"t", "p0"}}, "build", "transport_failed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    const json result = ping(c.outbound, 800);
    // The 800 ms time-out leaves 1200 ms for starting and ending the engine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["failure_stage"], c.stage) << result.dump();
    EXPECT_EQ(result["failure_kind"], c.kind);
    EXPECT_EQ(result["degraded"], c.degraded);
    EXPECT_TRUE(result["error"].is_string());
  }
  EXPECT_EQ(engineChildren(), 0);
}

TEST_F(LatencyProbe, AsyncTaskAnswersOnceDoneAndCancelKillsItsEngine) {
  const int port = freeLoopbackPort();
  auto upstream = startMicrosocks(port);
  ASSERT_TRUE(upstream->ready());
  // The text made by dump() is gone when this statement ends, while the probe goes on running on
  // its own thread.
  const int64_t done = start_(socksOutbound(port).dump().c_str(), 5000);
  ASSERT_GE(done, 0);
  char* text = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (text = poll_(done)) != nullptr; }, 5s));
  EXPECT_EQ(json::parse(core().take(text))["ok"], true);
  // Forgetting a finished task makes its id unknown: poll has nothing to give and cancel answers
  // -1.
  forget_(done);
  EXPECT_EQ(poll_(done), nullptr);
  EXPECT_EQ(cancel_(done), -1);

  ProbePeer stalled(ProbePeer::Mode::Stalled);
  // With 30 seconds allowed, an end within the short waits below can only come from the cancel,
  // not from the time-out.
  const int64_t stalling = start_(socksOutbound(stalled.port()).dump().c_str(), 30000);
  ASSERT_GE(stalling, 0);
  // Waits for the engine to be up, so the cancel meets a running engine and not a probe that is
  // still starting.
  ASSERT_TRUE(waitUntil([] { return engineChildren() == 1; }, 3s));
  EXPECT_EQ(poll_(stalling), nullptr);
  EXPECT_EQ(cancel_(stalling), 0);
  // A cancelled probe still delivers an answer. Each poll overwrites the text, so the pointer of
  // the first task cannot be mistaken for this one.
  EXPECT_TRUE(waitUntil([&] { return (text = poll_(stalling)) != nullptr; }, 1s));
  if (text) {
    EXPECT_EQ(json::parse(core().take(text))["failure_stage"], "cancelled");
  }
  forget_(stalling);
  // The count must be back at 0 before the next probe starts, or the wait for one engine below
  // could be met by this one.
  EXPECT_TRUE(waitUntil([] { return engineChildren() == 0; }, 2s));

  // Forgotten while running: the probe still ends and takes its engine with it.
  const int64_t dropped = start_(socksOutbound(stalled.port()).dump().c_str(), 30000);
  ASSERT_TRUE(waitUntil([] { return engineChildren() == 1; }, 3s));
  forget_(dropped);
  EXPECT_TRUE(waitUntil([] { return engineChildren() == 0; }, 2s));
}

}  // namespace
}  // namespace zuv::testing
