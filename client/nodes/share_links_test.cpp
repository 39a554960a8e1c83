#include "client/nodes/share_links.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/nodes/node_test_support.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using test::base64;
using test::base64UrlUnpadded;
using test::nodeSummary;

struct LinkCase {
  std::string link;
  std::optional<std::string> expected;  // the members of the node summary that must match; none: no node
};

// Compares the members that the row names; "settings" is compared whole.
void expectNode(const std::string& link, const std::optional<ServerNode>& node, const std::optional<std::string>& expected) {
  if (!expected) {
    EXPECT_FALSE(node.has_value()) << link << " gave " << (node ? nodeSummary(*node).dump() : "");
    return;
  }
  ASSERT_TRUE(node.has_value()) << link;
  const Json actual = nodeSummary(*node);
  const Json wanted = Json::parse(*expected);
  for (const auto& [key, value] : wanted.items()) {
    EXPECT_EQ(actual[key], value) << link << "\n member " << key;
  }
}

void runTable(const std::vector<LinkCase>& cases) {
  for (const auto& c : cases) {
    const auto nodes = parseShareLinks(c.link);
    ASSERT_LE(nodes.size(), 1u) << c.link;
    expectNode(c.link, nodes.empty() ? std::nullopt : std::optional<ServerNode>(nodes.front()), c.expected);
  }
}

TEST(ShareLinks, Vmess) {
  const Json full = {{"v", "2"}, {"ps", "HK 01"},  {"add", "hk.example.com"}, {"port", "443"},
                     {"id", "uid-1"}, {"aid", 0},    {"net", "ws"},            {"host", {"a.example", " ", "b.example"}},
                     {"path", "/ws"}, {"tls", "tls"}, {"sni", "hk.example.com"}, {"kqCaps", {"c1"}},
                     {"headers", {{"X-A", "1"}}}, {"multi_mode", "yes"}};
  Json fullSettings = full;
  fullSettings["host"] = "a.example,b.example";
  fullSettings["multiMode"] = true;
  runTable({
      {"vmess://" + base64(full.dump()),
       Json{{"name", "HK 01"}, {"server", "hk.example.com"}, {"port", 443}, {"protocol", "vmess"}, {"uuid", "uid-1"},
            {"alterId", "0"}, {"network", "ws"}, {"security", "auto"}, {"caps", {"c1"}}, {"settings", fullSettings}}
           .dump()},
      {"vmess://" + base64("{}"),
       R"({"name":"Unknown","server":"","port":0,"uuid":null,"alterId":null,"network":"tcp","security":"auto","settings":{}})"},
      {"vmess://" + base64UrlUnpadded(R"({"net":"HTTP","scy":"none","port":8080.9,"tls":"none"})"),
       R"({"network":"h2","security":"none","port":8080,"settings":{"net":"HTTP","scy":"none","port":8080.9,"tls":"none"}})"},
      {"vmess://" + base64(R"({"net":"grpc","path":"/svc","mode":"","sni":null})"),
       R"({"network":"grpc","settings":{"net":"grpc","path":"/svc","mode":"","sni":null,"serviceName":"/svc"}})"},
      {"vmess://" + base64(R"({"net":"grpc","path":"/p","service_name":"real"})"),
       R"({"settings":{"net":"grpc","path":"/p","service_name":"real","serviceName":"real"}})"},
  });
  const struct {
    std::string link;
    std::string cause;
  } failures[] = {{"vmess:/x", "Invalid link format"},
                  {"vmess://" + base64("[1,2]"), "Invalid JSON format"},
                  {"vmess://@@@", "Failed to parse link: "},
                  {"vmess://" + base64("{\"ps\":\"\xff\"}"), "Failed to parse link: "}};
  for (const auto& f : failures) {
    try {
      parseVmessLink(f.link);
      ADD_FAILURE() << f.link;
    } catch (const FormatException& e) {
      EXPECT_NE(e.message().find("Failed to parse link: "), std::string::npos);
      EXPECT_NE(e.message().find(f.cause), std::string::npos) << e.message();
    }
  }
}

TEST(ShareLinks, VlessAndTrojan) {
  runTable({
      {"vless://id-1@Example.COM?type=HTTP&allowInsecure=yes&security=reality&pbk=K&sid=&headerType=&path=%2Fp"
       "&serviceName=svc&multi_mode=1&hr=3&tcpFastOpen=true&kqCaps=%5B%22a%22%2C%22a%22%5D#N%20ode",
       R"({"name":"N ode","server":"example.com","port":443,"protocol":"vless","uuid":"id-1","network":"h2","caps":["a"],
           "settings":{"uuid":"id-1","server":"example.com","port":443,"security":"reality","pbk":"K","sid":"",
                       "allowInsecure":true,"path":"/p","serviceName":"svc","multiMode":true,"handshakeRace":3,
                       "sockopt":{"tcpFastOpen":true}}})"},
      {"vless://id@h:8443", R"({"name":"vless","port":8443,"network":"tcp","caps":[],
                                "settings":{"uuid":"id","server":"h","port":8443}})"},
      {"vless://id@h:0?network=grpc&allowInsecure=maybe&flow=xtls-rprx-vision&encryption=none",
       R"({"port":443,"network":"grpc","settings":{"uuid":"id","server":"h","port":443,"encryption":"none",
                                                   "flow":"xtls-rprx-vision"}})"},
      {"vless://id@[2001:DB8::1]:443#v6", R"({"server":"2001:db8::1","name":"v6"})"},
      {"vless://id@h:44x3", std::nullopt},
      {"vless://id@[::1:443", std::nullopt},
      {"trojan://pa%40ss@T.example:8443?peer=p.example&host=h.example&allowinsecure=0&type=ws#T",
       R"({"name":"T","server":"t.example","port":8443,"protocol":"trojan","uuid":"pa%40ss","network":"ws",
           "settings":{"password":"pa%40ss","server":"t.example","port":8443,"sni":"p.example","allowInsecure":false,
                       "host":"h.example"}})"},
      {"trojan://pw@t.example?sni=&security=tls&fp=chrome&bad=%E0%A4%A&mode=gun",
       R"({"port":443,"name":"trojan","settings":{"password":"pw","server":"t.example","port":443,"security":"tls",
                                                  "sni":"","fp":"chrome","mode":"gun"}})"},
  });
}

TEST(ShareLinks, Shadowsocks) {
  runTable({
      {"ss://" + base64UrlUnpadded("aes-256-gcm:pw:x") + "@1.2.3.4:8388#SS%201",
       R"({"name":"SS 1","server":"1.2.3.4","port":8388,"protocol":"shadowsocks","uuid":"pw:x","network":null,
           "security":"aes-256-gcm","settings":{"password":"pw:x","method":"aes-256-gcm"}})"},
      {"ss://" + base64UrlUnpadded("aes-256-gcm:pw") + "@1.2.3.4", std::nullopt},
      {"ss://chacha20-ietf-poly1305:secret@Host.example:8388",
       R"({"name":"shadowsocks","server":"host.example","uuid":"secret","security":"chacha20-ietf-poly1305"})"},
      {"ss://" + base64("aes-128-gcm:pw@Host.Example:abc") + "#Name#x",
       R"({"name":"Name","server":"Host.Example","port":0,"uuid":"pw","security":"aes-128-gcm"})"},
      {"ss://" + base64("aes-128-gcm:p:w@[::1]:8388"), R"({"name":"shadowsocks","server":"[::1]","port":8388,"uuid":"p:w"})"},
      {"ss://" + base64UrlUnpadded("m:p@h:1") + "?kqCaps=%5B%22c%22%5D#n", R"({"name":"n","server":"h","caps":["c"]})"},
      {"ss://" + base64UrlUnpadded("m:p@h:1") + "?plugin=x#n", std::nullopt},
      {"ss://" + base64UrlUnpadded("no-at-sign"), std::nullopt},
      {"ss://" + base64UrlUnpadded("method-only@h:1"), std::nullopt},
  });
}

TEST(ShareLinks, Hysteria2TuicWireguardAnytls) {
  runTable({
      {"hy2://pw@H.example?sni=s.example&obfs=salamander&obfs-password=op&insecure=1",
       R"({"name":"hysteria2","server":"h.example","port":443,"protocol":"hysteria2","uuid":"pw","network":"udp",
           "settings":{"password":"pw","auth":"pw","server":"h.example","port":443,"sni":"s.example","allowInsecure":true,
                       "obfs":"salamander","obfs-password":"op"}})"},
      {"hysteria2://pw@h:9443?peer=p&sni=s#H", R"({"name":"H","port":9443,"settings":{"password":"pw","auth":"pw",
                                               "server":"h","port":9443,"sni":"p"}})"},
      {"tuic://id:pa:ss@t.example:10443?cc=bbr&disable_sni=true",
       R"({"protocol":"tuic","uuid":"id","network":null,"port":10443,
           "settings":{"uuid":"id","password":"pa:ss","server":"t.example","port":10443,"congestion_control":"bbr",
                       "alpn":"h3","sni":"t.example","udp_relay_mode":"native","disable_sni":true}})"},
      {"tuic://id@t?alpn=&udp=quic&peer=p", R"({"port":443,"settings":{"uuid":"id","password":"","server":"t","port":443,
                                            "congestion_control":"cubic","alpn":"","sni":"p","udp_relay_mode":"quic"}})"},
      {"wg://PRIV@W.example?publicKey=PUB&mtu=x&reserved=1,x,%203&keepAlive=25&allowed_ips=0.0.0.0/0#wg1",
       R"({"name":"wg1","server":"w.example","port":51820,"protocol":"wireguard","uuid":"PRIV","network":null,
           "settings":{"privateKey":"PRIV","secretKey":"PRIV","publicKey":"PUB","endpoint":"w.example:51820",
                       "address":"10.0.0.1/32","mtu":1420,"reserved":[1,0,3],"allowedIPs":"0.0.0.0/0","keepAlive":25}})"},
      {"wireguard://K@w:5000?ip=10.1.0.2/32&mtu=1280&keepAlive=x",
       R"({"name":"wireguard","settings":{"privateKey":"K","secretKey":"K","publicKey":null,"endpoint":"w:5000",
                                          "address":"10.1.0.2/32","mtu":1280,"keepAlive":0}})"},
      {"anytls://pw@A.example:8443?fingerprint=chrome&type=http&pbk=&alpn=h2",
       R"({"name":"anytls","server":"a.example","protocol":"anytls","network":"http",
           "settings":{"password":"pw","server":"a.example","port":8443,"security":"tls","sni":"a.example","alpn":"h2",
                       "fp":"chrome","pbk":""}})"},
      {"anytls://pw@a?security=none&host=h&handshake_race=2",
       R"({"network":"tcp","settings":{"password":"pw","server":"a","port":443,"security":"none","sni":"h",
                                       "handshakeRace":2}})"},
  });
}

TEST(ShareLinks, SocksAndHttp) {
  const std::string longUser(256, 'u');
  runTable({
      {"socks5://h.example:1080", R"({"name":"socks5-h.example:1080","server":"h.example","port":1080,
                                     "protocol":"socks","uuid":null,"network":"tcp","caps":[],
                                     "settings":{"server":"h.example","port":1080}})"},
      {"SOCKS5H://u%20x:p@[::1]:1080/ignored?q=1#S%20N",
       R"({"name":"S N","server":"::1","uuid":"u x","settings":{"server":"::1","port":1080,"username":"u x",
                                                                "password":"p"}})"},
      {"socks://" + base64("user:pa:ss") + "@h:1080", R"({"uuid":"user","settings":{"server":"h","port":1080,
                                                        "username":"user","password":"pa:ss"}})"},
      {"socks://plainuser@h:1080", R"({"uuid":"plainuser","settings":{"server":"h","port":1080,"username":"plainuser",
                                                                      "password":""}})"},
      {"socks5://:@h:1080", R"({"uuid":null,"settings":{"server":"h","port":1080}})"},
      {"socks5://" + longUser + ":p@h:1080", std::nullopt},
      {"socks5://h:0", std::nullopt},
      {"socks5://h:65536", std::nullopt},
      {"socks5://:1080", std::nullopt},
      {"socks5://h", std::nullopt},
      {"HTTP://user:p%40ss@H.example:8080/#P", R"({"name":"P","server":"H.example","protocol":"http","uuid":"user",
                                                 "settings":{"server":"H.example","port":8080,"username":"user",
                                                             "password":"p@ss"}})"},
      {"http://u:@h:3128", R"({"name":"http-h:3128","settings":{"server":"h","port":3128,"username":"u","password":""}})"},
      {"http://h.example:8080", std::nullopt},
      {"http://u:p@h:8080/x", std::nullopt},
      {"http://u:p@h:8080?x=1", std::nullopt},
      {"http://user@h:8080", std::nullopt},
      {"http://:p@h:8080", std::nullopt},
  });
}

TEST(ShareLinks, InHouseSchemes) {
  const Json brisel = {{"tag", ""},
                       {"settings",
                        {{"endpoint", {{"domain", ""}, {"ip", "10.0.0.2"}, {"port", "9443"}, {"extra", 1}}},
                         {"tls", {{"sni", "x"}}},
                         {"brisel", {{"k", 1}}},
                         {"kqCaps", {"ignored"}}}},
                       {"kqCaps", {"b1"}}};
  const auto briselLink = [](const Json& doc) { return "brisel://" + base64UrlUnpadded(doc.dump()); };
  runTable({
      {briselLink(brisel) + "#%E8%8A%82%E7%82%B9",
       R"({"name":"节点","server":"10.0.0.2","port":9443,"protocol":"brisel","uuid":"","network":"tcp","caps":["b1"],
           "settings":{"protocol":"brisel","tls":{"sni":"x"},"brisel":{"k":1},
                       "endpoint":{"domain":"","ip":"10.0.0.2","port":"9443","extra":1}}})"},
      {briselLink({{"tag", "B"}, {"settings", {{"endpoint", {{"domain", "b.example"}, {"port", 443}}}, {"tls", 1}}}}),
       R"({"name":"B","server":"b.example","caps":[],"settings":{"tag":"B","protocol":"brisel",
                                                                 "endpoint":{"domain":"b.example","port":443}}})"},
      {briselLink({{"settings", {{"endpoint", {{"domain", "b"}, {"port", 1}}}}}}), R"({"name":"brisel"})"},
      {briselLink({{"settings", {{"endpoint", {{"domain", "b"}, {"port", 0}}}}}}), std::nullopt},
      {briselLink({{"settings", {{"endpoint", {{"domain", "b"}}}}}}), std::nullopt},
      {briselLink({{"settings", Json::array({{{"endpoint", {{"domain", "b"}, {"port", 1}}}}})}}), std::nullopt},
      {briselLink(Json::array()), std::nullopt},
      {"brisel://#name", std::nullopt},
      {"brisel://%%%", std::nullopt},
      {"tovaque://pw@T.example?race=%7B%22count%22%3A9%7D",
       R"({"name":"tovaque","server":"t.example","port":443,"protocol":"tovaque","uuid":"pw","network":"tcp",
           "settings":{"password":"pw","server":"t.example","port":443,"security":"tls","sni":"t.example"}})"},
      {"tovaque://pw@t:8443?type=ws&race=%7B%22enabled%22%3Atrue%2C%22x%22%3A1%7D&cnReachable=on&udp_assoc=0"
       "&personaPack=%7B%22template%22%3A%7B%22template_id%22%3A%22tp-1%22%7D%7D&generatedRuntimePaths=%2Fa%2C%20%2C%2Fb"
       "&coverRoutes=%5B1%5D&h2ProfileSpec=%22x%22&domainType=&ticket=T&fp=ff&kqCaps=%5B%22k%22%5D#TV",
       R"({"name":"TV","network":"ws","caps":["k"],
           "settings":{"password":"pw","server":"t","port":8443,"security":"tls","sni":"t","fp":"ff",
                       "templateId":"tp-1","ticket":"T","cnReachable":true,"udpAssociation":false,"domainType":"",
                       "coverRoutes":[1],"generatedRuntimePaths":["/a","/b"],
                       "personaPack":{"template":{"template_id":"tp-1"}},"race":{"enabled":true}}})"},
      {"tovaque://pw@t?tid=&template-id=&templateId=&race=%7B%22enabled%22%3A1%7D&security=reality&servername=sn",
       R"({"settings":{"password":"pw","server":"t","port":443,"security":"reality","sni":"sn"}})"},
      {"tovaque://pw@t:x", std::nullopt},
  });
}

TEST(ShareLinks, TovaqueRaceOptionTakesNullMembersAsAbsent) {
  const struct {
    const char* race;
    std::optional<std::string> want;  // none: no race option
  } rows[] = {
      {R"({"enabled":true,"count":3})", R"({"enabled":true,"count":3})"},
      {R"({"enabled":null,"count":3})", R"({"count":3})"},
      {R"({"enabled":false,"count":null})", R"({"enabled":false})"},
      {R"({"enabled":null,"count":null})", std::nullopt},
      {R"({"enabled":"yes","count":3})", std::nullopt},
      {R"({"enabled":true,"count":0})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& r : rows) {
    const std::string link = "tovaque://pw@t.example?race=" + QByteArray(r.race).toPercentEncoding().toStdString();
    const auto node = fromLinkTovaque(link);
    ASSERT_TRUE(node.has_value()) << link;
    const Json& settings = node->settings();
    if (r.want) {
      EXPECT_EQ(settings.value("race", Json()), Json::parse(*r.want)) << r.race;
    } else {
      EXPECT_FALSE(settings.contains("race")) << r.race;
    }
  }
}

TEST(ShareLinks, Dispatcher) {
  const std::string vless = "vless://id@v.example:443#V";
  const std::string trojan = "trojan://pw@t.example:443#T";
  std::string block = base64(vless + "\n" + trojan);
  while (!block.empty() && block.back() == '=') block.pop_back();
  std::string wrapped;
  for (std::size_t i = 0; i < block.size(); i += 20) wrapped += block.substr(i, 20) + "\r\n";
  const std::string vmessLine = "vmess://" + base64(R"({"ps":"M","add":"m"})");
  const struct {
    std::string body;
    std::vector<std::string> names;
  } cases[] = {
      {" \t\r\n ", {}},
      {wrapped, {"V", "T"}},
      {base64(vless + "\n" + trojan), {"V", "T"}},
      {base64("plain words"), {}},
      {"VMESS://" + vmessLine.substr(8) + "\n" + vmessLine, {"M"}},
      {"SOCKS5://h:1080\nHttps://u:p@h:1\nhttps://x.example/sub\nHTTP://u:p@h:8080#H", {"socks5-h:1080", "H"}},
      {"vless://id@h:bad#X\r" + vless + "\r\n\r\n# comment\n" + vless, {"V", "V"}},
      {"  " + trojan + "  \n\tunknown://x\n", {"T"}},
      {"vmess://not-base64\n" + trojan, {"T"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (const auto& node : parseShareLinks(c.body)) names.push_back(node.name());
    EXPECT_EQ(names, c.names) << c.body;
  }
}

}  // namespace
}  // namespace kq
