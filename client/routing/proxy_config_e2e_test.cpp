// The configuration document built here for a real node, started on the stand-in core of this
// build through the binding, carrying traffic to a loopback engine server of each protocol. Domain
// rules of the airport's pack send one loopback host direct and another through the proxy; which
// way a request went shows in the server's access log and in the core's per-outbound counters.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "client/core/zuvavoroz.h"
#include "client/nodes/model/server_node.h"
#include "client/routing/proxy_config.h"
#include "client/routing/test_environment.h"
#include "native/zuvavoroz/engine.h"
#include "native/zuvavoroz/testing/test_peers.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using namespace zuv::testing;

// Used on both the server and the node side of the vmess and vless cases; the two must match for
// the server to accept the client.
constexpr const char* kUuid = "5d9a1c2e-3b4f-4e6a-8c7d-2f1e0a9b8c7d";
constexpr const char* kProxiedHost = "proxied.kq.test";  // only the servers know where it is
constexpr const char* kBlockedHost = "blocked.kq.test";
// 65536 bytes, also the threshold for telling routes apart: the outbound that carried the body
// counts at least this much, and the other one must stay below it.
constexpr std::int64_t kTransfer = 64 * 1024;

// The server side: one inbound, an access log on standard output, and a freedom outbound that
// finds every "kq.test" host on loopback through its own host table.
std::unique_ptr<PeerProcess> startServer(Json inbound, int port) {
  // The inbound is a by-value copy, so the address and port can be filled in here and the protocol
  // cases need not know them.
  inbound["listen"] = "127.0.0.1";
  inbound["port"] = port;
  const Json config = {{"log", {{"loglevel", "warning"}, {"access", ""}}},
                       {"dns", {{"hosts", {{"domain:kq.test", "127.0.0.1"}}}}},
                       {"inbounds", Json::array({inbound})},
                       {"outbounds", {{{"protocol", "freedom"}, {"settings", {{"domainStrategy", "UseIP"}}}}}}};
  return std::make_unique<PeerProcess>(engineProgram(), zuv::engineRunArguments(), port, config.dump());
}

// The two halves of one protocol: a server inbound and the node that must be able to talk to it.
// They are functions because the certificate and the port exist only once a test runs.
// Credentials, path and cipher have to be changed in both halves together.
struct ProtocolCase {
  const char* name;
  std::function<Json(const TestCertificate&)> serverInbound;
  std::function<ServerNode(int port)> node;
};

const std::vector<ProtocolCase>& protocolCases() {
  // Built once and kept for the whole run, so references to its elements stay valid. The second
  // test picks vmess by index 0 and shadowsocks by index 3; inserting or reordering cases changes
  // what it runs.
  static const std::vector<ProtocolCase> cases = {
      {"vmess",
       [](const TestCertificate&) {
         return Json{{"protocol", "vmess"}, {"settings", {{"clients", {{{"id", kUuid}, {"alterId", 0}}}}}}};
       },
       [](int port) { return ServerNode("127.0.0.1", "vmess", port, "vmess", Json::object(), kUuid, "0"); }},
      {"vless over ws",
       [](const TestCertificate&) {
         return Json{{"protocol", "vless"},
                     {"settings", {{"clients", {{{"id", kUuid}}}}, {"decryption", "none"}}},
                     {"streamSettings", {{"network", "ws"}, {"wsSettings", {{"path", "/kq"}}}}}};
       },
       [](int port) {
         return ServerNode("127.0.0.1", "vless", port, "vless", Json{{"path", "/kq"}}, kUuid, std::nullopt, "ws");
       }},
      {"trojan over tls",
       [](const TestCertificate& cert) {
         return Json{{"protocol", "trojan"},
                     {"settings", {{"clients", {{{"password", "trojan-secret"}}}}}},
                     {"streamSettings",
                      {{"network", "tcp"},
                       {"security", "tls"},
                       {"tlsSettings",
                        {{"certificates", {{{"certificateFile", cert.certFile.string()}, {"keyFile", cert.keyFile.string()}}}}}}}}};
       },
       [](int port) {
         // No security is given because the trojan builder uses TLS by default. The server name is
         // set explicitly, since it would otherwise be taken from the node's address, here
         // 127.0.0.1.
         return ServerNode("127.0.0.1", "trojan", port, "trojan", Json{{"sni", "kq.test"}}, "trojan-secret");
       }},
      {"shadowsocks",
       [](const TestCertificate&) {
         return Json{{"protocol", "shadowsocks"},
                     {"settings", {{"method", "chacha20-poly1305"}, {"password", "ss-secret"}, {"network", "tcp"}}}};
       },
       [](int port) {
         // The cipher travels in the node's security argument; without it the builder falls back
         // to aes-128-gcm, which this server does not use. The two spellings, with and without
         // "ietf", name the same cipher.
         return ServerNode("127.0.0.1", "shadowsocks", port, "shadowsocks", Json::object(), "ss-secret", std::nullopt,
                           std::nullopt, "chacha20-ietf-poly1305");
       }},
  };
  return cases;
}

// The way a request is expected to go, which selects the checks made after it.
enum class Route { proxy, direct, blocked };

struct Request {
  const char* host;
  Route route;
};

struct ModeCase {
  const char* name;
  RouteMode mode;
  std::vector<Request> requests;
};

// Rule mode follows the pack's domain rules. Global mode drops its direct and proxy tiers (a named
// host goes through the proxy), while block rules and the private ranges still apply.
const std::vector<ModeCase>& modeCases() {
  static const std::vector<ModeCase> cases = {
      {"rule", RouteMode::rule,
       {{kProxiedHost, Route::proxy}, {"localhost", Route::direct}, {kBlockedHost, Route::blocked},
        {"127.0.0.1", Route::direct}}},
      {"global", RouteMode::global,
       {{kProxiedHost, Route::proxy}, {"localhost", Route::proxy}, {kBlockedHost, Route::blocked},
        {"127.0.0.1", Route::direct}}},
  };
  return cases;
}

// Mixes two rule notations, "full:" and the comma form, so both have to be understood. The blocked
// host also falls under the kq.test suffix of the proxy rule: it is blocked only because block
// rules are placed ahead of proxy rules.
RoutingRuleLists airportPack() {
  RoutingRuleLists pack;
  pack.directDomains = {"full:localhost"};
  pack.proxyDomains = {"DOMAIN-SUFFIX,kq.test,PROXY"};
  pack.blockDomains = {"full:" + std::string(kBlockedHost)};
  return pack;
}

// The server's access log names each target it dialled. Its output arrives through a reader thread,
// so a line just written is waited for.
bool logHas(const PeerProcess& server, std::size_t from, const std::string& what) {
  // The output is cumulative, so the search starts at an offset taken before the request;
  // otherwise a line from an earlier mode or request would count.
  return server.output().find(what, from) != std::string::npos;
}

std::int64_t downloaded(const Json& status, const char* outbound) {
  const Json& traffic = status["traffic"];
  // An outbound that has no traffic entry counts as 0, which makes the first difference correct.
  // The contains check is also required because operator[] on a const object must not be used with
  // an absent key.
  return traffic.contains(outbound) ? traffic[outbound].value("down", std::int64_t{0}) : 0;
}

// One core and one certificate serve the whole suite, while each test gets its own ProxyConfig,
// lane log and HTTP target. A test must initialize the core before it asks for inputs, and stop it
// before starting another document.
class ProxyConfigOnStandInCore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ZuvavOrozSetup setup;
    setup.executableDir = KQ_BUILD_BIN_DIR;
    setup.log = [](std::string_view) {};
    core_ = new ZuvavOroz(setup);
    certDir_ = new test::TempDir();
    cert_ = makeTestCertificate(certDir_->path());
    // A failed certificate is not reported here; the tests assert on cert_ themselves, so the
    // reason appears in their own output.
    if (cert_) trustForEngines(*cert_);
  }
  static void TearDownTestSuite() {
    delete core_;
    delete certDir_;
  }
  // Covers tests that leave early through an ASSERT with the core still running. After a normal
  // end the core is already stopped and this is a second stop.
  void TearDown() override { test::waitFor(core_->stop()); }

  // What a connect hands over for a node, with the routing capability and listener kind the core
  // advertises.
  ProxyConfigInputs inputs(const ServerNode& node, RouteMode mode, int socksPort, int httpPort) {
    // The capabilities are read from the running build and not written down here, so the document
    // is shaped for what this core says it supports. An empty answer throws and fails the test.
    const Json caps = core_->queryCapabilities().value();
    ProxyConfigInputs in(node);
    in.socksPort = socksPort;
    in.httpPort = httpPort;
    in.routeMode = mode;
    in.adsBlock = true;
    in.airportRules = airportPack();
    in.routingCapability = parseRoutingCapability(caps);
    in.mixedInboundSupported = ProxyConfig::mixedInboundSupported(caps);
    return in;
  }
  std::string document(ProxyConfigInputs in) { return test::waitFor(config_.buildProxyConfig(std::move(in))); }

  static inline ZuvavOroz* core_ = nullptr;
  static inline test::TempDir* certDir_ = nullptr;
  static inline std::optional<TestCertificate> cert_;
  LaneReasonLog lanes_;
  test::FixedProxyConfigEnvironment environment_;
  // Refers to the two members above for its whole life, so their declaration order matters.
  ProxyConfig config_{lanes_, environment_};
  LoopbackHttpTarget target_;
};

TEST_F(ProxyConfigOnStandInCore, EveryProtocolCarriesTrafficByTheRulesOfEachMode) {
  ASSERT_TRUE(test::waitFor(core_->initialize()));
  ASSERT_TRUE(cert_) << "openssl could not make the test certificate";
  for (const ProtocolCase& protocol : protocolCases()) {
    const int serverPort = freeLoopbackPort();
    // The server lives through both modes of its protocol, while the core is started anew with
    // fresh ports for each mode.
    auto server = startServer(protocol.serverInbound(*cert_), serverPort);
    ASSERT_TRUE(server->ready()) << protocol.name << ": " << server->output();
    for (const ModeCase& mode : modeCases()) {
      SCOPED_TRACE(std::string(protocol.name) + ", " + mode.name + " mode");
      const int socksPort = freeLoopbackPort();
      const int httpPort = freeLoopbackPort();
      const std::string text = document(inputs(protocol.node(serverPort), mode.mode, socksPort, httpPort));
      // Nothing after a failed start would mean anything, so this ends the test and prints the
      // core's error with the full document.
      ASSERT_EQ(test::waitFor(core_->start(text)), 0) << core_->lastError().value_or("") << "\n" << text;
      for (const Request& request : mode.requests) {
        SCOPED_TRACE(request.host);
        // Counters and log only make sense as differences, because both carry over from one
        // request to the next. Both starting points must be taken before the fetch.
        const Json before = core_->queryRuntimeStatus().value();
        const auto logBefore = server->output().size();
        FetchOptions options;
        options.host = request.host;
        const auto received = fetchViaSocks5(socksPort, target_.port(), kTransfer, options);
        const Json after = core_->queryRuntimeStatus().value();
        // With target port 5000 this is "tcp:proxied.kq.test:5000". The host appears by name
        // because the name is passed on unresolved and the server looks it up.
        const std::string seen = std::string("tcp:") + request.host + ":" + std::to_string(target_.port());
        // Only an expected line is waited for. On the other routes a wait would run its full two
        // seconds each time, so the log is looked at once.
        const bool seenByServer = request.route == Route::proxy
                                      ? test::waitUntil([&] { return logHas(*server, logBefore, seen); }, std::chrono::seconds(2))
                                      : logHas(*server, logBefore, seen);
        const std::string serverLog = server->output().substr(logBefore);
        const auto viaProxy = downloaded(after, "proxy") - downloaded(before, "proxy");
        const auto viaDirect = downloaded(after, "direct") - downloaded(before, "direct");
        switch (request.route) {
          case Route::proxy:
            // The fetch result is optional, and an empty one never equals kTransfer, so a failed
            // fetch is caught here too.
            EXPECT_EQ(received, kTransfer);
            EXPECT_TRUE(seenByServer) << serverLog;
            // A lower bound and not an equality, since the counter may include more than the body,
            // such as response headers.
            EXPECT_GE(viaProxy, kTransfer);
            EXPECT_LT(viaDirect, kTransfer);
            break;
          case Route::direct:
            EXPECT_EQ(received, kTransfer);
            EXPECT_FALSE(seenByServer) << serverLog;
            EXPECT_GE(viaDirect, kTransfer);
            EXPECT_LT(viaProxy, kTransfer);
            break;
          case Route::blocked:
            // Blocking shows as a fetch without a result and no trace at the server; the byte
            // counters are not consulted.
            EXPECT_EQ(received, std::nullopt);
            EXPECT_FALSE(seenByServer) << serverLog;
            break;
        }
      }
      // The HTTP listener follows the same rules.
      FetchOptions options;
      options.host = kProxiedHost;
      EXPECT_EQ(fetchViaHttpProxy(httpPort, target_.port(), kTransfer, options), kTransfer);
      ASSERT_EQ(test::waitFor(core_->stop()), 0);
      // A listener that survived the stop would show here, before the next mode starts.
      EXPECT_FALSE(portAccepts(socksPort));
    }
  }
}

// Settings that change the document's DNS, listeners, outbounds or rules: each document starts the
// engine and carries a request for a proxied host. The node is a vmess server; a chained exit is a
// shadowsocks server reached through it.
TEST_F(ProxyConfigOnStandInCore, DocumentsOfOtherSettingsStartTheEngineAndCarryTraffic) {
  ASSERT_TRUE(test::waitFor(core_->initialize()));
  ASSERT_TRUE(cert_) << "openssl could not make the test certificate";
  const ProtocolCase& vmess = protocolCases()[0];
  const ProtocolCase& shadowsocks = protocolCases()[3];
  const int entryPort = freeLoopbackPort();
  const int exitPort = freeLoopbackPort();
  auto entryServer = startServer(vmess.serverInbound(*cert_), entryPort);
  auto exitServer = startServer(shadowsocks.serverInbound(*cert_), exitPort);
  ASSERT_TRUE(entryServer->ready()) << entryServer->output();
  ASSERT_TRUE(exitServer->ready()) << exitServer->output();

  // One change applied to a common rule-mode baseline. A row that names no host requests the
  // proxied one.
  struct Variant {
    const char* name;
    std::function<void(ProxyConfigInputs&)> edit;
    const char* host = kProxiedHost;
  };
  const std::vector<Variant> variants = {
      {"intranet DNS in rule mode", [](ProxyConfigInputs& in) { in.allowIntranetDns = true; }},
      {"intranet DNS in global mode",
       [](ProxyConfigInputs& in) {
         in.allowIntranetDns = true;
         in.routeMode = RouteMode::global;
       }},
      {"LAN exposure", [](ProxyConfigInputs& in) { in.lanExposure = LanExposure{"0.0.0.0", "lan-user", "lan-pass"}; }},
      {"rule subscription with a wildcard",
       [](ProxyConfigInputs& in) {
         RuleSubscriptionSnapshotItem item;
         item.id = "mine";
         // The requested host a.w.kq.test fits the wildcard. The block keyword beside it matches
         // no part of that host, so it must load without stopping the request.
         item.rules.proxyDomains = {"*.w.kq.test"};
         item.rules.blockDomains = {"DOMAIN-KEYWORD,never-there"};
         in.userRuleGroups = std::vector<RuleSubscriptionSnapshotItem>{item};
       },
       "a.w.kq.test"},
      {"lane plan",
       [&](ProxyConfigInputs& in) {
         // The lane's node points at the same server as the main node. The requested host is not
         // the lane's dl.kq.test, so this checks that ordinary traffic still flows with a plan
         // present.
         in.lanePlan = LaneSplitPlan(vmess.node(entryPort), {{"dl.kq.test", EntryDownloadMatchKind::exact, {443, 80}}}, true);
       }},
      {"chained exit",
       [&](ProxyConfigInputs& in) {
         in.chainExit = shadowsocks.node(exitPort);
         // In keeping with the exit server, whose inbound is limited to TCP.
         in.chainExitCarriesUdp = false;
       }},
  };
  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.name);
    const int socksPort = freeLoopbackPort();
    ProxyConfigInputs in = inputs(vmess.node(entryPort), RouteMode::rule, socksPort, freeLoopbackPort());
    variant.edit(in);
    // Has to be read before the inputs are moved into document() on the next line.
    const bool chained = in.chainExit.has_value();
    const std::string text = document(std::move(in));
    ASSERT_EQ(test::waitFor(core_->start(text)), 0) << core_->lastError().value_or("") << "\n" << text;
    // Both servers outlive all variants, so each needs its own starting offset for this request.
    const auto entryLog = entryServer->output().size();
    const auto exitLog = exitServer->output().size();
    FetchOptions options;
    options.host = variant.host;
    EXPECT_EQ(fetchViaSocks5(socksPort, target_.port(), kTransfer, options), kTransfer);
    const std::string target = std::string("tcp:") + variant.host + ":" + std::to_string(target_.port());
    const auto seen = [](const PeerProcess& server, std::size_t from, const std::string& what) {
      return test::waitUntil([&] { return logHas(server, from, what); }, std::chrono::seconds(2));
    };
    if (chained) {
      // The exit is dialled through the entry node, and the exit reaches the target.
      EXPECT_TRUE(seen(*entryServer, entryLog, "tcp:127.0.0.1:" + std::to_string(exitPort))) << entryServer->output();
      // The target's name is visible only at the exit, which resolves it through its own host
      // table; the entry sees just the exit's address and port.
      EXPECT_TRUE(seen(*exitServer, exitLog, target)) << exitServer->output();
    } else {
      EXPECT_TRUE(seen(*entryServer, entryLog, target)) << entryServer->output();
    }
    ASSERT_EQ(test::waitFor(core_->stop()), 0);
  }
}

}  // namespace
}  // namespace kq
