// Lane sets in a running session through the core's C ABI: a reload puts the set into the
// engine's routing (where a host or an address goes changes, the engine keeps running), a reload
// that fails keeps the set in force, and the status says which set runs.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "native/zuvavoroz/testing/core_library.h"
#include "native/zuvavoroz/testing/test_peers.h"

namespace zuv::testing {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Works out the digest in the test itself, so the expected value does not come from the core.
std::string sha256(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : digest) out += {kHex[b >> 4], kHex[b & 15]};
  return out;
}

// Drives the core through looked-up C functions and judges a lane set by its effect: whether a
// fetch through the SOCKS port reaches a loopback target.
class LaneRuleSetsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps the folders of test processes running side by side apart.
    dir_ = std::filesystem::temp_directory_path() / ("kq-lane-sets-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The functions are found by name at run time, so each signature spelled out here has to be
    // kept equal to the C one by hand.
    reloadFile_ = core().sym<int32_t (*)(const char*, const char*, const char*, const char*)>("dravi_reload_rule_set_file");
    reloadInline_ = core().sym<int32_t (*)(const char*, const char*)>("dravi_reload_rule_set_inline");
    status_ = core().sym<char* (*)(const char*)>("dravi_rule_set_status");
  }
  void TearDown() override {
    // The core ends before the folder with its set files goes away.
    core().end();
    std::filesystem::remove_all(dir_);
  }

  // Hosts and addresses of the lane sets go direct, everything else is blocked.
  void start() {
    json document = compactDocument(json{{"c", "b4"}, {"t", "p0"}}, socksPort_, freeLoopbackPort());
    // A connection that neither ext:lane-dl nor ext:lane-ip matches is left to the third entry, so
    // a fetch succeeds only when a lane set holds its target.
    document["R"] = {{"ds", "as"},
                     {"rl",
                      {{{"tp", "f"}, {"do", {"ext:lane-dl"}}, {"n", "tcp"}, {"ot", "d0"}},
                       {{"tp", "f"}, {"ip", {"ext:lane-ip"}}, {"ot", "d0"}},
                       {{"tp", "f"}, {"network", "tcp,udp"}, {"ot", "x0"}}}}};
    // Only lane-dl is listed; lane-ip starts empty without being named.
    document["rule_sets"] = {{{"name", "lane-dl"}, {"source", {{"inline", {{"rules", json::array()}}}}}, {"fallback", json::array()}}};
    ASSERT_EQ(core().begin(document.dump().c_str()), 0) << core().lastError();
    pid_ = core().runtimeStatus().value("engine_pid", 0);
  }
  // Only the full 4096 bytes count as reached; a refused or shortened transfer gives false.
  bool fetches(const std::string& host) {
    FetchOptions options;
    options.host = host;
    return fetchViaSocks5(socksPort_, target_.port(), 4096, options) == 4096;
  }
  std::string file(const std::string& name, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes are written before
    // the path is handed out.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return (dir_ / name).string();
  }
  // Asks every 5 ms until the worker is done. After 20 s it returns the last status seen, so the
  // caller's check fails on "pending" or "building" instead of hanging.
  json settled(const char* name) {
    json status;
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(5ms)) {
      status = json::parse(core().take(status_(name)));
      if (status["state"] != "pending" && status["state"] != "building") break;
    }
    return status;
  }

  std::filesystem::path dir_;
  LoopbackHttpTarget target_;
  int socksPort_ = freeLoopbackPort();
  int pid_ = 0;
  int32_t (*reloadFile_)(const char*, const char*, const char*, const char*) = nullptr;
  int32_t (*reloadInline_)(const char*, const char*) = nullptr;
  char* (*status_)(const char*) = nullptr;
};

// The steps build on each other: empty set, file reload, refused reload, then the IP set filled
// and emptied, all in one session.
TEST_F(LaneRuleSetsEndToEnd, AReloadedSetRoutesItsHostsAndAFailedOneKeepsTheSetInForce) {
  const json capabilities = core().capabilities();
  EXPECT_EQ(capabilities["lane_rule_set"]["formats"], json::array({"lrb1", "lip1"}));
  EXPECT_EQ(capabilities["lane_rule_set"]["ip_rule_sets"]["max_ranges"], 5120);
  EXPECT_TRUE(capabilities["core_version"].is_string());
  start();
  // The baseline: with lane-dl empty the host is blocked, so the later success must come from the
  // reload.
  EXPECT_FALSE(fetches("localhost"));
  EXPECT_EQ(settled("lane-dl")["state"], "ready");

  // The port column is left empty because the target's port is known only at run time.
  const std::string rules = "lrb1\nexact\tlocalhost\t\n";
  const std::string path = file("rules.lrb", rules);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(reloadFile_("lane-dl", path.c_str(), sha256(rules).c_str(), R"({"engine_bytes":65536})"), 0) << core().lastError();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5ms) << "a reload only queues its work";
  json status = settled("lane-dl");
  ASSERT_EQ(status["state"], "ready") << status.dump();
  EXPECT_EQ(status["source"], "file");
  EXPECT_EQ(status["current_sha"], sha256(rules));
  EXPECT_TRUE(fetches("localhost"));
  // The same target by address stays blocked, as the lane-dl rule matches the name "localhost"
  // only.
  EXPECT_FALSE(fetches("127.0.0.1")) << "no address is in the lane IP set yet";

  // Bytes that are not what the digest names: refused, and the set in force still routes.
  const std::string other = "lrb1\nexact\tother.example\t\n";
  // Null options are accepted like empty ones. The digest given is that of the first file, so the
  // bytes of the second cannot match it.
  ASSERT_EQ(reloadFile_("lane-dl", file("other.lrb", other).c_str(), sha256(rules).c_str(), nullptr), 0);
  status = settled("lane-dl");
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(status["last_error"], "sha");
  // Target and current digest are equal in this case; last_error is what shows the refusal.
  EXPECT_EQ(status["current_sha"], sha256(rules));
  EXPECT_TRUE(fetches("localhost"));

  // The lane IP set: loopback from its file, then withdrawn with the empty inline set.
  std::string lip = std::string("LIP1\0\0\0\1\0\0\0\1\0\0\0\0", 16) + std::string("\x7f\0\0\1\x7f\0\0\1", 8);
  ASSERT_EQ(reloadFile_("lane-ip", file("ips.lip", lip).c_str(), sha256(lip).c_str(), "{}"), 0) << core().lastError();
  ASSERT_EQ(settled("lane-ip")["state"], "ready");
  EXPECT_TRUE(fetches("127.0.0.1"));
  ASSERT_EQ(reloadInline_("lane-ip", "[]"), 0);
  status = settled("lane-ip");
  EXPECT_EQ(status["state"], "ready");
  EXPECT_EQ(status["source"], "inline");
  EXPECT_FALSE(fetches("127.0.0.1"));
  // Emptying lane-ip has not touched lane-dl.
  EXPECT_TRUE(fetches("localhost"));
  // An unchanged process id shows that the routing was changed without a restart.
  EXPECT_EQ(core().runtimeStatus().value("engine_pid", 0), pid_) << "the engine kept running";

  core().end();
  // Arguments that were accepted before now give -2, so the missing session is the cause.
  EXPECT_EQ(reloadInline_("lane-ip", "[]"), -2) << "no session runs";
}

}  // namespace
}  // namespace zuv::testing
