// Two-hop chains and strict UDP through the built core and real engine servers on loopback: the
// airport node (the chain's entry) carries the connection to the personal exit, and only the exit
// knows the target's name, so an answer proves the whole road.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "native/zuvavoroz/testing/core_library.h"
#include "native/zuvavoroz/testing/protocol_cases.h"
#include "native/zuvavoroz/testing/test_peers.h"

namespace zuv::testing {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr int64_t kChainTransfer = 64 * 1024;
constexpr const char* kExitOnlyHost = "target.kq.test";  // only the exit's host table knows it

// The exit's sections: its host table puts every "kq.test" host on loopback, and its direct
// outbound resolves through that table.
json exitSections() {
  return {{"dns", {{"hosts", {{"domain:kq.test", "127.0.0.1"}}}}},
          {"outbounds", {{{"protocol", "freedom"}, {"settings", {{"domainStrategy", "UseIP"}}}}}}};
}

// The compact document of a chain: the exit as "p0" dialling through the entry.
json chainDocument(json exit, json entry, int socksPort, int httpPort) {
  exit["proxySettings"] = {{"tag", "chain-entry"}};
  entry["t"] = "chain-entry";
  json document = compactDocument(exit, socksPort, httpPort);
  document["O"].insert(document["O"].begin() + 1, entry);
  return document;
}

int occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class OutboundChainEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certDir_ = std::filesystem::temp_directory_path() / ("kq-chain-cert-" + std::to_string(::getpid()));
    std::filesystem::create_directories(certDir_);
    cert_ = makeTestCertificate(certDir_);
    if (cert_) trustForEngines(*cert_);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(certDir_); }
  void SetUp() override { ASSERT_TRUE(cert_) << "openssl could not make the test certificate"; }
  void TearDown() override {
    core().end();
    core().sym<int32_t (*)(int32_t)>("dravi_set_udp_fail_loud")(0);
  }

  static inline std::filesystem::path certDir_;
  static inline std::optional<TestCertificate> cert_;
  LoopbackHttpTarget target_;
  UdpEchoPeer echo_;
};

TEST_F(OutboundChainEndToEnd, TheCoreOffersFailClosedTcpChainingAndStrictUdp) {
  json caps = core().capabilities();
  EXPECT_EQ(caps["outbound_chain"], json({{"schema_version", "1.0"},
                                          {"supported", true},
                                          {"config_field", "proxySettings.tag"},
                                          {"max_hops", 2},
                                          {"tcp", true},
                                          {"udp", false},
                                          {"fail_closed", true},
                                          {"udp_exit_protocols", {"trojan", "vless", "vmess"}}}));
  EXPECT_TRUE(caps["features"]["udp_fail_loud"].get<bool>());
  auto set = core().sym<int32_t (*)(int32_t)>("dravi_set_udp_fail_loud");
  auto get = core().sym<int32_t (*)()>("dravi_get_udp_fail_loud");
  EXPECT_EQ(get(), 0);
  EXPECT_EQ(set(1), 0);
  EXPECT_EQ(get(), 1);
  EXPECT_EQ(set(0), 0);
  EXPECT_EQ(get(), 0);
}

// Each pair: TCP through both listeners and UDP through the SOCKS relay reach a target only the
// exit can name, the entry sees only the exit's address, and without the entry nothing passes:
// the exit is never dialled directly.
TEST_F(OutboundChainEndToEnd, TrafficTravelsAirportNodeThenPersonalExitAndStopsWhenTheEntryIsGone) {
  struct Pair {
    const char* entry;
    const char* exit;
  };
  const Pair pairs[] = {{"vmess", "vless_ws"}, {"vless_ws", "trojan_tls"}, {"trojan_tls", "vmess"}};
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(std::string(pair.entry) + " -> " + pair.exit);
    ProtocolCase entryCase = protocolCase(pair.entry);
    ProtocolCase exitCase = protocolCase(pair.exit);
    int entryPort = freeLoopbackPort();
    int exitPort = freeLoopbackPort();
    auto entry = entryCase.upstream(entryPort, *cert_, json::object());
    auto exit = exitCase.upstream(exitPort, *cert_, exitSections());
    ASSERT_TRUE(entry->ready()) << entry->output();
    ASSERT_TRUE(exit->ready()) << exit->output();
    int socksPort = freeLoopbackPort();
    int httpPort = freeLoopbackPort();
    json document = chainDocument(exitCase.outbound(exitPort), entryCase.outbound(entryPort), socksPort, httpPort);
    ASSERT_EQ(core().begin(document.dump().c_str()), 0) << core().lastError();

    FetchOptions options;
    options.host = kExitOnlyHost;
    EXPECT_EQ(fetchViaSocks5(socksPort, target_.port(), kChainTransfer, options), kChainTransfer) << core().take(core().qlog());
    EXPECT_EQ(fetchViaHttpProxy(httpPort, target_.port(), kChainTransfer, options), kChainTransfer) << core().take(core().qlog());
    EXPECT_EQ(udpExchangeViaSocks5(socksPort, echo_.port(), "through the chain", 5s, options), "through the chain")
        << core().take(core().qlog()) << exit->output();
    const std::string toExit = "accepted tcp:127.0.0.1:" + std::to_string(exitPort);
    const std::string toTarget = "accepted tcp:" + std::string(kExitOnlyHost) + ":" + std::to_string(target_.port());
    EXPECT_GE(occurrences(entry->output(), toExit), 1) << entry->output();
    EXPECT_EQ(entry->output().find(kExitOnlyHost), std::string::npos) << entry->output();
    EXPECT_EQ(occurrences(exit->output(), toTarget), 2) << exit->output();
    EXPECT_TRUE(exit->waitForOutput("udp:" + std::string(kExitOnlyHost) + ":" + std::to_string(echo_.port())))
        << exit->output();
    json status = core().runtimeStatus();
    EXPECT_GT(status["traffic"]["chain-entry"]["down"].get<int64_t>(), 2 * kChainTransfer);

    entry.reset();
    EXPECT_EQ(fetchViaSocks5(socksPort, target_.port(), kChainTransfer, options), std::nullopt);
    EXPECT_EQ(occurrences(exit->output(), toTarget), 2) << exit->output();
    EXPECT_EQ(core().end(), 0);
  }
}

TEST_F(OutboundChainEndToEnd, AChainTheEngineCannotDialIsRefusedBeforeAnythingStarts) {
  int socksPort = freeLoopbackPort();
  json entry = protocolCase("vmess").outbound(freeLoopbackPort());
  json exit = protocolCase("vless_ws").outbound(freeLoopbackPort());
  struct Refusal {
    const char* name;
    json document;
    const char* expected;
  };
  json unknown = chainDocument(exit, entry, socksPort, freeLoopbackPort());
  unknown["O"][0]["proxySettings"]["tag"] = "p9";
  json threeHops = chainDocument(exit, entry, socksPort, freeLoopbackPort());
  threeHops["O"][1]["proxySettings"] = {{"tag", "d0"}};
  json overUdp = chainDocument({{"c", "a5"}, {"s", {{"v", 2}, {"a", "127.0.0.1"}, {"p", 9}}}, {"t", "p0"}}, entry, socksPort,
                               freeLoopbackPort());
  const Refusal refusals[] = {
      {"an entry that is not configured", unknown, "outbound proxy: dials through \"p9\", which is not configured"},
      {"a third hop", threeHops, "outbound proxy: its entry \"chain-entry\" dials through another outbound"},
      {"an exit over UDP", overUdp, "the hysteria outbound runs over UDP; it cannot dial through another outbound"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(core().begin(r.document.dump().c_str()), -1);
    EXPECT_NE(core().lastError().find(r.expected), std::string::npos) << core().lastError();
    EXPECT_EQ(core().state(), 0);
    EXPECT_FALSE(portAccepts(socksPort));
  }
}

// Strict UDP: UDP for a node that cannot relay it (the HTTP proxy protocol has no UDP) is refused
// where it is dispatched, to the block outbound; off, it is handed to the node as before. A node
// that relays UDP carries it either way, and TCP is never touched.
TEST_F(OutboundChainEndToEnd, StrictUdpRefusesAtDispatchWhatTheNodeCannotRelay) {
  int httpNodePort = freeLoopbackPort();
  auto httpNode = startEngineServer({{"protocol", "http"}, {"settings", json::object()}}, httpNodePort);
  ProtocolCase vmess = protocolCase("vmess");
  int vmessNodePort = freeLoopbackPort();
  auto vmessNode = vmess.upstream(vmessNodePort, *cert_, json::object());
  ASSERT_TRUE(httpNode->ready()) << httpNode->output();
  ASSERT_TRUE(vmessNode->ready()) << vmessNode->output();
  const json httpOutbound = {{"c", "b2"}, {"s", {{"sv", {server(httpNodePort)}}}}, {"t", "p0"}};
  struct Case {
    const char* name;
    json node;
    bool strict;
    bool answered;
    const char* detour;  // where the core's dispatcher sent the UDP flow
  };
  const Case cases[] = {
      {"HTTP node, strict", httpOutbound, true, false, "[b1 -> block]"},
      {"HTTP node, not strict", httpOutbound, false, false, "[b1 -> proxy]"},
      {"vmess node, strict", vmess.outbound(vmessNodePort), true, true, "[b1 -> proxy]"},
      {"vmess node, not strict", vmess.outbound(vmessNodePort), false, true, "[b1 -> proxy]"},
  };
  auto setStrict = core().sym<int32_t (*)(int32_t)>("dravi_set_udp_fail_loud");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(setStrict(c.strict ? 1 : 0), 0) << core().lastError();
    int socksPort = freeLoopbackPort();
    ASSERT_EQ(core().begin(compactDocument(c.node, socksPort, freeLoopbackPort()).dump().c_str()), 0) << core().lastError();
    const int echoedBefore = echo_.received();
    std::optional<std::string> answer = udpExchangeViaSocks5(socksPort, echo_.port(), "quic?", c.answered ? 5s : 1s);
    EXPECT_EQ(answer.has_value(), c.answered) << core().take(core().qlog());
    EXPECT_EQ(echo_.received() - echoedBefore, c.answered ? 1 : 0);
    const std::string udpLine = "accepted udp:127.0.0.1:" + std::to_string(echo_.port()) + " " + c.detour;
    for (int i = 0; i < 100 && core().take(core().qlog()).find(udpLine) == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_NE(core().take(core().qlog()).find(udpLine), std::string::npos) << core().take(core().qlog());
    EXPECT_EQ(fetchViaSocks5(socksPort, target_.port(), kChainTransfer), kChainTransfer);

    // The running session keeps the policy it started with; the other one is kept for the next start.
    EXPECT_EQ(setStrict(c.strict ? 0 : 1), -1);
    EXPECT_NE(core().lastError().find("the running session keeps its UDP policy until the next start"), std::string::npos);
    EXPECT_EQ(core().sym<int32_t (*)()>("dravi_get_udp_fail_loud")(), c.strict ? 0 : 1);
    EXPECT_EQ(setStrict(c.strict ? 1 : 0), 0);
    EXPECT_EQ(core().end(), 0);
  }

  // The strict rules are made at the start around what each outbound carries: a live swap that
  // would change that is refused, one that keeps it goes through.
  ASSERT_EQ(setStrict(1), 0);
  int socksPort = freeLoopbackPort();
  ASSERT_EQ(core().begin(compactDocument(vmess.outbound(vmessNodePort), socksPort, freeLoopbackPort()).dump().c_str()), 0);
  EXPECT_EQ(core().swapOutbound(httpOutbound.dump().c_str()), -1);
  EXPECT_NE(core().lastError().find("strict UDP: outbound \"proxy\" would carry UDP unlike the one it replaces"), std::string::npos);
  EXPECT_EQ(udpExchangeViaSocks5(socksPort, echo_.port(), "still vmess", 5s), "still vmess");
  EXPECT_EQ(core().swapOutbound(vmess.outbound(vmessNodePort).dump().c_str()), 0) << core().lastError();
}

}  // namespace
}  // namespace zuv::testing
