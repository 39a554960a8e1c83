#include "native/zuvavoroz/config_translator.h"

#include <gtest/gtest.h>

#include <functional>

namespace zuv {
namespace {

using json = nlohmann::ordered_json;

TranslateContext context() {
  TranslateContext c;
  c.apiPort = 40000;
  c.lanAddresses = {"192.0.2.10", "2001:db8::10"};
  c.geositeCategories = {"cn", "category-ads-all", "category-games@cn"};
  c.geoipCountries = {"cn", "private"};
  return c;
}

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

TEST(ConfigTranslator, InstallsCompactTagsAndKeepsRulesTheDataCanResolve) {
  TranslatedConfig out = translateConfig(baseDocument(), context());
  EXPECT_EQ(out.outboundTags, (std::vector<std::string>{"proxy", "direct", "block"}));
  const json& rules = out.engine["routing"]["rules"];
  EXPECT_EQ(out.engine["routing"]["domainStrategy"], "IPIfNonMatch");
  ASSERT_EQ(rules.size(), 4u);  // the API rule, then three: the netflix-only rule resolves to nothing
  EXPECT_EQ(rules[0]["inboundTag"], json({kApiTag}));
  EXPECT_EQ(rules[1], json::parse(R"({"type":"field","ip":["geoip:private"],"outboundTag":"direct"})"));
  EXPECT_EQ(rules[2], json::parse(R"({"type":"field","domain":["geosite:category-games@cn","domain:example.cn"],
                                      "network":"tcp","port":"443","outboundTag":"direct"})"));
  EXPECT_EQ(rules[3]["outboundTag"], "proxy");
  EXPECT_EQ(out.unresolvedGeoTags, (std::vector<std::string>{"geoip:xx", "geosite:netflix"}));
  const json& proxy = out.engine["outbounds"][0];
  EXPECT_EQ(proxy["protocol"], "trojan");
  EXPECT_EQ(proxy["streamSettings"]["tlsSettings"], json::parse(R"({"serverName":"example.org"})"));
  EXPECT_EQ(out.engine["outbounds"][1]["settings"]["domainStrategy"], "UseIP");
  EXPECT_EQ(out.engine["dns"]["servers"][0], "localhost");
  EXPECT_EQ(out.engine["policy"]["levels"]["0"]["connIdle"], 300);
  EXPECT_EQ(out.connectionSessionId, "sess-1");
  ASSERT_EQ(out.listeners.size(), 2u);
  EXPECT_EQ(out.listeners[1].port, 40000);  // the statistics API, on loopback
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
    document["D"]["sv"] = json::parse(c.servers);
    EXPECT_EQ(translateConfig(document, context()).engine["dns"]["servers"], json::parse(c.expected));
  }
}

TEST(ConfigTranslator, LanExposureWithOpenLoopbackBindsTwoListenerSetsAndNeverDropsAccounts) {
  json document = baseDocument();
  json accounts = json::parse(R"([{"user": "u", "pass": "p"}])");
  document["I"] = json::array(
      {{{"t", "b1"}, {"p", 1080}, {"l", "0.0.0.0"}, {"c", "b1"},
        {"s", {{"au", "password"}, {"u", false}, {"accounts", accounts}, {"noauth_loopback", true}}}},
       {{"t", "b2"}, {"p", 1081}, {"l", "0.0.0.0"}, {"c", "b2"}, {"s", {{"accounts", accounts}, {"noauth_loopback", true}}}}});
  TranslatedConfig out = translateConfig(document, context());
  const json& inbounds = out.engine["inbounds"];
  ASSERT_EQ(inbounds.size(), 7u);  // per protocol: loopback + two LAN addresses; then the API
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    bool loopback = inbounds[i]["listen"] == "127.0.0.1";
    EXPECT_EQ(loopback, i % 3 == 0);
    if (loopback) {
      EXPECT_FALSE(inbounds[i]["settings"].contains("accounts"));
    } else {
      EXPECT_EQ(inbounds[i]["settings"]["accounts"], accounts);
      if (inbounds[i]["protocol"] == "socks") {
        EXPECT_EQ(inbounds[i]["settings"]["auth"], "password");
      }
    }
  }
  EXPECT_EQ(inbounds[1]["listen"], "192.0.2.10");
  EXPECT_EQ(inbounds[2]["listen"], "2001:db8::10");

  // Without the loopback exception the wildcard listener itself carries the accounts.
  document["I"][0]["s"].erase("noauth_loopback");
  TranslatedConfig strict = translateConfig(document, context());
  EXPECT_EQ(strict.engine["inbounds"][0]["listen"], "0.0.0.0");
  EXPECT_EQ(strict.engine["inbounds"][0]["settings"]["accounts"], accounts);
}

TEST(ConfigTranslator, RefusesBrokenOrUnsupportedDocumentsWithTheReason) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    const char* expected;
  };
  std::vector<Case> cases = {
      {"no outbounds", [](json& d) { d["O"] = json::array(); }, "configuration: no outbound"},
      {"no inbounds", [](json& d) { d["I"] = json::array(); }, "configuration: no inbound listener"},
      {"bad port", [](json& d) { d["I"][0]["p"] = 70000; }, "inbound b1: port must be an integer from 1 to 65535"},
      {"unknown route target", [](json& d) { d["R"]["rl"][0]["ot"] = "p2"; }, "routing: outbound \"p2\" is not configured"},
      {"rule set entry", [](json& d) { d["R"]["rl"][0]["do"] = {"ext:lane-dl"}; }, "rule sets (\"ext:lane-dl\") are not supported"},
      {"rule sets", [](json& d) { d["rule_sets"] = json::array({{{"name", "lane-dl"}}}); }, "rule sets are not supported"},
      {"account without password",
       [](json& d) { d["I"][0]["s"] = {{"au", "password"}, {"accounts", {{{"user", "u"}, {"pass", ""}}}}}; },
       "an account needs a user and a password"},
      {"duplicate tag", [](json& d) { d["O"][2]["t"] = "d0"; }, "outbound direct: duplicate tag"},
      {"trojan without password", [](json& d) { d["O"][0]["s"]["sv"][0]["pw"] = ""; }, "trojan password missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json document = baseDocument();
    c.edit(document);
    try {
      translateConfig(document, context());
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

TEST(ConfigTranslator, CarriesTransportsChainsAndUnknownCodesAsTheEngineNamesThem) {
  json ws = json::parse(R"({"c":"a1","s":{"vn":[{"a":"h","p":1,"us":[{"i":"id","ai":"x","sc":"auto"}]}]},
                            "ss":{"n":"ws","ws":{"pa":"/p","host":"cdn"},"so":{"mark":7,"ki":30}},"t":"chain-entry"})");
  json out = translateOutbound(ws);
  EXPECT_EQ(out["tag"], "chain-entry");
  EXPECT_EQ(out["settings"]["vnext"][0]["users"][0]["alterId"], 0);
  EXPECT_EQ(out["streamSettings"], json::parse(R"({"network":"ws","wsSettings":{"path":"/p","headers":{"Host":"cdn"}},
                                                    "sockopt":{"mark":7}})"));
  json h2 = json::parse(R"({"c":"a2","s":{"vn":[{"a":"h","p":1,"us":[{"i":"id","en":"none"}]}]},
                            "ss":{"n":"h2","ht":{"pa":"/x","host":["a","b"]}},"proxySettings":{"tag":"p0"},"t":"p2"})");
  out = translateOutbound(h2);
  EXPECT_EQ(out["streamSettings"]["network"], "http");
  EXPECT_EQ(out["streamSettings"]["httpSettings"]["host"], json({"a", "b"}));
  EXPECT_EQ(out["proxySettings"]["tag"], "proxy");
  EXPECT_THROW(translateOutbound(json::parse(R"({"c":"zz","t":"p0"})")), ConfigError);
}

}  // namespace
}  // namespace zuv
