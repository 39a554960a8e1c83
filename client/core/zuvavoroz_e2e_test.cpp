// The binding over the real stand-in core: located among the packaged assets of the build,
// started on a worker, carrying bytes to a vmess upstream on loopback, changed while it runs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "client/core/zuvavoroz.h"
#include "native/zuvavoroz/testing/test_peers.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using namespace zuv::testing;

// Both ends must hold the same id: document() writes it into the user entry of the outbound, and
// the first test gives it to the upstream server as its client id. Change it for one side alone
// and the vmess session is refused.
constexpr const char* kUuid = "0c4ad5f4-7a8c-4f43-9bfb-1d0e2b2f5c11";

// Builds the whole start document: two loopback listeners, one on the SOCKS port and one on the
// HTTP port, three outbounds tagged p0, d0 and x0, and a single rule that sends tcp and udp to p0.
// The caller passes the ports, so a test can pick free ones, and the part of p0's transport
// settings it wants to vary.
json document(int upstreamPort, int socksPort, int httpPort, const json& proxySecurity) {
  json sniffing = {{"e", true}, {"dov", {"http", "tls"}}};
  json ss = {{"n", "tcp"}};
  // Merges the caller's keys beside "n", overwriting a key both hold. An empty object leaves plain
  // tcp, while the failing start below adds "sc" and "ts" here.
  ss.update(proxySecurity);
  return {{"L", {{"lv", "warning"}}},
          {"D", {{"sv", {"localhost"}}}},
          {"I",
           {{{"t", "b1"}, {"p", socksPort}, {"l", "127.0.0.1"}, {"c", "b1"}, {"s", {{"au", "noauth"}, {"u", true}}}, {"sf", sniffing}},
            {{"t", "b2"}, {"p", httpPort}, {"l", "127.0.0.1"}, {"c", "b2"}, {"s", json::object()}, {"sf", sniffing}}}},
          {"O",
           {{{"c", "a1"},
             {"s", {{"vn", {{{"a", "127.0.0.1"}, {"p", upstreamPort}, {"us", {{{"i", kUuid}, {"ai", 0}, {"sc", "auto"}}}}}}}}},
             {"ss", ss},
             {"t", "p0"}},
            {{"c", "b3"}, {"t", "d0"}, {"s", {{"ds", "ui"}}}},
            {{"c", "b4"}, {"t", "x0"}}}},
          {"R", {{"ds", "as"}, {"rl", {{{"tp", "f"}, {"network", "tcp,udp"}, {"ot", "p0"}}}}}},
          {"P", {{"ls", {{"0", {{"hs", 4}, {"ci", 300}, {"uo", 5}, {"dlo", 5}, {"bs", 64}}}}}, {"sy", {{"su", false}, {"sd", false}}}}}};
}

TEST(ZuvavOrozWithStandInCore, StartsCarriesCountsAndStopsThroughTheBinding) {
  ZuvavOrozSetup setup;
  setup.executableDir = KQ_BUILD_BIN_DIR;
  std::vector<std::string> lines;
  // The callback holds a reference to lines, which is declared before core and so destroyed after
  // it. Swapping the two declarations would leave the callback with a dead vector while core is
  // torn down.
  setup.log = [&](std::string_view line) { lines.emplace_back(line); };
  ZuvavOroz core(setup);
  ASSERT_TRUE(test::waitFor(core.initialize()));
  EXPECT_EQ(core.loadedLibraryLabel(), "data/plomtar_assets/assets/bin/linux/libzuvavoroz.so");
  EXPECT_TRUE(core.hasSlot("dravi_provider_v3_validate_response_v1"));
  // The live-change groups are bound, and the swap's start-up self-test passed.
  for (const char* symbol : {"dravi_reload_routing", "dravi_set_active_outbound", "dravi_swap_outbound", "dravi_swap_outbounds"}) {
    EXPECT_TRUE(core.hasSlot(symbol)) << symbol;
  }
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("In-place outbound swap self-test passed") != std::string::npos;
  }));
  json caps = core.queryCapabilities().value();
  EXPECT_TRUE(caps["mixed_inbound_supported"].get<bool>());
  // Strict UDP is bound and taken before a start; the core chains two hops fail-closed.
  EXPECT_TRUE(core.udpFailLoudBound());
  // Switched on and straight off again, so the start further down runs without strict UDP. Both
  // calls answer 0 for success.
  EXPECT_EQ(core.setUdpFailLoud(true), 0);
  EXPECT_EQ(core.setUdpFailLoud(false), 0);
  EXPECT_EQ(caps["outbound_chain"]["supported"], true);
  EXPECT_EQ(caps["outbound_chain"]["config_field"], "proxySettings.tag");
  EXPECT_TRUE(caps["geo"]["site"]["loaded"].get<bool>());

  LoopbackHttpTarget target;
  int upstreamPort = freeLoopbackPort();
  // The upstream has to be listening before the core starts, because the first fetch goes through
  // p0 to this port.
  auto upstream = startEngineServer({{"protocol", "vmess"}, {"settings", {{"clients", {{{"id", kUuid}, {"alterId", 0}}}}}}},
                                    upstreamPort);
  ASSERT_TRUE(upstream->ready());
  int socksPort = freeLoopbackPort();
  int httpPort = freeLoopbackPort();
  ASSERT_EQ(test::waitFor(core.start(document(upstreamPort, socksPort, httpPort, json::object()).dump())), 0)
      << core.lastError().value_or("");
  EXPECT_TRUE(core.isNativeRunning());
  EXPECT_EQ(fetchViaSocks5(socksPort, target.port(), 100000), 100000);
  EXPECT_EQ(fetchViaHttpProxy(httpPort, target.port(), 100000), 100000);
  // Two fetches of 100000 bytes make 200000. The check is a lower bound because the counter may
  // also include response headers and other overhead.
  EXPECT_GE(core.totalDownloadedBytes(), 200000);
  // Live changes through the binding: a routing reload and a swap to direct keep the session.
  json routing = {{"R", {{"ds", "as"}, {"rl", {{{"tp", "f"}, {"network", "tcp,udp"}, {"ot", "d0"}}}}}}};
  // The reloaded rule has the same matcher as the one in document() but names d0 in place of p0,
  // so traffic no longer needs the vmess upstream.
  EXPECT_EQ(test::waitFor(core.reloadRouting(routing.dump())), 0) << core.lastError().value_or("");
  // The tag decides which outbound is replaced: this entry carries p0, with the same "c" and "s"
  // values that document() gives d0. The session id travels in the same object, next to the
  // outbound's own keys.
  EXPECT_EQ(core.swapOutbound(json{{"c", "b3"}, {"t", "p0"}, {"s", {{"ds", "ui"}}}, {"connection_session_id", "s2"}}.dump()), 0);
  // The list form wraps its outbounds in a versioned envelope. It holds one entry, tagged p2,
  // hence the count of 1 expected below.
  json batch = {{"schema_version", 1}, {"outbounds", {{{"c", "b3"}, {"t", "p2"}, {"s", {{"ds", "ui"}}}}}}, {"terminate_displaced", true}};
  SwapOutboundsResult swapped = test::waitFor(core.swapOutbounds(batch.dump()));
  EXPECT_EQ(swapped.kind, SwapOutboundsResult::Kind::applied) << swapped.reason;
  EXPECT_EQ(swapped.count, 1);
  // Uses the SOCKS port of the original start, which shows that the listener came through the
  // reload and both swaps without a restart.
  EXPECT_EQ(fetchViaSocks5(socksPort, target.port(), 1000), 1000);
  EXPECT_EQ(test::waitFor(core.stop()), 0);
  EXPECT_FALSE(core.isNativeRunning());

  // What the engine cannot carry fails the start with the core's reason, read on the worker.
  json unverified = {{"sc", "tls"}, {"ts", {{"sn", "kq.test"}, {"ais", true}}}};
  // Reuses the ports and the upstream of the start that worked, so the security settings are the
  // one difference and the -1 can be put down to them.
  EXPECT_EQ(test::waitFor(core.start(document(upstreamPort, socksPort, httpPort, unverified).dump())), -1);
  EXPECT_EQ(core.lastError(), "outbound p0: skipping certificate verification is not supported by this core");
  EXPECT_FALSE(core.isNativeRunning());
  // A refused start must not leave a listener behind, or the next start on the same port could
  // fail to bind.
  EXPECT_FALSE(portAccepts(socksPort));
}

// The stand-in's desktop TUN groups bind with their lines, and the start-up sweep finds nothing.
TEST(ZuvavOrozWithStandInCore, BindsTheDesktopTunGroups) {
  ZuvavOrozSetup setup;
  setup.executableDir = KQ_BUILD_BIN_DIR;
  std::vector<std::string> lines;
  setup.log = [&](std::string_view line) { lines.emplace_back(line); };
  ZuvavOroz core(setup);
  ASSERT_TRUE(test::waitFor(core.initialize()));
  // Compares whole lines, unlike the substring search in the test above, so a changed word in a
  // log text fails here. It reads lines by reference and therefore sees what was logged up to the
  // moment of each call.
  auto logged = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) != lines.end(); };
  EXPECT_TRUE(logged("[ZuvavOroz] Optional native desktop TUN FFI functions bound"));
  EXPECT_TRUE(logged("[ZuvavOroz] Optional dravi_update_bypass_ips bound (live bypass update available)"));
  EXPECT_TRUE(logged("[ZuvavOroz] Optional dravi_tun_native_recover_orphans bound (boot-time orphaned split-route recovery "
                     "available)"));
  EXPECT_TRUE(logged("[ZuvavOroz] Async TUN start API available (dravi_tun_probe / _async / _status / _forget) — v2.8.11+ core"));
  EXPECT_TRUE(logged("[ZuvavOroz] Native TUN IPv6 leak guard API available"));
  EXPECT_TRUE(core.tunHealthWaitExported());
  for (const char* symbol : {"dravi_tun_native_start", "dravi_tun_native_stop", "dravi_update_bypass_ips",
                             "dravi_tun_native_recover_orphans", "dravi_tun_native_start_async", "dravi_tun_native_start_status",
                             "dravi_tun_native_start_forget", "dravi_set_tun_ipv6_leak_guard", "dravi_get_tun_ipv6_leak_guard"}) {
    EXPECT_TRUE(core.hasSlot(symbol)) << symbol;
  }
  // The optional separates "no answer" from an answer of false, so comparing with a filled
  // optional also proves that the getter is bound. The guard starts as true, is turned off and
  // read back, and is set to true again at the end.
  EXPECT_EQ(core.getTunIpv6LeakGuard(), std::optional<bool>(true));
  EXPECT_EQ(core.setTunIpv6LeakGuard(false), 0);
  EXPECT_EQ(core.getTunIpv6LeakGuard(), std::optional<bool>(false));
  EXPECT_EQ(core.setTunIpv6LeakGuard(true), 0);
}

}  // namespace
}  // namespace kq
