/*
 * Checks the entry builder, the "proxies" reader and the YAML loader with tables of input text and
 * expected outcome. Entry rows go through runEntryTable, which parses the JSON, builds a node,
 * reduces it to a summary and compares just the members the row names, so a row says nothing about
 * what it leaves out. Document rows compare node names in order; YAML rows compare the loaded JSON
 * or the text of the FormatException. The tests share no state, so a row can be added or moved
 * without touching the others.
 */
#include "client/nodes/clash_entries.h"

#include <gtest/gtest.h>

#include "client/nodes/node_test_support.h"
#include "client/nodes/yaml_json.h"
#include "client/foundation/errors/platform_exceptions.h"

#include <cmath>
#include <limits>

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using test::nodeSummary;

// Each row: one entry (JSON text) and the members of the node summary that must match. Rows that
// give "addedSettings" compare the settings as the entry plus exactly those members.
struct EntryCase {
  // Doubles as the failure label, printed when a member of this row does not match.
  std::string entry;
  // Each key except "addedSettings" must exist in the summary: `actual` is const, and the const
  // operator[] of nlohmann's JSON requires the key to be there. A null here expects the summary to
  // hold null.
  std::string expected;
};

// EXPECT_EQ does not stop the loop, so one run reports each mismatch of the table and not just the
// first.
void runEntryTable(const std::vector<EntryCase>& cases) {
  for (const auto& c : cases) {
    const Json entry = Json::parse(c.entry);
    const Json actual = nodeSummary(fromClashConfig(entry));
    const Json wanted = Json::parse(c.expected);
    for (const auto& [key, value] : wanted.items()) {
      // The expected settings start as the whole entry, which proves that the entry's own keys
      // survive. Objects of ordered_json are equal only with the same member order, so a row lists
      // new members in the order the builder appends them, while a key the entry already has is
      // overwritten in place.
      if (key == "addedSettings") {
        Json settings = entry;
        // A null is written as a real member, not taken as a removal: the wireguard row with
        // "reserved":5 expects the key to stay with the value null.
        for (const auto& [k, v] : value.items()) settings[k] = v;
        EXPECT_EQ(actual["settings"], settings) << c.entry;
      } else {
        EXPECT_EQ(actual[key], value) << c.entry << "\n member " << key;
      }
    }
  }
}

// Without a type the keys decide: an "endpoint" or "brisel" map gives brisel, "add" with "id"
// gives vmess, "add" alone gives an empty protocol and untouched settings. In the first row the
// blank domain gives way to the ip, the text port "7443" becomes 7443 and " B " is trimmed to "B".
// Types are not case-folded: "VMess" stays as written and its ws-opts are not applied. Blank name
// candidates end in "Unknown", an unreadable port in 0.
TEST(ClashEntries, TypeInferenceAndCommonFields) {
  runEntryTable({
      {R"({"endpoint":{"domain":" ","ip":"10.0.0.9","port":"7443"},"tag":" B "})",
       R"({"protocol":"brisel","name":"B","server":"10.0.0.9","port":7443,"uuid":"","network":"tcp","addedSettings":{}})"},
      {R"({"brisel":{"k":1},"server":"b.example","port":443})", R"({"protocol":"brisel","name":"Unknown"})"},
      {R"({"add":"v.example","id":"uid","port":"443","ps":"V"})",
       R"({"protocol":"vmess","server":"v.example","uuid":"uid","alterId":"0","network":"tcp","security":"auto","name":"V"})"},
      {R"({"add":"v.example","port":1})", R"({"protocol":"","settings":{"add":"v.example","port":1}})"},
      {R"({"type":"VMess","name":"x","server":"s","port":1,"ws-opts":{"path":"/"}})",
       R"({"protocol":"VMess","network":null,"addedSettings":{}})"},
      {R"({"protocol":"trojan","password":"pw","server":"t","port":443})", R"({"protocol":"trojan","uuid":"pw"})"},
      {R"({"type":"ss","name":" ","tag":"","ps":"  ","remarks":"\t","server":"s","port":"x"})", R"({"name":"Unknown","port":0})"},
      {R"({"type":"ss","remarks":"R","server":"","port":0,"endpoint":{"domain":"d","port":9}})", R"({"name":"R","server":"d","port":9})"},
  });
}

// Precedence and differences between types are what these rows pin down. For vmess "sni" beats
// "servername", and the h2 host list ["a"," ","b"] becomes "a,b" without its blank. A "ws-opts"
// that is no map still selects ws, while the path comes from xhttp-opts. Trojan copies the ws path
// but keeps network tcp. With reality-opts, vless replaces an existing "pbk" while anytls keeps
// its own, and vmess gains no reality settings at all.
TEST(ClashEntries, TransportsRealityAndSecurity) {
  runEntryTable({
      {R"({"type":"vmess","server":"s","port":1,"uuid":"u","ws-opts":{"path":"/ws","headers":{"Host":"h.example"}},"tls":true,
           "servername":"sn","sni":"real","client-fingerprint":"chrome","alpn":["h2","http/1.1"],"cipher":"aes-128-gcm"})",
       R"({"network":"ws","security":"aes-128-gcm","addedSettings":{"host":"h.example","path":"/ws","tls":"tls","sni":"real",
                                                                  "fp":"chrome","alpn":"h2,http/1.1"}})"},
      {R"({"type":"vmess","server":"s","port":1,"grpc-opts":{"grpc-service-name":"svc","multiMode":"TRUE"},"reality-opts":{"public-key":"K"}})",
       R"({"network":"grpc","addedSettings":{"serviceName":"svc","multiMode":true}})"},
      {R"({"type":"vmess","server":"s","port":1,"h2-opts":{"host":["a"," ","b"],"path":"/h"}})",
       R"({"network":"h2","addedSettings":{"host":"a,b","path":"/h"}})"},
      {R"({"type":"vmess","server":"s","port":1,"splithttp-opts":{"mode":"auto","headers":{"X":"1"},"host":"x"}})",
       R"({"network":"splithttp","addedSettings":{"host":"x","mode":"auto","headers":{"X":"1"}}})"},
      {R"({"type":"vmess","server":"s","port":1,"xhttp-opts":{"path":"/x"},"ws-opts":"not a map"})",
       R"({"network":"ws","addedSettings":{"path":"/x"}})"},
      {R"({"type":"trojan","server":"t","port":1,"password":"pw","ws-opts":{"path":"/w"}})",
       R"({"network":"tcp","uuid":"pw","addedSettings":{"sni":"t","path":"/w"}})"},
      {R"({"type":"vless","server":"v","port":1,"uuid":"u","pbk":"old","flow":"xtls-rprx-vision",
           "reality-opts":{"public-key":"K","short-id":"ab","spider-x":"/"},"xhttp-opts":{"mode":"packet-up"}})",
       R"({"uuid":"u","network":"xhttp","addedSettings":{"sni":"v","security":"reality","pbk":"K","sid":"ab","spx":"/",
                                                         "mode":"packet-up","uuid":"u"}})"},
      {R"({"type":"vless","server":"v","port":1,"id":"no-fallback","tls":true,"network":"ws","encryption":"none","servername":"n"})",
       R"({"uuid":null,"network":"ws","addedSettings":{"sni":"n","security":"tls","encryption":"none"}})"},
      {R"({"type":"vless","server":"v","port":1,"tls":"true","security":"none"})", R"({"addedSettings":{"sni":"v","security":"none"}})"},
      {R"({"type":"anytls","server":"a","port":1,"password":"pw","pbk":"own","reality-opts":{"public-key":"K","short-id":"s"},"alpn":"h2"})",
       R"({"network":"tcp","addedSettings":{"security":"reality","sni":"a","pbk":"own","sid":"s","alpn":"h2"}})"},
  });
}

// Defaults fill only what is missing. Wireguard derives its endpoint "w:51820" from server and
// port, and keeps the list [1,2,3] as "reserved" but turns the single number 5 into null. Tuic
// takes "token" as password when no password is given. Tovaque keeps an explicitly empty "sni" or
// "security" instead of deriving one. In "kqCaps" one element that is not text voids the whole
// list, while duplicates merge into one.
TEST(ClashEntries, OtherTypes) {
  runEntryTable({
      {R"({"type":"ss","server":"s","port":8388,"cipher":"aes-256-gcm","password":"pw"})",
       R"({"protocol":"shadowsocks","uuid":"pw","security":"aes-256-gcm","network":null,"addedSettings":{}})"},
      {R"({"type":"shadowsocks2022","server":"s","port":1,"method":"2022-blake3-aes-128-gcm","password":"k"})",
       R"({"protocol":"shadowsocks","security":"2022-blake3-aes-128-gcm","addedSettings":{}})"},
      {R"({"type":"hysteria2","server":"h","port":443,"password":"pw","peer":"p"})",
       R"({"network":"udp","uuid":"pw","addedSettings":{"sni":"p"}})"},
      {R"({"type":"hysteria2","server":"h","port":443})", R"({"addedSettings":{"sni":null}})"},
      {R"({"type":"wireguard","server":"w","port":51820,"private-key":"PRIV","reserved":5})",
       R"({"uuid":"PRIV","addedSettings":{"privateKey":"PRIV","secretKey":"PRIV","publicKey":"","endpoint":"w:51820",
                                          "address":"10.0.0.1/32","mtu":1420,"reserved":null}})"},
      {R"({"type":"wireguard","endpoint":{"domain":"e","port":"2"},"publicKey":"P","ip":"10.2.0.2/32","mtu":"1280",
           "reserved":[1,2,3],"allowed-ips":["0.0.0.0/0","::/0"]})",
       R"({"server":"e","port":2,"uuid":"","addedSettings":{"privateKey":"","secretKey":"","publicKey":"P","endpoint":"e:2",
                                                            "address":"10.2.0.2/32","mtu":1280,"allowedIPs":"0.0.0.0/0,::/0"}})"},
      {R"({"type":"tuic","server":"t","port":1,"token":"tk"})",
       R"({"uuid":"","network":null,"addedSettings":{"uuid":"","password":"tk","congestion_control":"cubic",
                                                     "udp_relay_mode":"native","sni":"t"}})"},
      {R"({"type":"tuic","server":"t","port":1,"uuid":"u","password":"p","congestion-controller":"bbr","udp-relay-mode":"quic",
           "sni":"s","alpn":["h3"]})",
       R"({"uuid":"u","addedSettings":{"uuid":"u","password":"p","congestion_control":"bbr","udp_relay_mode":"quic","sni":"s",
                                       "alpn":"h3"}})"},
      {R"({"type":"tovaque","server":"tv","port":443,"password":"pw","pbk":"own","reality-opts":{"public-key":"K","spider-x":"/s"},
           "skip-cert-verify":true,"tid":"t-1","template-source":"panel","ticket":7,"cn-reachable":false,"cover-traffic":"low"})",
       R"({"uuid":"pw","network":"tcp","addedSettings":{"coverTraffic":"low","templateId":"t-1","security":"reality","sni":"tv",
                                                        "allowInsecure":true,"pbk":"own","spx":"/s","templateSource":"panel",
                                                        "ticket":7,"cnReachable":false}})"},
      {R"({"type":"tovaque","server":"tv","port":443,"security":"","sni":"","network":"grpc"})",
       R"({"network":"grpc","addedSettings":{"security":""}})"},
      {R"({"type":"socks5","server":"s","port":1080,"user":" u ","pass":"p"})",
       R"({"protocol":"socks","uuid":"u","network":"tcp","addedSettings":{"username":"u","password":"p"}})"},
      {R"({"type":"socks","server":"s","port":1080,"user":"u"})", R"({"addedSettings":{"username":"u","password":""}})"},
      {R"({"type":"http","server":"s","port":8080,"username":" ","password":"p"})",
       R"({"protocol":"http","uuid":null,"addedSettings":{}})"},
      {R"({"type":"brisel","server":"b","port":1,"kqCaps":["x","x",3]})", R"({"caps":[],"addedSettings":{}})"},
      {R"({"type":"brisel","server":"b","port":1,"kqCaps":["x","x"]})", R"({"caps":["x"],"addedSettings":{}})"},
  });
}

// Elements that cannot be read (42, broken JSON, a JSON list) cost only themselves: C after them
// still arrives, even with an unknown type. A stream of two documents gives no nodes, not those of
// the first. An aliased entry counts again, so the last row expects A twice.
TEST(ClashEntries, DocumentReading) {
  const struct {
    std::string yaml;
    std::vector<std::string> names;
  } cases[] = {
      {"proxies:\n  - {name: A, type: ss, server: s, port: 1}\n  - '{\"name\":\"B\",\"type\":\"trojan\"}'\n  - 42\n"
       "  - '{broken'\n  - '[1]'\n  - name: C\n    type: mystery\n",
       {"A", "B", "C"}},
      {"proxies:\n  - {name: A}\n---\nproxies: []\n", {}},
      {"- name: A\n", {}},
      {"proxies: {name: A}\n", {}},
      {"proxies: [\n", {}},
      {"", {}},
      {"# comment only\n", {}},
      {"port: 7890\nproxies:\n  - &a {name: A, type: ss}\n  - *a\n", {"A", "A"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (const auto& node : parseClashProxies(c.yaml)) names.push_back(node.name());
    EXPECT_EQ(names, c.names) << c.yaml;
  }
}

// Signs are accepted on decimal numbers but not on hex, so "-0x10" stays text, as does "yes". A
// quoted or !!str scalar is text whatever it looks like, and an integer too large for 64 bits
// becomes the double 1e20. The JSON library compares integers and doubles by value, so the row for
// 1e3 checks the number, not its stored type.
TEST(YamlJson, ScalarsFollowTheCoreSchema) {
  const struct {
    std::string yaml;
    Json expected;
  } cases[] = {
      {"1", 1}, {"-12", -12}, {"+7", 7}, {"0x1F", 31}, {"0o17", 15}, {"-0x10", "-0x10"}, {"1.5", 1.5}, {"1e3", 1000.0},
      {"true", true}, {"False", false}, {"yes", "yes"}, {"~", nullptr}, {"null", nullptr}, {"NULL", nullptr},
      {"'1'", "1"}, {"\"null\"", "null"}, {"!!str 12", "12"}, {"99999999999999999999", 1e20}, {"1.2.3", "1.2.3"},
      {"0x", "0x"}, {".5", 0.5}, {"-.inf", -std::numeric_limits<double>::infinity()}, {"abc", "abc"}, {"", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(loadYamlDocument(c.yaml), c.expected) << c.yaml;
  // Kept out of the table because NaN is not equal to itself, so EXPECT_EQ could not pass.
  EXPECT_TRUE(std::isnan(loadYamlDocument(".NaN").get<double>()));
}

TEST(YamlJson, MapsKeepOrderAndLaterKeysReplace) {
  // Comparing the dumped text makes member order part of the check: the second "b" replaces the
  // value 1 with 3 but keeps the first position. Keys that are not text become text, down to the
  // list key "[1,2]".
  EXPECT_EQ(loadYamlDocument("b: 1\na: 2\nb: 3\n1: x\n~: y\n[1, 2]: z\nt: {q: }\n").dump(),
            R"({"b":3,"a":2,"1":"x","null":"y","[1,2]":"z","t":{"q":null}})");
  std::string big = "{";
  // Forty pairs over twenty keys: k0 is written at i = 0 and i = 20, so 20 must win, and k19 at 19
  // and 39, so 39 must win. The comma left after the last pair is legal in a flow map.
  for (int i = 0; i < 40; ++i) big += "k" + std::to_string(i % 20) + ": " + std::to_string(i) + ", ";
  big += "}";
  const Json map = loadYamlDocument(big);
  ASSERT_EQ(map.size(), 20u);
  EXPECT_EQ(map.begin().key(), "k0");
  EXPECT_EQ(map["k0"], 20);
  EXPECT_EQ(map["k19"], 39);
}

TEST(YamlJson, HostileDocumentsAreRefused) {
  // Each level lists the one before it ten times: a0 stands for 10 values, a1 for 100, a9 for 10
  // to the power of 10. Ten short lines would thus fill memory if aliases were expanded without a
  // limit.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) laughs += "*a" + std::to_string(i - 1) + (k < 9 ? ", " : "");
    laughs += "]\n";
  }
  // This and the next line pin the depth limit from both sides: 64 nested lists load, 65 are
  // refused.
  const std::string nest64 = std::string(64, '[') + std::string(64, ']');
  const std::string nest65 = std::string(65, '[') + std::string(65, ']');
  // The lists are never closed, yet the expected error is the one about depth, so the limit must
  // act during reading, before the missing brackets are noticed.
  const std::string nest5000 = std::string(5000, '[');
  const struct {
    std::string yaml;
    std::string error;  // empty: loads
  } cases[] = {
      {laughs, "expands beyond"},
      {nest64, ""},
      {nest65, "nested too deeply"},
      {nest5000, "nested too deeply"},
      {"a: 1\n---\nb: 2\n", "Only expected one document."},
      {"a: 1\n...\n", ""},
      {"a: *nothing\n", "FormatException"},
      {"a: [1, 2\n", "FormatException"},
      {"\t- x: [\n", "FormatException"},
  };
  for (const auto& c : cases) {
    try {
      loadYamlDocument(c.yaml);
      // Reached only when loading succeeded, so a row that names an error fails here.
      EXPECT_TRUE(c.error.empty()) << c.yaml.substr(0, 60);
    } catch (const FormatException& e) {
      // Searching for an empty text succeeds at position 0, so this check cannot fail a row that
      // should have loaded; the next one does that.
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.yaml.substr(0, 60) << ": " << e.what();
      EXPECT_FALSE(c.error.empty()) << e.what();
    }
  }
  // A small alias fan-out within the allowance still loads.
  EXPECT_EQ(loadYamlDocument("a: &a {k: [1, 2]}\nb: [*a, *a, *a]\n")["b"][2]["k"][1], 2);
}

}  // namespace
}  // namespace kq
