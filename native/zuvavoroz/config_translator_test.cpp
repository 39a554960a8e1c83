/*
 * Exercises the translation of the client's compact, short-keyed JSON document into the engine's
 * own configuration, comparing JSON fragments, tags and error texts. Tests of the full path take
 * the document from baseDocument(), change a part of it where needed, and run it with context()
 * through translateConfig, whose result holds the engine document next to tags, listeners, secrets
 * and UDP carriage. Narrower entry points for one outbound or for the routing alone are called
 * directly with small literals. A routing reload is played by feeding the carriage of an earlier
 * result back in through the context. The helpers return fresh values, so the tests share no state
 * and can run in any order.
 */
#include "native/zuvavoroz/config_translator.h"

#include <gtest/gtest.h>

#include <functional>

namespace zuv {
namespace {

using json = nlohmann::ordered_json;

// Session facts that the document itself does not hold. The geo lists lack "xx" and "netflix",
// which baseDocument() names in its rules; adding one of them here changes the rules and the
// unresolved tags the first test expects.
TranslateContext context() {
  TranslateContext c;
  // Reaches the API inbound's "listen" unchanged, with the suffix after the comma.
  c.apiListen = "/run/user/1000/zuvavoroz-sockets-1000/engine-api-42.sock,0600";
  // One address of each IP family. Their order here is the order of the LAN listeners in the
  // translated document.
  c.lanAddresses = {"192.0.2.10", "2001:db8::10"};
  c.geositeCategories = {"cn", "category-ads-all", "category-games@cn"};
  c.geoipCountries = {"cn", "private"};
  return c;
}

// Parsed anew on each call, so a test may edit its copy freely. Tests reach into it by position
// (O[0] is the proxy, O[2] the block outbound, rl[0] the private-network rule), so new entries
// belong at the end of a list, and even there they change the expected counts. The last rule's
// fallbackTag "p2" names no outbound and is accepted, while the same name as a rule's "ot" is
// refused.
json baseDocument() {
  return json::parse(R"({
    "L": {"lv": "warning"}, "D": {"sv": ["system", {"a": "223.5.5.5", "p": 53, "dm": ["geosite:cn"], "skipFallback": false}]},
    "I": [{"t": "b1", "p": 1080, "l": "127.0.0.1", "c": "b1", "s": {"au": "noauth", "u": true}, "sf": {"e": true, "dov": ["http", "tls"]}}],
    "O": [{"c": "a3", "s": {"sv": [{"a": "example.org", "p": 443, "pw": "pw"}]}, "ss": {"n": "tcp", "sc": "tls", "ts": {"sn": "example.org", "fp": "chrome"}}, "t": "p0"},
          {"c": "b3", "t": "d0", "s": {"ds": "ui"}}, {"c": "b4", "t": "x0"}],
    "R": {"ds": "in", "rl": [{"tp": "f", "ip": ["geoip:private", "geoip:xx"], "ot": "d0"},
                             {"tp": "f", "do": ["geosite:netflix"], "ot": "x0"},
                             {"tp": "f", "do": ["geosite:category-games@cn", "domain:example.cn"], "p": "443", "network": "tcp", "ot": "d0"},
                             {"tp": "f", "ip": ["0.0.0.0/0", "::/0"], "ot": "p0", "fallbackTag": "p2"}]},
    "P": {"ls": {"0": {"hs": 4, "ci": 300, "uo": 5, "dlo": 5, "bs": 64}}, "sy": {"su": false, "sd": false}},
    "observability": {"connection_session_id": "sess-1"}})");
}

// An entry the geo data lacks is taken out of its rule, and the rule goes only when nothing is
// left of it. The first client rule loses geoip:xx and keeps geoip:private; the second has
// geosite:netflix alone and disappears. With the API's rule in front that makes 1 + 3 = 4 rules.
TEST(ConfigTranslator, InstallsCompactTagsAndKeepsRulesTheDataCanResolve) {
  TranslatedConfig out = translateConfig(baseDocument(), context());
  EXPECT_EQ(out.outboundTags, (std::vector<std::string>{"proxy", "direct", "block"}));
  // Indexing a const json array past its end is undefined, so the size is asserted before the
  // rules are read by position. A missing "rules" key would show up there as well, as a null of
  // size 0.
  const json& rules = out.engine["routing"]["rules"];
  EXPECT_EQ(out.engine["routing"]["domainStrategy"], "IPIfNonMatch");
  ASSERT_EQ(rules.size(), 4u);  // the API's, then the client's but the netflix-only one, which resolves to nothing
  // ordered_json keeps its objects as a sequence and compares them in that order, so the expected
  // text must also have the keys in the order the translator writes them.
  EXPECT_EQ(rules[1], json::parse(R"({"type":"field","ip":["geoip:private"],"outboundTag":"direct"})"));
  EXPECT_EQ(rules[2], json::parse(R"({"type":"field","domain":["geosite:category-games@cn","domain:example.cn"],
                                      "network":"tcp","port":"443","outboundTag":"direct"})"));
  EXPECT_EQ(rules[3]["outboundTag"], "proxy");
  // Dropped entries are reported whether their rule survived, as for geoip:xx, or vanished, as for
  // geosite:netflix.
  EXPECT_EQ(out.unresolvedGeoTags, (std::vector<std::string>{"geoip:xx", "geosite:netflix"}));
  const json& proxy = out.engine["outbounds"][0];
  EXPECT_EQ(proxy["protocol"], "trojan");
  EXPECT_EQ(proxy["streamSettings"]["tlsSettings"], json::parse(R"({"serverName":"example.org","fingerprint":"chrome"})"));
  EXPECT_EQ(out.engine["outbounds"][1]["settings"]["domainStrategy"], "UseIP");
  EXPECT_EQ(out.engine["dns"]["servers"][0], "localhost");
  EXPECT_EQ(out.engine["policy"]["levels"]["0"]["connIdle"], 300);
  EXPECT_EQ(out.connectionSessionId, "sess-1");
  ASSERT_EQ(out.listeners.size(), 1u);  // the SOCKS listener alone: the API is no TCP listener
  EXPECT_EQ(out.listeners[0].port, 1080);
}

// Proxies alone count towards "tcp" and "udp"; direct and block go to "meta", which gives 2 here
// although direct does carry UDP. An outbound with the http protocol leaves "tcp" at 1 and brings
// "udp" down to 0. The family is computed from outbounds in the engine's form, and a tag and a
// protocol are enough for it.
TEST(ConfigTranslator, TheOutboundFamilyCountsProxiesByWhatTheyCarry) {
  TranslatedConfig out = translateConfig(baseDocument(), context());
  EXPECT_EQ(out.outboundFamily, json::parse(R"({"tcp": 1, "udp": 1, "meta": 2, "by_tag": [
      {"tag": "proxy", "supports_udp": true, "kind": "proxy"}, {"tag": "direct", "supports_udp": true, "kind": "direct"},
      {"tag": "block", "supports_udp": false, "kind": "block"}]})"));
  // The HTTP proxy protocol has no UDP.
  const json family = outboundFamilyOf(json::parse(R"([{"tag": "proxy", "protocol": "http"}])"));
  EXPECT_EQ(family, json::parse(R"({"tcp": 1, "udp": 0, "meta": 0, "by_tag": [{"tag": "proxy", "supports_udp": false, "kind": "proxy"}]})"));
}

// The engine's commander would listen on a TCP port that every local user reaches; the API is
// led in from the core's Unix socket instead, and its rule comes before every rule of the client's
// (a catch-all would take the API's connections), also after a routing reload.
TEST(ConfigTranslator, LeadsTheApiInFromTheUnixSocketAheadOfEveryRule) {
  TranslatedConfig out = translateConfig(baseDocument(), context());
  EXPECT_EQ(out.engine["api"], json::parse(R"({"tag":"kq-api","services":["StatsService","HandlerService","RoutingService"]})"));
  const json& inbounds = out.engine["inbounds"];
  // The document's one SOCKS listener keeps its place at index 0 and the API's inbound follows it.
  ASSERT_EQ(inbounds.size(), 2u);
  EXPECT_EQ(inbounds[1], json::parse(R"({"tag":"kq-api-in","listen":"/run/user/1000/zuvavoroz-sockets-1000/engine-api-42.sock,0600",
                                         "protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":1,"network":"unix"}})"));
  const json apiRule = json::parse(R"({"type":"field","inboundTag":["kq-api-in"],"outboundTag":"kq-api"})");
  EXPECT_EQ(out.engine["routing"]["rules"][0], apiRule);

  // translateRouting returns the client's rules alone, and withApiRule puts the API's in front.
  // Whoever applies a reload needs both steps; the reloaded routing would otherwise lack the way
  // to the API. The checks below pin that the client's rules move back by one and that the other
  // routing keys survive.
  const json reload = translateRouting(baseDocument()["R"], context()).routing;
  const json running = withApiRule(reload);
  ASSERT_EQ(running["rules"].size(), reload["rules"].size() + 1);
  EXPECT_EQ(running["rules"][0], apiRule);
  EXPECT_EQ(running["rules"][1], reload["rules"][0]);
  EXPECT_EQ(running["domainStrategy"], reload["domainStrategy"]);
  // A routing object without a rule list still gets one, holding the API's rule.
  EXPECT_EQ(withApiRule(json::object())["rules"], json::array({apiRule}));
}

// The engine crashes at start when its server list names the system resolver twice, as the
// client's rule-mode DNS does ("system" for the CN domains, "localhost" as the last resort).
TEST(ConfigTranslator, NamesTheSystemResolverOnceWithTheDomainsOfEveryMention) {
  struct Case {
    const char* name;
    const char* servers;
    const char* expected;
  };
  const Case cases[] = {
      {"rule mode",
       R"([{"a":"223.5.5.5","p":53,"dm":["geosite:cn"]},{"a":"system","dm":["geosite:cn","domain:a.cn"],"skipFallback":false},
           "8.8.8.8","localhost"])",
       R"([{"address":"223.5.5.5","port":53,"domains":["geosite:cn"]},
           {"address":"localhost","domains":["geosite:cn","domain:a.cn"]},"8.8.8.8"])"},
      {"plain first, domains later", R"(["system","1.1.1.1",{"a":"localhost","dm":["domain:b.cn"]},{"a":"system","dm":["domain:a.cn","domain:b.cn"]}])",
       R"([{"address":"localhost","domains":["domain:b.cn","domain:a.cn"]},"1.1.1.1"])"},
      {"plain twice", R"(["system","localhost"])", R"(["localhost"])"},
      {"a filter on one mention only", R"([{"a":"system","expectIPs":["geoip:cn"]},"localhost"])", R"(["localhost"])"},
      {"a filter on every mention", R"([{"a":"system","expectIPs":["geoip:cn"]},{"a":"localhost","expectIPs":["geoip:private"]}])",
       R"([{"address":"localhost","expectIPs":["geoip:cn","geoip:private"]}])"},
      {"other servers repeat as given", R"(["8.8.8.8","8.8.8.8"])", R"(["8.8.8.8","8.8.8.8"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json document = baseDocument();
    // Replaces the server list alone; the comparison covers the whole resulting array, so order
    // and extra entries count too.
    document["D"]["sv"] = json::parse(c.servers);
    EXPECT_EQ(translateConfig(document, context()).engine["dns"]["servers"], json::parse(c.expected));
  }
}

TEST(ConfigTranslator, LanExposureWithOpenLoopbackBindsTwoListenerSetsAndNeverDropsAccounts) {
  json document = baseDocument();
  json accounts = json::parse(R"([{"user": "u", "pass": "p"}])");
  // The second inbound has accounts but no "au", and its LAN listeners must carry the accounts all
  // the same.
  document["I"] = json::array(
      {{{"t", "b1"}, {"p", 1080}, {"l", "0.0.0.0"}, {"c", "b1"},
        {"s", {{"au", "password"}, {"u", false}, {"accounts", accounts}, {"noauth_loopback", true}}}},
       {{"t", "b2"}, {"p", 1081}, {"l", "0.0.0.0"}, {"c", "b2"}, {"s", {{"accounts", accounts}, {"noauth_loopback", true}}}}});
  TranslatedConfig out = translateConfig(document, context());
  const json& inbounds = out.engine["inbounds"];
  ASSERT_EQ(inbounds.size(), 7u);  // per protocol: loopback + two LAN addresses; then the API's
  // Listeners come in groups of three per inbound, loopback first, so indexes 0 and 3 are loopback
  // and the others are LAN addresses in the context's order. The API's inbound at index 6 stays
  // out of the loop.
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    bool loopback = inbounds[i]["listen"] == "127.0.0.1";
    EXPECT_EQ(loopback, i % 3 == 0);
    if (loopback) {
      EXPECT_FALSE(inbounds[i]["settings"].contains("accounts"));
    } else {
      EXPECT_EQ(inbounds[i]["settings"]["accounts"], accounts);
      // The auth mode is checked for SOCKS alone; for the other protocol the accounts are the
      // whole check.
      if (inbounds[i]["protocol"] == "socks") {
        EXPECT_EQ(inbounds[i]["settings"]["auth"], "password");
      }
    }
  }
  EXPECT_EQ(inbounds[1]["listen"], "192.0.2.10");
  EXPECT_EQ(inbounds[2]["listen"], "2001:db8::10");

  // Without the loopback exception the wildcard listener itself carries the accounts.
  document["I"][0]["s"].erase("noauth_loopback");
  // The flag was erased from the first inbound alone, so index 0 is now its single wildcard
  // listener, while the second inbound is still split behind it.
  TranslatedConfig strict = translateConfig(document, context());
  EXPECT_EQ(strict.engine["inbounds"][0]["listen"], "0.0.0.0");
  EXPECT_EQ(strict.engine["inbounds"][0]["settings"]["accounts"], accounts);
}

// Each case breaks one thing in an otherwise valid document and expects a ConfigError whose text
// contains the given fragment. Checking the text as well shows that the document was refused for
// the intended reason and not for some side effect of the edit.
TEST(ConfigTranslator, RefusesBrokenOrUnsupportedDocumentsWithTheReason) {
  struct Case {
    const char* name;
    // Changes the document in place, through the reference.
    std::function<void(json&)> edit;
    const char* expected;
  };
  // The duplicate is reported as "direct", the engine's tag, since both entries are now written
  // d0; the unknown route target is quoted as the document wrote it. The rule set is refused
  // because context() supplies no lane sets at all. The port 70000 fits an int but lies above
  // 65535.
  std::vector<Case> cases = {
      {"no outbounds", [](json& d) { d["O"] = json::array(); }, "configuration: no outbound"},
      {"no inbounds", [](json& d) { d["I"] = json::array(); }, "configuration: no inbound listener"},
      {"bad port", [](json& d) { d["I"][0]["p"] = 70000; }, "inbound b1: port must be an integer from 1 to 65535"},
      {"unknown route target", [](json& d) { d["R"]["rl"][0]["ot"] = "p2"; }, "routing: outbound \"p2\" is not configured"},
      {"rule set the session lacks", [](json& d) { d["R"]["rl"][0]["do"] = {"ext:lane-dl"}; },
       "rule set \"ext:lane-dl\" is not one of the session's domain sets"},
      {"account without password",
       [](json& d) { d["I"][0]["s"] = {{"au", "password"}, {"accounts", {{{"user", "u"}, {"pass", ""}}}}}; },
       "an account needs a user and a password"},
      {"duplicate tag", [](json& d) { d["O"][2]["t"] = "d0"; }, "outbound direct: duplicate tag"},
      {"trojan without password", [](json& d) { d["O"][0]["s"]["sv"][0]["pw"] = ""; }, "trojan password missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt for each case, so that an edit does not reach the next one.
    json document = baseDocument();
    c.edit(document);
    try {
      translateConfig(document, context());
      // Reached when nothing was thrown. The failure is not fatal, so the remaining cases still
      // run.
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

// "ext:<name>" stands for the session's lane set: one rule per port list of a rule set, the IP
// set's networks with the rule's own port; an empty set adds no rule (it must not catch all).
TEST(ConfigTranslator, ExpandsLaneSetEntriesIntoTheSetsRules) {
  TranslateContext c = context();
  // A rule has one port condition for its whole domain list, so domains with different port lists
  // need rules of their own. An exact match becomes "full:", a suffix match becomes "domain:", and
  // the ports {80, 443} are written as "80,443".
  c.laneSets["lane-dl"] = laneSetEntries(std::vector<LaneRule>{{LaneMatch::exact, "dl.example.com", {443}},
                                                               {LaneMatch::suffix, "cdn.example.net", {80, 443}}});
  // The length is given explicitly because the literal contains NUL bytes; built from the pointer
  // alone, the string would end at the first of them.
  c.laneSets["lane-ip"] = laneSetEntries(readLip1(std::string("LIP1\0\0\0\1\0\0\0\1\0\0\0\0\x0a\0\0\0\x0a\xff\xff\xff", 24)));
  json routing = json::parse(R"({"rl": [{"tp": "f", "do": ["ext:lane-dl"], "n": "tcp", "ot": "p0", "fallbackTag": "p0"},
                                        {"tp": "f", "ip": ["ext:lane-ip"], "p": "53", "ot": "d0"}]})");
  // translateRouting is given no outbounds, so what it knows of the session's default outbound has
  // to come through the context.
  c.running.defaultOutbound = "proxy";
  json rules = translateRouting(routing, c).routing["rules"];
  // The domain rules take their ports from the set, while the address rule keeps its own "53". The
  // fallbackTag of the first rule does not appear in the engine's rules.
  EXPECT_EQ(rules, json::parse(R"([
      {"type":"field","network":"tcp","outboundTag":"proxy","domain":["full:dl.example.com"],"port":"443"},
      {"type":"field","network":"tcp","outboundTag":"proxy","domain":["domain:cdn.example.net"],"port":"80,443"},
      {"type":"field","outboundTag":"direct","ip":["10.0.0.0/8"],"port":"53"}])"));

  // The same routing document now names two empty sets. Writing its rules without the missing
  // condition would send unrelated traffic to their outbounds, so the result has to be an empty
  // list.
  c.laneSets["lane-dl"] = laneSetEntries(std::vector<LaneRule>{});
  c.laneSets["lane-ip"] = laneSetEntries(std::vector<LaneIpRange>{});
  EXPECT_TRUE(translateRouting(routing, c).routing["rules"].empty());

  // Refused in turn: a lane set mixed with an ordinary domain, an address set used as a domain
  // condition, and a name the context does not hold. Both known sets are empty by now, so an empty
  // set does not excuse a wrong use.
  for (const char* bad : {R"({"rl": [{"do": ["ext:lane-dl", "domain:a.example"], "ot": "p0"}]})",
                          R"({"rl": [{"do": ["ext:lane-ip"], "ot": "p0"}]})", R"({"rl": [{"ip": ["ext:lane-x"], "ot": "p0"}]})"}) {
    EXPECT_THROW(translateRouting(json::parse(bad), c), ConfigError) << bad;
  }
}

// A transport keeps its settings under the engine's names, a chained outbound is turned into a
// dialer setting, and an unknown protocol code is refused. The tag "chain-entry" is no compact tag
// and passes through unchanged.
TEST(ConfigTranslator, CarriesTransportsChainsAndUnknownCodesAsTheEngineNamesThem) {
  json ws = json::parse(R"({"c":"a1","s":{"vn":[{"a":"h","p":1,"us":[{"i":"id","ai":"x","sc":"auto"}]}]},
                            "ss":{"n":"ws","ws":{"pa":"/p","host":"cdn"},"so":{"mark":7,"ki":30}},"proxySettings":{"tag":"p0"},
                            "t":"chain-entry"})");
  json out = translateOutbound(ws);
  EXPECT_EQ(out["tag"], "chain-entry");
  // "ai" holds the text "x", which is no number, and the result falls back to 0.
  EXPECT_EQ(out["settings"]["vnext"][0]["users"][0]["alterId"], 0);
  // The chain hop dials through the other outbound with its whole transport, WebSocket included.
  EXPECT_EQ(out["streamSettings"],
            json::parse(R"({"network":"ws","wsSettings":{"path":"/p","host":"cdn"},"sockopt":{"mark":7,"dialerProxy":"proxy"}})"));
  // The chain target has moved to sockopt's dialerProxy, with p0 written as "proxy"; leaving the
  // old key in place would state the hop twice.
  EXPECT_FALSE(out.contains("proxySettings"));
  EXPECT_THROW(translateOutbound(json::parse(R"({"c":"zz","t":"p0"})")), ConfigError);
}

// Strict UDP: each rule that would hand UDP to an outbound without UDP gets a twin for UDP alone
// to the block outbound in front of it, and so does the default route; rules for TCP alone and for
// outbounds that carry UDP stay as they are. Without strict UDP the rules are the client's.
TEST(ConfigTranslator, StrictUdpSendsUdpForAnOutboundWithoutUdpToTheBlockOutbound) {
  // Five outbound setups come from these four nodes. Both chained nodes dial through
  // "chain-entry", so what differs between them is the exit protocol, and that decides whether the
  // proxy can carry UDP.
  const json httpNode = json::parse(R"({"c":"b2","s":{"sv":[{"a":"h","p":8080}]},"t":"p0"})");
  const json chainedShadowsocks = json::parse(R"({"c":"a4","s":{"sv":[{"a":"x","p":1,"pw":"pw","m":"aes-128-gcm"}]},
                                                  "proxySettings":{"tag":"chain-entry"},"t":"p0"})");
  const json chainedVmess = json::parse(R"({"c":"a1","s":{"vn":[{"a":"x","p":1,"us":[{"i":"id"}]}]},
                                            "proxySettings":{"tag":"chain-entry"},"t":"p0"})");
  const json entry = json::parse(R"({"c":"a3","s":{"sv":[{"a":"e","p":2,"pw":"pw"}]},"t":"chain-entry"})");
  const json rules = json::parse(R"([{"tp":"f","ip":["geoip:private"],"ot":"d0"},
                                     {"tp":"f","do":["domain:a.test"],"n":"tcp","ot":"p0"},
                                     {"tp":"f","do":["domain:b.test"],"p":"443","network":"tcp,udp","ot":"p0"},
                                     {"tp":"f","network":"udp","ot":"p0"}])");
  // Four client rules become six. The private-network rule and the TCP one stay single, and the
  // b.test rule gets its UDP twin in front, with the same domain and port. The last client rule is
  // for UDP alone, so the block rule takes its place, as nothing would be left for the proxy. One
  // more block rule at the end covers the default route.
  const json block = {{"type", "field"}, {"network", "udp"}, {"outboundTag", "block"}};
  const json strictRules = json::array(
      {json::parse(R"({"type":"field","ip":["geoip:private"],"outboundTag":"direct"})"),
       json::parse(R"({"type":"field","domain":["domain:a.test"],"network":"tcp","outboundTag":"proxy"})"),
       json::parse(R"({"type":"field","domain":["domain:b.test"],"network":"udp","port":"443","outboundTag":"block"})"),
       json::parse(R"({"type":"field","domain":["domain:b.test"],"network":"tcp,udp","port":"443","outboundTag":"proxy"})"),
       block, block});
  struct Case {
    const char* name;
    std::vector<json> outbounds;
    bool strict;
    bool udpLess;  // the proxy outbound cannot carry UDP
    // True where strict is set and the proxy lacks UDP; either one alone leaves the rules as they
    // are.
    bool rewritten;
  };
  const Case cases[] = {
      {"HTTP node, strict", {httpNode}, true, true, true},
      {"HTTP node, not strict", {httpNode}, false, true, false},
      {"chained exit whose UDP needs its own datagrams", {chainedShadowsocks, entry}, true, true, true},
      {"chained exit whose UDP rides inside its connection", {chainedVmess, entry}, true, false, false},
      {"trojan node, strict", {entry}, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json document = baseDocument();
    document["O"] = c.outbounds;
    // The trojan node used as a case of its own is tagged "chain-entry", so the first outbound is
    // retagged to be the one the rules call p0.
    document["O"][0]["t"] = "p0";
    // Needed because the first rule routes to d0. No x0 is added, which leaves the block outbound
    // for the translator to supply.
    document["O"].push_back({{"c", "b3"}, {"t", "d0"}});
    document["R"]["rl"] = rules;
    TranslateContext strict = context();
    strict.udpFailLoud = c.strict;
    TranslatedConfig out = translateConfig(document, strict);
    json clientRules = out.engine["routing"]["rules"];
    clientRules.erase(clientRules.begin());  // the API's
    EXPECT_EQ(clientRules.size(), c.rewritten ? 6u : 4u) << clientRules.dump();
    if (c.rewritten) {
      EXPECT_EQ(clientRules, strictRules);
      // The document had no block outbound: one is added for the refused UDP.
      EXPECT_EQ(out.outboundTags.back(), "block");
      EXPECT_EQ(out.engine["outbounds"].back()["protocol"], "blackhole");
    }
    // Holds without strict UDP too: the carriage records what the outbounds can do, and the policy
    // decides separately what to make of it.
    EXPECT_EQ(out.udpCarriage.udpLess.count("proxy") == 1, c.udpLess);
    // A routing reload of the running session follows the same policy.
    strict.running = out.udpCarriage;
    // The reload sees the routing part alone and learns from strict.running which outbounds lack
    // UDP. Its result has no API rule, so the counts are compared without erasing one.
    json reloaded = translateRouting(document["R"], strict).routing["rules"];
    EXPECT_EQ(reloaded.size(), c.rewritten ? 6u : 4u);
  }
}

// Each compact outbound of the node kinds the engine carries, as the engine's own configuration.
TEST(ConfigTranslator, WritesTheEngineOwnFormOfEveryProtocolItCarries) {
  struct Case {
    const char* name;
    const char* compact;
    const char* expected;  // the engine outbound without its tag
  };
  // Beyond the renaming, some values change. The fingerprint "Chrome" and the shadowsocks method
  // are lowercased, a bare rate "30" becomes "30 mbps" while "100 Mbps" stays as it is, and the
  // hysteria secret is written into the stream settings, not the server settings. Options that are
  // off or have no place in the engine's form leave no key behind, such as "ais" and "sh" when
  // false, "al" under REALITY, and "ut".
  const Case cases[] = {
      {"vless reality vision",
       R"({"c":"a2","s":{"vn":[{"a":"h","p":443,"us":[{"i":"id","en":"none","fl":"xtls-rprx-vision"}]}]},
           "ss":{"n":"tcp","sc":"reality","rs":{"sn":"www.example.com","fp":"Chrome","pk":"PUB","si":"ab12","sx":"/s",
                 "ais":false,"sh":false,"al":["h2"]},"tc":{"hdr":{"tp":"none"}}}})",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":443,"users":[{"id":"id","encryption":"none",
             "flow":"xtls-rprx-vision"}]}]},
           "streamSettings":{"network":"tcp","security":"reality","realitySettings":{"publicKey":"PUB","fingerprint":"chrome",
             "serverName":"www.example.com","shortId":"ab12","spiderX":"/s"},"tcpSettings":{"header":{"type":"none"}}}})"},
      {"vless grpc over tls",
       R"({"c":"a2","s":{"vn":[{"a":"h","p":443,"us":[{"i":"id","en":"none"}]}]},
           "ss":{"n":"grpc","gr":{"svn":"svc","mm":true},"sc":"tls","ts":{"sn":"h","al":["h2"]}}})",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":443,"users":[{"id":"id","encryption":"none"}]}]},
           "streamSettings":{"network":"grpc","security":"tls","tlsSettings":{"serverName":"h","alpn":["h2"]},
             "grpcSettings":{"serviceName":"svc","multiMode":true}}})"},
      {"vmess xhttp",
       R"({"c":"a1","s":{"vn":[{"a":"h","p":80,"us":[{"i":"id","ai":0,"sc":"auto"}]}]},
           "ss":{"n":"xhttp","xhttpSettings":{"path":"/x","host":"cdn","mode":"packet-up","headers":{"A":"b"}}}})",
       R"({"protocol":"vmess","settings":{"vnext":[{"address":"h","port":80,"users":[{"id":"id","alterId":0,"security":"auto"}]}]},
           "streamSettings":{"network":"xhttp","xhttpSettings":{"path":"/x","host":"cdn","mode":"packet-up","headers":{"A":"b"}}}})"},
      {"hysteria2",
       R"({"c":"a5","s":{"v":2,"a":"h","p":8443,"pw":"secret"},
           "ss":{"n":"hysteria","sc":"tls","hy":{"v":2,"au":"secret","cg":"bbr","up":"30","down":"100 Mbps"},"ts":{"sn":"h"}}})",
       R"({"protocol":"hysteria","settings":{"version":2,"address":"h","port":8443},
           "streamSettings":{"network":"hysteria","security":"tls","tlsSettings":{"serverName":"h"},
             "hysteriaSettings":{"version":2,"auth":"secret"},
             "finalmask":{"quicParams":{"congestion":"bbr","brutalUp":"30 mbps","brutalDown":"100 Mbps"}}}})"},
      {"wireguard",
       R"({"c":"a6","s":{"sk":"SK","a":["10.0.0.2/32"],"pr":[{"ep":"h:51820","pk":"PK","ka":25,"aip":["0.0.0.0/0"]}],"mt":1420,
           "shareTunnel":false,"rv":[1,2,3]}})",
       R"({"protocol":"wireguard","settings":{"secretKey":"SK","peers":[{"endpoint":"h:51820","publicKey":"PK","keepAlive":25,
             "allowedIPs":["0.0.0.0/0"]}],"noKernelTun":true,"address":["10.0.0.2/32"],"mtu":1420,"reserved":[1,2,3]}})"},
      {"shadowsocks 2022",
       R"({"c":"a4","s":{"m":"2022-blake3-aes-128-gcm","sv":[{"a":"h","p":8388,"pw":"S0VZ","m":"2022-BLAKE3-AES-128-GCM","ut":true}]}})",
       R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"h","port":8388,"method":"2022-blake3-aes-128-gcm",
             "password":"S0VZ"}]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json out = translateOutbound(json::parse(c.compact));
    // The compact texts name no tag, so whatever the translator sets there is not part of the
    // comparison.
    out.erase("tag");
    // Compares the whole outbound, so a surplus key fails as surely as a missing one.
    EXPECT_EQ(out, json::parse(c.expected));
  }
}

TEST(ConfigTranslator, RefusesWhatTheEngineCannotCarryWithTheReason) {
  // Some of these differ from accepted documents in one value: "ais" is refused when true but
  // dropped when false, and hysteria passes with version 2 but not 1. A missing public key and an
  // empty peer list are refused here, before the engine would see them.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"c":"a2","s":{"vn":[{"a":"h","p":1,"us":[{"i":"id"}]}]},"ss":{"n":"h2","ht":{"pa":"/"}}})", "HTTP/2 transport"},
      {R"({"c":"a3","s":{"sv":[{"a":"h","p":1,"pw":"p"}]},"ss":{"n":"tcp","sc":"tls","ts":{"sn":"h","ais":true}}})",
       "skipping certificate verification"},
      {R"({"c":"a2","s":{"vn":[{"a":"h","p":1,"us":[{"i":"id"}]}]},"ss":{"n":"tcp","sc":"reality","rs":{"sn":"h"}}})",
       "REALITY needs the server's public key"},
      {R"({"c":"a5","s":{"v":1,"a":"h","p":1}})", "only version 2 of hysteria"},
      {R"({"c":"a6","s":{"sk":"SK","pr":[]}})", "WireGuard without a peer"},
      {R"({"c":"a7","s":{"sv":[{"a":"h","p":1}]}})", "the tuic protocol is not supported"},
      {R"({"c":"anytls","s":{"sv":[{"a":"h","p":1}]}})", "the anytls protocol is not supported"},
      {R"({"c":"a4","s":{"sv":[{"a":"h","p":1,"pw":"p","m":"rc4-md5"}]}})", "shadowsocks method \"rc4-md5\""},
  };
  for (const auto& [compact, expected] : cases) {
    // The compact JSON itself names the failing case.
    SCOPED_TRACE(compact);
    try {
      translateOutbound(json::parse(compact));
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
  }
}

// The protocol is given by its full name instead of a short code. The settings match what a SOCKS
// listener needs, with "ip" equal to the address the inbound listens on.
TEST(ConfigTranslator, TheMixedListenerIsTheEngineOwnWithTheSocksSettings) {
  json document = baseDocument();
  document["I"][0]["c"] = "mixed";
  // Taken as a copy, because the translated configuration is a temporary; a reference into it
  // would dangle after this statement.
  const json inbound = translateConfig(document, context()).engine["inbounds"][0];
  EXPECT_EQ(inbound["protocol"], "mixed");
  EXPECT_EQ(inbound["settings"], json::parse(R"({"auth":"noauth","udp":true,"ip":"127.0.0.1"})"));
}

// Passwords, user ids, REALITY keys and short ids count as secrets, while the account's user name
// "u" does not. The expected lists are in byte order, so PUBKEY stands before ab12 and uuid-1
// although the user id comes first in the document.
TEST(ConfigTranslator, NamesEverySecretOfTheConfiguration) {
  json document = baseDocument();
  document["I"][0]["s"] = {{"au", "password"}, {"accounts", {{{"user", "u"}, {"pass", "lan-pass"}}}}};
  TranslatedConfig out = translateConfig(document, context());
  EXPECT_EQ(out.secrets, (std::vector<std::string>{"lan-pass", "pw"}));
  // secretsOf reads the engine's form, so a key renamed in translateOutbound has to be renamed
  // there as well, or its value drops out of the list.
  EXPECT_EQ(secretsOf(translateOutbound(json::parse(
                R"({"c":"a2","s":{"vn":[{"a":"h","p":1,"us":[{"i":"uuid-1","en":"none"}]}]},
                    "ss":{"n":"tcp","sc":"reality","rs":{"pk":"PUBKEY","si":"ab12"}}})"))),
            (std::vector<std::string>{"PUBKEY", "ab12", "uuid-1"}));
  // The hysteria secret sits in the stream settings, so looking through the server settings alone
  // would miss it.
  EXPECT_EQ(secretsOf(translateOutbound(json::parse(
                R"({"c":"a5","s":{"v":2,"a":"h","p":1},"ss":{"n":"hysteria","sc":"tls","hy":{"v":2,"au":"hy-secret"}}})"))),
            (std::vector<std::string>{"hy-secret"}));
}

}  // namespace
}  // namespace zuv
