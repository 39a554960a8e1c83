// The stand-in core through its C ABI, opened by path as the client opens it, carrying real
// bytes through engine servers (xray, and Debian's v2ray for the cross-engine case) and microsocks
// upstreams on loopback.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "native/zuvavoroz/testing/core_library.h"
#include "native/zuvavoroz/testing/protocol_cases.h"
#include "native/zuvavoroz/testing/test_peers.h"

namespace zuv::testing {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// 256 KiB for each fetch. A case that fetches once over SOCKS and once over HTTP must therefore
// count at least 524288 bytes down.
constexpr int64_t kTransfer = 256 * 1024;

// The certificate is made once for the suite, while each test gets an HTTP target of its own.
// TearDown ends the core even when a failed ASSERT left the test early, so a session does not run
// on into the next test.
class CoreEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certDir_ = std::filesystem::temp_directory_path() / ("kq-core-cert-" + std::to_string(::getpid()));
    std::filesystem::create_directories(certDir_);
    cert_ = makeTestCertificate(certDir_);
    if (cert_) trustForEngines(*cert_);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(certDir_); }
  void TearDown() override { core().end(); }

  static inline std::filesystem::path certDir_;
  static inline std::optional<TestCertificate> cert_;
  LoopbackHttpTarget target_;
};

// Each case gets an upstream peer on a fresh port and a full session of the core: start, one fetch
// through each listener, the traffic counters, then the stop. SCOPED_TRACE puts the case's name
// into any failure inside the loop.
TEST_F(CoreEndToEnd, CarriesBytesThroughSocksAndHttpListenersForEveryProtocol) {
  ASSERT_TRUE(cert_) << "openssl could not make the test certificate";
  std::vector<ProtocolCase> cases = protocolCases();
  for (ProtocolCase& c : newProtocolCases()) cases.push_back(std::move(c));
  for (const ProtocolCase& c : cases) {
    SCOPED_TRACE(c.name);
    int upstreamPort = freeLoopbackPort();
    auto upstream = c.upstream(upstreamPort, *cert_, json::object());
    // The peer has to be ready before the core starts and the first fetch goes through it; its
    // output is printed if it is not.
    ASSERT_TRUE(upstream->ready()) << upstream->output();
    int socksPort = freeLoopbackPort();
    int httpPort = freeLoopbackPort();
    ASSERT_EQ(core().begin(compactDocument(c.outbound(upstreamPort), socksPort, httpPort).dump().c_str()), 0)
        << core().lastError();
    EXPECT_EQ(core().state(), 1);
    FetchOptions target;
    target.host = c.targetHost;
    EXPECT_EQ(fetchViaSocks5(socksPort, target_.port(), kTransfer, target), kTransfer) << core().take(core().qlog()) << upstream->output();
    EXPECT_EQ(fetchViaHttpProxy(httpPort, target_.port(), kTransfer, target), kTransfer) << core().take(core().qlog()) << upstream->output();
    // Counters are the engine's per-outbound statistics, all of it through "proxy".
    EXPECT_GE(core().qd(), 2 * kTransfer);
    // The case itself says whether its uplink is counted, so the check is skipped for the others.
    if (c.countsUplink) {
      EXPECT_GT(core().qu(), 0);
    }
    // The status document has to agree with the plain counter above, this time under the proxy's
    // own tag.
    json status = core().runtimeStatus();
    EXPECT_GE(status["traffic"]["proxy"]["down"].get<int64_t>(), 2 * kTransfer);
    EXPECT_EQ(core().end(), 0);
    EXPECT_EQ(core().state(), 0);
    // Checked right after end() returns: by then both listeners must be closed, not merely
    // closing.
    EXPECT_FALSE(portAccepts(socksPort));
    EXPECT_FALSE(portAccepts(httpPort));
  }
}

// Each row must fail inside begin() with an error that names the feature and says "not supported",
// and must leave the core stopped with its SOCKS port closed.
TEST_F(CoreEndToEnd, RefusesWhatTheEngineCannotCarryAndLeavesNothingRunning) {
  // One pair of ports serves all rows, because no refused start may leave a listener on them.
  int socksPort = freeLoopbackPort();
  int httpPort = freeLoopbackPort();
  json tlsStream = {{"n", "tcp"}, {"sc", "tls"}, {"ts", {{"sn", "kq.test"}}}};
  json vless = {{"c", "a2"}, {"s", {{"vn", {{{"a", "127.0.0.1"}, {"p", 9}, {"us", {{{"i", kCaseUuid}, {"en", "none"}}}}}}}}}, {"t", "p0"}};
  struct Refusal {
    std::string name;
    json outbound;
    std::string expected;
  };
  // The first two rows copy the vless outbound and change only its stream settings; the others
  // bring an outbound of their own. The expected text is searched for within the error, so the
  // wording around it may vary.
  std::vector<Refusal> refusals = {
      {"h2", [&] { json o = vless; o["ss"] = {{"n", "h2"}, {"ht", {{"pa", "/"}}}}; return o; }(), "HTTP/2 transport"},
      {"skip verification", [&] { json o = vless; o["ss"] = tlsStream; o["ss"]["ts"]["ais"] = true; return o; }(),
       "skipping certificate verification"},
      {"tuic", {{"c", "a7"}, {"s", {{"sv", {server(9)}}}}, {"t", "p0"}}, "tuic"},
      {"anytls", {{"c", "anytls"}, {"s", {{"sv", {server(9)}}}}, {"t", "p0"}}, "anytls"},
      {"tovaque", {{"c", "tovaque"}, {"s", {{"sv", {server(9)}}}}, {"t", "p0"}}, "tovaque"},
      {"brisel", {{"c", "brisel"}, {"s", json::object()}, {"t", "p0"}}, "brisel"},
      {"old shadowsocks cipher", {{"c", "a4"}, {"s", {{"sv", {{{"a", "127.0.0.1"}, {"p", 9}, {"pw", "x"}, {"m", "aes-256-cfb"}}}}}}, {"t", "p0"}},
       "aes-256-cfb"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(core().begin(compactDocument(r.outbound, socksPort, httpPort).dump().c_str()), -1);
    std::string error = core().lastError();
    EXPECT_NE(error.find(r.expected), std::string::npos) << error;
    EXPECT_NE(error.find("not supported"), std::string::npos) << error;
    EXPECT_EQ(core().state(), 0);
    EXPECT_FALSE(portAccepts(socksPort));
  }
  // Text that does not parse fails before there is any outbound to judge, and here the whole
  // message is compared.
  EXPECT_EQ(core().begin("{not json"), -1);
  EXPECT_EQ(core().lastError(), "configuration: not valid JSON");
}

// What the translator passes on but the engine itself refuses: the start fails with the engine's
// reason, with the configuration's keys kept out of it, and nothing is left running.
TEST_F(CoreEndToEnd, AConfigurationTheEngineRefusesFailsTheStartWithItsReasonAndNoKey) {
  int socksPort = freeLoopbackPort();
  // A distinctive string that is no valid key: the engine rejects it, and the searches below can
  // tell whether it leaked into the error or the log.
  const std::string badKey = "kq-not-a-reality-key";
  json outbound = {{"c", "a2"},
                   {"s", {{"vn", {{{"a", "127.0.0.1"}, {"p", 9}, {"us", {{{"i", kCaseUuid}, {"en", "none"}}}}}}}}},
                   {"ss", {{"n", "tcp"}, {"sc", "reality"}, {"rs", {{"sn", "localhost"}, {"fp", "chrome"}, {"pk", badKey}}}}},
                   {"t", "p0"}};
  EXPECT_EQ(core().begin(compactDocument(outbound, socksPort, freeLoopbackPort()).dump().c_str()), -1);
  std::string error = core().lastError();
  EXPECT_NE(error.find("engine exited during start"), std::string::npos) << error;
  // The name of the rejected field stays readable while its value is replaced, so the reason is
  // still of use.
  EXPECT_NE(error.find("invalid \"password\": [redacted]"), std::string::npos) << error;
  EXPECT_EQ(error.find(badKey), std::string::npos) << error;
  EXPECT_EQ(core().take(core().qlog()).find(badKey), std::string::npos);
  EXPECT_EQ(core().state(), 0);
  EXPECT_EQ(core().lifecycle(), 0);
  EXPECT_FALSE(portAccepts(socksPort));
}

// Gives 0 when the status has no engine_pid. Callers must check for that before they signal it,
// since kill() on 0 reaches the caller's whole process group.
int enginePid() { return core().runtimeStatus().value("engine_pid", 0); }

// Reads to the end of the stream, as files under /proc report no useful size. The content keeps
// its NUL separators. A file that cannot be opened gives an empty string.
std::string procFile(int pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Looks at the running engine through /proc, then kills it and expects the core to notice by
// itself. The variable is set before begin() because a child normally inherits its parent's
// environment, and it is removed once the engine has started.
TEST_F(CoreEndToEnd, EngineGetsItsConfigOnStdinWithoutTheDaemonSecretAndItsDeathIsNoticed) {
  ::setenv("TESSORAN_HUBRIN_HMAC_SECRET", "must-not-leak", 1);
  int socksPort = freeLoopbackPort();
  json direct = {{"c", "b3"}, {"t", "p0"}, {"s", {{"ds", "ui"}}}};
  json document = compactDocument(direct, socksPort, freeLoopbackPort());
  document["O"].erase(1);
  ASSERT_EQ(core().begin(document.dump().c_str()), 0) << core().lastError();
  ::unsetenv("TESSORAN_HUBRIN_HMAC_SECRET");
  int pid = enginePid();
  ASSERT_GT(pid, 0);
  std::string environment = procFile(pid, "environ");
  EXPECT_EQ(environment.find("TESSORAN_HUBRIN_HMAC_SECRET"), std::string::npos);
  // Also proves that the environment was really read: on an empty string the check for the missing
  // secret would pass by itself.
  EXPECT_NE(environment.find("XRAY_LOCATION_ASSET="), std::string::npos);
  // The length is given because the literal starts with a NUL, at which the one-argument
  // constructor would stop. The pieces take 4 + 8 + 7 + 8 + 5 bytes, and the closing NUL makes 33.
  const std::string args("\0run\0-config\0stdin:\0-format\0json\0", 33);
  EXPECT_EQ(procFile(pid, "cmdline"), std::string(KQ_CORE_DATA_DIR) + "/xray" + args);
  EXPECT_EQ(fetchViaSocks5(socksPort, target_.port(), 1024), 1024);

  ::kill(pid, SIGKILL);
  // The core notices the death in its own time, so this polls every 10 ms for up to 500 rounds,
  // about 5 seconds, and leaves as soon as the state changes.
  for (int i = 0; i < 500 && core().state() == 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(core().state(), 0);
  EXPECT_EQ(core().lifecycle(), 0);  // stopped, so the next start is accepted
  EXPECT_NE(core().runtimeStatus()["last_exit"].get<std::string>().find("exited unexpectedly"), std::string::npos);
  // A new session starts after the dead one.
  ASSERT_EQ(core().begin(document.dump().c_str()), 0) << core().lastError();
  EXPECT_EQ(core().state(), 1);
}

// A microsocks process holds the port first, so the listener cannot bind. The start must fail and
// the error must name the address and port, which tells the user which listener is in the way.
TEST_F(CoreEndToEnd, ListenerPortInUseFailsTheStartWithTheAddress) {
  int busyPort = freeLoopbackPort();
  auto occupant = startMicrosocks(busyPort);
  ASSERT_TRUE(occupant->ready());
  json direct = {{"c", "b3"}, {"t", "p0"}, {"s", {{"ds", "ui"}}}};
  EXPECT_EQ(core().begin(compactDocument(direct, busyPort, freeLoopbackPort()).dump().c_str()), -1);
  EXPECT_NE(core().lastError().find("127.0.0.1:" + std::to_string(busyPort) + " cannot bind"), std::string::npos);
  EXPECT_EQ(core().state(), 0);
}

// Both listeners are opened on all interfaces and given accounts, with noauth_loopback set. The
// fetches come over loopback and pass no account, so they succeed only if that exemption works.
TEST_F(CoreEndToEnd, LoopbackStaysOpenBesideLanExposureWhoseListenersKeepTheirAccounts) {
  int socksPort = freeLoopbackPort();
  int httpPort = freeLoopbackPort();
  json direct = {{"c", "b3"}, {"t", "p0"}, {"s", {{"ds", "ui"}}}};
  json document = compactDocument(direct, socksPort, httpPort);
  json accounts = {{{"user", "lan"}, {"pass", "lan-pass"}}};
  for (json& inbound : document["I"]) inbound["l"] = "0.0.0.0";
  document["I"][0]["s"] = {{"au", "password"}, {"u", false}, {"accounts", accounts}, {"noauth_loopback", true}};
  document["I"][1]["s"] = {{"accounts", accounts}, {"noauth_loopback", true}};
  ASSERT_EQ(core().begin(document.dump().c_str()), 0) << core().lastError();
  EXPECT_EQ(fetchViaSocks5(socksPort, target_.port(), 2048), 2048);
  EXPECT_EQ(fetchViaHttpProxy(httpPort, target_.port(), 2048), 2048);
}

TEST_F(CoreEndToEnd, TheMixedListenerAnswersSocksAndHttpOnOnePort) {
  int mixedPort = freeLoopbackPort();
  json direct = {{"c", "b3"}, {"t", "p0"}, {"s", {{"ds", "ui"}}}};
  json document = compactDocument(direct, mixedPort, freeLoopbackPort());
  // Only the kind of the first inbound changes; its port then has to serve both fetches below.
  document["I"][0]["c"] = "mixed";
  ASSERT_EQ(core().begin(document.dump().c_str()), 0) << core().lastError();
  EXPECT_EQ(fetchViaSocks5(mixedPort, target_.port(), 4096), 4096);
  EXPECT_EQ(fetchViaHttpProxy(mixedPort, target_.port(), 4096), 4096);
  // The running configuration's outbound family: a freedom outbound under the proxy's tag, and
  // the direct and block outbounds every document has.
  EXPECT_EQ(core().capabilities()["outbound_family"],
            json::parse(R"({"tcp": 0, "udp": 0, "meta": 3, "by_tag": [{"tag": "proxy", "supports_udp": true, "kind": "direct"},
                {"tag": "direct", "supports_udp": true, "kind": "direct"}, {"tag": "block", "supports_udp": false, "kind": "block"}]})"));
}

// No session is started here: the capabilities and the ping must work on a stopped core.
TEST_F(CoreEndToEnd, ReportsTheGeoDataItLoadsAndPingsByConnectTime) {
  json caps = core().capabilities();
  json site = caps["geo"]["site"];
  EXPECT_TRUE(site["loaded"].get<bool>());
  for (const char* category : {"cn", "apple-cn", "google-cn", "tld-cn", "category-games@cn", "category-ads-all"}) {
    EXPECT_NE(std::find(site["available_categories"].begin(), site["available_categories"].end(), category),
              site["available_categories"].end())
        << category;
  }
  // A SHA-256 digest is 32 bytes, so 64 hexadecimal digits.
  EXPECT_EQ(site["sha256"].get<std::string>().size(), 64u);
  json countries = caps["geo"]["ip"]["available_countries"];
  // Compares the whole array, so an additional country or another order fails too.
  EXPECT_EQ(countries, json({"cn", "private"}));
  EXPECT_TRUE(caps["mixed_inbound_supported"].get<bool>());
  EXPECT_TRUE(caps["routing"]["hot_reload_supported"].get<bool>());
  EXPECT_TRUE(caps["routing"]["hot_reload_file_supported"].get<bool>());
  EXPECT_EQ(caps["rule_preserving_outbound_swap"],
            json({{"schema_version", 1}, {"preserves_routing", true}, {"preserves_existing_flows", true}, {"connection_session_id", true}}));
  EXPECT_EQ(caps["lane_split"], json({{"schema_version", 1}, {"installed_proxy_tag", "proxy"}}));

  // The port belongs to the plain HTTP target, which speaks no proxy protocol. The ping succeeds
  // all the same, because an accepted TCP connection is all it measures.
  json outbound = {{"c", "a4"}, {"s", {{"sv", {{{"a", "127.0.0.1"}, {"p", target_.port()}, {"pw", "x"}, {"m", "aes-128-gcm"}}}}}}, {"t", "p0"}};
  EXPECT_GE(core().ping(outbound.dump().c_str(), 2000), 0) << core().lastError();
  // A free port with no listener refuses the connection, and the error must name the address that
  // was tried.
  outbound["s"]["sv"][0]["p"] = freeLoopbackPort();
  EXPECT_EQ(core().ping(outbound.dump().c_str(), 2000), -1);
  EXPECT_NE(core().lastError().find("ping: 127.0.0.1:"), std::string::npos);
  // UDP has no connection whose setup could be timed, so this outbound is turned down with a
  // reason.
  EXPECT_EQ(core().ping(R"({"c":"a5","s":{"v":2,"a":"127.0.0.1","p":9},"t":"p0"})", 2000), -1);
  EXPECT_NE(core().lastError().find("the hysteria outbound runs over UDP"), std::string::npos);
}

// The data folder and the file log are set before begin(), so that the engine's first lines reach
// the file. A folder that does not exist is refused.
TEST_F(CoreEndToEnd, EngineLogGoesToTheDataFolderWithoutTheConfiguration) {
  auto dataDir = certDir_ / "data";
  std::filesystem::create_directories(dataDir);
  EXPECT_EQ(core().setup("/nonexistent/kq"), -1);
  EXPECT_NE(core().lastError().find("does not exist"), std::string::npos);
  ASSERT_EQ(core().setup(dataDir.c_str()), 0);
  ASSERT_EQ(core().setFileLog(1), 0);
  int socksPort = freeLoopbackPort();
  json secretOutbound = {{"c", "a3"}, {"s", {{"sv", {{{"a", "127.0.0.1"}, {"p", freeLoopbackPort()}, {"pw", "kq-very-secret-password"}}}}}},
                         {"ss", {{"n", "tcp"}, {"sc", "tls"}, {"ts", {{"sn", "kq.test"}}}}}, {"t", "p0"}};
  // Nothing listens on the outbound's port, yet the start succeeds: it does not depend on reaching
  // the upstream.
  ASSERT_EQ(core().begin(compactDocument(secretOutbound, socksPort, freeLoopbackPort()).dump().c_str()), 0) << core().lastError();
  EXPECT_EQ(core().end(), 0);
  core().setFileLog(0);
  std::ifstream in(dataDir / "logs" / "zuvavoroz.log");
  std::stringstream text;
  text << in.rdbuf();
  // Shows that the engine's output did reach the file; without it the search for the password
  // would also pass on an empty log.
  EXPECT_NE(text.str().find("Xray 26.3.27"), std::string::npos);
  EXPECT_EQ(text.str().find("kq-very-secret-password"), std::string::npos);
  EXPECT_EQ(core().take(core().qlog()).find("kq-very-secret-password"), std::string::npos);
  // The REALITY carrier for panel requests is not offered at all.
  EXPECT_EQ(dlsym(core().handle, "dravi_api_reality_request_v2"), nullptr);
}

}  // namespace
}  // namespace zuv::testing
