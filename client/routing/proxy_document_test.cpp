/*
 * Checks the configuration document by comparing its JSON text, key order and error messages
 * exactly. Most tests call assemble() or the static section builders directly, with a fixed clock;
 * the first two also go through buildProxyConfig() and its worker. Inputs start from one small
 * valid record, and each test changes just the fields it is about. Since whole strings are
 * compared, a changed key order or message wording has to be changed here too.
 */
#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/routing/proxy_config.h"
#include "client/routing/test_environment.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

ServerNode vmess() { return ServerNode("s.lan", "n", 443, "vmess", Json::object(), "id"); }

// The smallest record that builds. Global mode keeps the DNS section to its default tail, and no
// optional section is set, so a test sees only what it adds.
ProxyConfigInputs inputs() {
  ProxyConfigInputs in(vmess());
  in.socksPort = 1080;
  in.httpPort = 1081;
  in.routeMode = RouteMode::global;
  in.routingCapability = {true, true, false, false, false};
  return in;
}

// Each test gets its own fixture, so lane log entries and changes to env do not carry over to the
// next test.
struct DocumentFixture : ::testing::Test {
  LaneReasonLog lanes;
  test::FixedProxyConfigEnvironment env;
  // Has to be declared after lanes and env, because members are initialised in declaration order
  // and config is built from both.
  ProxyConfig config{lanes, env};

  // Runs the build synchronously with the DNS list given here, so env's own DNS lists play no
  // part.
  Json assemble(const ProxyConfigInputs& in, std::vector<std::string> apiDns = {}) {
    return config.assemble(in, apiDns, env.fixedNow);
  }
  // Returns the message of a StateError, or "no error" when fn returns normally. An exception of
  // another type passes through and fails the test.
  std::string stateError(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const StateError& e) {
      return e.message();
    }
    return "no error";
  }
};

// The ordered JSON type iterates in insertion order, so comparing this list checks the order of
// the keys as well as their presence.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// Sets every optional input once, so that all ten sections appear, and builds on the worker.
TEST_F(DocumentFixture, SectionsInOrderOnTheBuildWorker) {
  ProxyConfigInputs in = inputs();
  in.lanePlan = LaneSplitPlan(vmess(), {{"a.lan", EntryDownloadMatchKind::exact, {443}}}, true);
  in.laneIpSet = LaneIpSetSource{"/tmp/ip.bin", "ab"};
  in.laneRuleSet = LaneRuleSetSource::fromFile("/tmp/dl.bin", "cd", {{"a.lan", EntryDownloadMatchKind::suffix, {80, 443}}}, 99);
  in.connectionSessionId = "sess";
  // There is no "version" key in this text, so it is wrapped with the build time; the TLS text
  // below has its "specs" and has to come through unchanged.
  in.h2Profiles = R"({"chrome":{}})";
  in.tlsClientHelloSpecs = R"({"specs":{"x":1},"version":3})";
  const std::string text = test::waitFor(config.buildProxyConfig(in));
  const Json document = Json::parse(text);
  EXPECT_EQ(keysOf(document), (std::vector<std::string>{"L", "D", "I", "O", "R", "P", "rule_sets", "observability",
                                                        "h2_profiles", "tls_clienthello_specs"}));
  // The worker's text equals a plain dump of the synchronous build. This also relies on env
  // starting with empty DNS lists, because assemble(in) passes none.
  EXPECT_EQ(text, assemble(in).dump());
  EXPECT_EQ(document["L"].dump(), R"({"lv":"warning"})");
  EXPECT_EQ(document["P"].dump(), R"({"ls":{"0":{"hs":4,"ci":300,"uo":5,"dlo":5,"bs":64}},"sy":{"su":false,"sd":false}})");
  // The download set comes before the IP set, although the inputs were filled in the other way
  // round.
  EXPECT_EQ(document["rule_sets"].dump(),
            R"([{"name":"lane-dl","source":{"file":{"path":"/tmp/dl.bin","raw_sha256":"cd"}},"engine_bytes":99,)"
            R"("fallback":[{"domain":"a.lan","match_kind":"suffix","ports":[80,443]}]},)"
            R"({"name":"lane-ip","kind":"ip","source":{"file":{"path":"/tmp/ip.bin","raw_sha256":"ab"}},"engine_bytes_max":262144}])");
  EXPECT_EQ(document["observability"].dump(), R"({"connection_session_id":"sess"})");
  // The version is env.fixedNow in whole Unix seconds.
  EXPECT_EQ(document["h2_profiles"].dump(), R"({"version":1767225600,"profiles":{"chrome":{}}})");
  EXPECT_EQ(document["tls_clienthello_specs"].dump(), R"({"specs":{"x":1},"version":3})");
  // With the rule set installed the routing carries "ext:lane-dl", and the lane IP set its rules.
  EXPECT_NE(document["R"].dump().find("ext:lane-dl"), std::string::npos);
  EXPECT_NE(document["R"].dump().find("ext:lane-ip"), std::string::npos);
}

TEST_F(DocumentFixture, FailuresReachTheCallerUnchanged) {
  ProxyConfigInputs in = inputs();
  // A plan without any download rules is still a plan, so it conflicts with the chained exit.
  in.lanePlan = LaneSplitPlan(vmess(), {}, true);
  in.chainExit = vmess();
  try {
    test::waitFor(config.buildProxyConfig(in));
    FAIL() << "no error";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "lane split cannot be combined with a chained exit outbound");
  }
  // Stops the test here if the log is empty, since the next line reads its first entry. The size
  // also shows that the failure is logged once.
  ASSERT_EQ(lanes.entries().size(), 1u);
  EXPECT_EQ(lanes.entries()[0].code, "builder_inputs_inconsistent");
}

TEST_F(DocumentFixture, OptionalSectionsAndLaneAdjustments) {
  ProxyConfigInputs in = inputs();
  in.laneRuleSet = LaneRuleSetSource::fromFile("/tmp/dl.bin", "cd", {});  // ignored without a plan
  in.connectionSessionId = "";
  // Valid JSON but not an object, so the section is left out; the TLS text below is not JSON at
  // all and ends the same way.
  in.h2Profiles = "[1,2]";
  in.tlsClientHelloSpecs = "not json";
  EXPECT_EQ(keysOf(assemble(in)), (std::vector<std::string>{"L", "D", "I", "O", "R", "P"}));

  // A plan marked for a rule set that is not given: the routing gets the download rules inline.
  ProxyConfigInputs marked = inputs();
  // The plan is marked as having a rule set, but laneRuleSet stays unset, which makes assemble()
  // clear the mark.
  marked.lanePlan = LaneSplitPlan::withLaneRuleSet(
      LaneSplitPlan(vmess(), {{"^x$", EntryDownloadMatchKind::regex, {443}}, {"a.lan", EntryDownloadMatchKind::exact, {443}}}, true));
  const std::string routing = assemble(marked)["R"].dump();
  EXPECT_EQ(routing.find("ext:lane-dl"), std::string::npos);
  // Both rules share port 443 and end up in one routing rule, with the exact name written as full:
  // ahead of the regexp: entry.
  EXPECT_NE(routing.find(R"("do":["full:a.lan","regexp:^x$"],"p":"443")"), std::string::npos);
  // Six sections are the fixed ones, so no rule_sets section was written for the missing source.
  EXPECT_EQ(keysOf(assemble(marked)).size(), 6u);
}

// Pins both listeners without and with LAN sharing, then the case with socks switched off, where
// only the b2 inbound is left.
TEST_F(DocumentFixture, Inbounds) {
  const LanExposure lan{"0.0.0.0", "u", "p"};
  EXPECT_EQ(ProxyConfig::buildInbounds(true, 1081, nullptr, false, 1080).dump(),
            R"([{"t":"b1","p":1080,"l":"127.0.0.1","c":"b1","s":{"au":"noauth","u":true},"sf":{"e":true,"dov":["http","tls"]}},)"
            R"({"t":"b2","p":1081,"l":"127.0.0.1","c":"b2","s":{},"sf":{"e":true,"dov":["http","tls"]}}])");
  EXPECT_EQ(ProxyConfig::buildInbounds(true, 1081, &lan, true, 1080).dump(),
            R"([{"t":"b1","p":1080,"l":"0.0.0.0","c":"mixed","s":{"au":"password","u":false,"accounts":[{"user":"u","pass":"p"}],)"
            R"("noauth_loopback":true},"sf":{"e":true,"dov":["http","tls"]}},)"
            R"({"t":"b2","p":1081,"l":"0.0.0.0","c":"b2","s":{"accounts":[{"user":"u","pass":"p"}],"noauth_loopback":true},)"
            R"("sf":{"e":true,"dov":["http","tls"]}}])");
  EXPECT_EQ(ProxyConfig::buildInbounds(false, 1081, nullptr, true, 1080).size(), 1u);
  // One empty credential is enough to be refused; the user name alone does not do.
  const LanExposure noPass{"0.0.0.0", "u", ""};
  EXPECT_EQ(stateError([&] { ProxyConfig::buildInbounds(true, 1081, &noPass, false, 1080); }),
            "LAN proxy exposure requires non-empty user + pass. Generate or enter credentials in Settings \xE2\x86\x92 LAN Proxy.");
}

// Reduces each server to a short text, so that order and kind can be compared at a glance: a plain
// string stays as it is, and an object becomes its address plus " dm" or " expect".
std::vector<std::string> dnsOutline(const Json& dns) {
  std::vector<std::string> out;
  for (const auto& s : dns["sv"]) {
    if (s.is_string()) {
      out.push_back(s.get<std::string>());
    } else {
      out.push_back(s["a"].get<std::string>() + (s.contains("dm") ? " dm" : "") + (s.contains("expectIPs") ? " expect" : ""));
    }
  }
  return out;
}

TEST_F(DocumentFixture, DnsServers) {
  RoutingRuleLists rules;
  // A single proxy IP is enough for the lists to count as having rules.
  rules.proxyIps = {"1.2.3.4"};
  using V = std::vector<std::string>;
  EXPECT_EQ(dnsOutline(ProxyConfig::buildDns(false, {}, RouteMode::global, nullptr)), (V{"8.8.8.8", "1.1.1.1", "localhost"}));
  // Global mode ignores the airport rules: they are passed here, yet no domestic entries appear.
  EXPECT_EQ(dnsOutline(ProxyConfig::buildDns(true, {"A"}, RouteMode::global, &rules)), (V{"system", "A", "localhost"}));
  // Without airport rules only "A" is taken from the API list; the next case passes rules and gets
  // "B" too.
  EXPECT_EQ(dnsOutline(ProxyConfig::buildDns(false, {"A", "B"}, RouteMode::rule, nullptr)),
            (V{"223.5.5.5 dm", "system dm", "223.5.5.5 expect", "A", "localhost"}));
  EXPECT_EQ(dnsOutline(ProxyConfig::buildDns(true, {"A", "B"}, RouteMode::rule, &rules)),
            (V{"system", "223.5.5.5 dm", "system dm", "223.5.5.5 expect", "A", "B", "localhost"}));
  EXPECT_EQ(dnsOutline(ProxyConfig::buildDns(false, {}, RouteMode::rule, &rules)),
            (V{"223.5.5.5 dm", "system dm", "223.5.5.5 expect", "8.8.8.8", "1.1.1.1", "localhost"}));
  const Json rule = ProxyConfig::buildDns(false, {}, RouteMode::rule, nullptr);
  // Pins the length of the built-in domain list, so adding or removing a domain there means
  // changing this number.
  EXPECT_EQ(rule["sv"][0]["dm"].size(), 50u);
  EXPECT_EQ(rule["sv"][2].dump(), R"({"a":"223.5.5.5","p":53,"expectIPs":["geoip:cn"],"skipFallback":false})");

  // First only the airport list is set, then the custom one on top of it; the custom list wins
  // while the other is still there.
  env.airport = {"9.9.9.9"};
  EXPECT_EQ(config.apiDnsServers(), (V{"9.9.9.9"}));
  env.custom = {"1.0.0.1"};
  EXPECT_EQ(config.apiDnsServers(), (V{"1.0.0.1"}));
}

TEST_F(DocumentFixture, OutboundTagValidation) {
  // Registers p0, b3 and x0. The object with an empty "t" has no "c" to fall back on, and the
  // number 5 is no object, so neither adds a tag.
  const Json outbounds = Json::parse(R"([{"c":"a1","t":"p0"},{"c":"b3"},{"t":""},5,{"c":"b4","t":"x0"}])");
  auto doc = [&](const char* routing) { return Json{{"O", outbounds}, {"R", Json::parse(routing)}}; };
  // Three accepted references: b3 is known by its "c", "proxy" is the long name of p0, and an
  // empty "ot" is skipped.
  EXPECT_EQ(stateError([&] { ProxyConfig::validateOutboundTags(doc(R"({"rl":[{"ot":"b3"},{"ot":"p0","fallbackTag":"proxy"},{"ot":""}]})")); }),
            "no error");
  // The rule names an unknown tag, but "O" is not an array, so the check does not run.
  EXPECT_EQ(stateError([&] { ProxyConfig::validateOutboundTags(Json{{"O", 1}, {"R", {{"rl", {{{"ot", "zz"}}}}}}}); }), "no error");
  // The first rule is valid, so the message has to name index 1. Known tags are listed sorted, not
  // in outbound order.
  EXPECT_EQ(stateError([&] { ProxyConfig::validateOutboundTags(doc(R"({"rl":[{"ot":"p0"},{"ot":"p2"}]})")); }),
            "[ProxyConfig] routing.rules[1].outboundTag=\"p2\" references an outbound that is NOT registered in outbounds[]. "
            "Known tags: [b3, p0, x0]. This would surface in Mird v2.10.3- as \"\xE6\x9C\xAA\xE6\x89\xBE\xE5\x88\xB0\xE5\x87\xBA"
            "\xE7\xAB\x99\xE5\xA4\x84\xE7\x90\x86\xE5\x99\xA8: p2\" on every dispatched request, or in v2.10.4+ as dravi_begin "
            "returning -1 with the same diagnostic \xE2\x80\x94 fail fast at config-build time instead. Caller likely changed "
            "either CT.proxy / CT.direct / CT.block or the outbound tag naming convention without updating the matching side.");
  EXPECT_EQ(stateError([&] { ProxyConfig::validateOutboundTags(doc(R"({"rl":[],"fallbackTag":"d0"})")); }),
            "[ProxyConfig] routing.fallbackTag=\"d0\" references an outbound that is NOT registered in outbounds[]. "
            "Known tags: [b3, p0, x0]. fallbackTag is the \"no rule matched, route here\" outbound \xE2\x80\x94 drift here "
            "means every fall-through dispatch fails. Mirrors the v2.10.4 Mird check.");
  // The same p0 is valid as "ot" but not as a rule's fallbackTag. The installed names are listed
  // in outbound order: proxy, b3, block.
  EXPECT_EQ(stateError([&] { ProxyConfig::validateOutboundTags(doc(R"({"rl":[{"ot":"p0","fallbackTag":"p0"}]})")); }),
            "[ProxyConfig] routing.rules[0].fallbackTag=\"p0\" references an outbound that is NOT registered in outbounds[]. "
            "Known installed tags: [proxy, b3, block]. fallbackTag is decoded by Core without compact-tag mapping.");
  EXPECT_NE(stateError([&] { ProxyConfig::validateOutboundTags(doc(R"({"rl":[{"fallbackTag":null}]})")); }), "no error");
}

// Runs every row through both normalisers, which have to agree. The byte FF as a string comes back
// unchanged, because strings are not dumped.
TEST(ProfileTexts, Normalisers) {
  const struct {
    Json in;
    std::optional<std::string> want;
  } rows[] = {
      {nullptr, std::nullopt}, {" {} ", std::nullopt}, {"  x ", "x"}, {"", std::nullopt},
      {Json::object(), std::nullopt}, {Json::array({1}), "[1]"}, {Json{{"a", 1}}, R"({"a":1})"},
      {Json(std::string("\xFF")), "\xFF"},
  };
  for (const auto& r : rows) {
    // The replacing error handler lets a failure message show the row with the byte FF, which a
    // strict dump would throw on.
    EXPECT_EQ(normalizeH2Profiles(r.in), r.want) << r.in.dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_EQ(normalizeTlsClientHelloSpecs(r.in), r.want);
  }
  EXPECT_EQ(ProxyConfig::coreH2Profiles(CoreSubscriptionTexts{std::nullopt, "  {\"a\":1} "}), R"({"a":1})");
  EXPECT_EQ(ProxyConfig::coreTlsClientHelloSpecs(CoreSubscriptionTexts{"  ", std::nullopt}), std::nullopt);
  EXPECT_EQ(ProxyConfig::coreTlsClientHelloSpecs(Json{{"tlsClientHelloSpecs", {{"s", 1}}}}), R"({"s":1})");
  EXPECT_EQ(ProxyConfig::coreH2Profiles(Json{{"h2_profiles", nullptr}, {"h2Profiles", "p"}}), "p");
  EXPECT_EQ(ProxyConfig::coreH2Profiles(std::monostate{}), std::nullopt);
  EXPECT_TRUE(ProxyConfig::mixedInboundSupported(Json{{"mixed_inbound_supported", true}}));
  // Only a real boolean counts; the text "true" does not switch the capability on.
  EXPECT_FALSE(ProxyConfig::mixedInboundSupported(Json{{"mixed_inbound_supported", "true"}}));
}

}  // namespace
}  // namespace kq
