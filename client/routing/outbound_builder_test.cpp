/*
 * Pins the exact text the outbound builder produces. A short node description becomes a
 * ServerNode, the node is built into an outbound, and the compact dump is compared with a literal.
 * Because ordered_json keeps insertion order, a moved key fails a row just as a changed value
 * does. Two tables hold builds that succeed; two local lists hold nodes whose build must raise
 * FormatException or SettingTypeError, which failureOf turns into a text that can be compared. The
 * rows share no mutable state, so they can be added or moved freely.
 */
#include "client/routing/outbound_builder.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/nodes/model/server_node.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// One small node: server "s.lan", port 443, name "n".
struct NodeFixture {
  // Has no default, so a row that left it out would hold a null pointer. Designated initializers
  // must follow the declaration order of these fields, so moving a field breaks the rows that name
  // it. The spelling reaches the node unchanged: "VMESS" is expected to build nothing.
  const char* protocol;
  // JSON text that makeNode parses. The empty map as default lets a row list just the options it
  // is about.
  std::string settings = "{}";
  // Set by default, so "id" turns up in the expected texts wherever the uuid serves as the
  // credential: "i" for vmess, "pw" for trojan, "sk" for wireguard. Rows about a missing
  // credential must clear it with std::nullopt, or the fallback hides the error.
  std::optional<std::string> uuid = "id";
  // Left unset, vmess and vless are expected to write "n":"tcp".
  std::optional<std::string> network = std::nullopt;
  // The node's own field, separate from a "security" key inside settings. In the vmess and
  // shadowsocks rows it carries the cipher, such as "aes-128-gcm", while the stream security of
  // those vmess rows comes from the "tls" option.
  std::optional<std::string> security = std::nullopt;
  // Text, not a number: "2" must come out as "ai":2, and both an unset value and the unreadable
  // "x" as "ai":0.
  std::optional<std::string> alterId = std::nullopt;
  // A null pointer means no capability list at all, while "[]" means a list that is empty. Both
  // must leave "kqCaps" out of the result.
  const char* caps = nullptr;
};

// Malformed JSON in a row throws from here, before the builder runs. In the golden tests that ends
// the whole test; in failureOf it is reported as another error.
ServerNode makeNode(const NodeFixture& fixture) {
  // Stays empty unless the row gives a text, so that a missing list and an empty one reach the
  // node as different values.
  std::optional<Json> caps;
  if (fixture.caps != nullptr) caps = Json::parse(fixture.caps);
  // The uuid, alterId, network and security arguments all have the same optional text type, so
  // swapping two of them still compiles. Their order here also differs from the fixture, where
  // alterId comes after security.
  return ServerNode("s.lan", "n", 443, fixture.protocol, Json::parse(fixture.settings), fixture.uuid, fixture.alterId, fixture.network,
                    fixture.security, caps);
}

// One successful build: a label, the node and the outbound expected from it.
struct GoldenRow {
  // Printed through SCOPED_TRACE when the row fails, so it should tell the row apart from its
  // neighbours.
  const char* what;
  NodeFixture node;
  // Must match dump() with no indent: no blanks between tokens and keys in the order they were
  // written. An unsupported protocol is expected as "{}", even when the node has capabilities.
  const char* want;
};

// Similar options differ by protocol, and these rows hold the differences fixed. A boolean
// "tls":true turns TLS on for vless but not for vmess, which needs the text "tls". Trojan and
// anytls write "sc":"tls" even when security is "none". In "vmess ws tls" the texts are converted:
// "hr":"250" gives 250, "tcpNoDelay":"1" gives true and "h2,http/1.1" gives two entries, yet for
// vless grpc the text "true" as multiMode gives false. An empty alpn gives "al":[] for vless
// reality and no "al" for anytls reality.
const GoldenRow kGolden[] = {
    {"vmess defaults", {.protocol = "vmess"},
     R"({"c":"a1","s":{"vn":[{"a":"s.lan","p":443,"us":[{"i":"id","ai":0,"sc":"auto"}]}]},"ss":{"n":"tcp"}})"},
    {"vmess capitals unsupported", {.protocol = "VMESS", .caps = R"(["x"])"}, "{}"},
    {"vmess bad alterId, bool tls", {.protocol = "vmess", .settings = R"({"tls":true})", .alterId = "x"},
     R"({"c":"a1","s":{"vn":[{"a":"s.lan","p":443,"us":[{"i":"id","ai":0,"sc":"auto"}]}]},"ss":{"n":"tcp"}})"},
    {"vmess ws tls", {.protocol = "vmess", .settings = R"({"tls":"tls","sni":"x.lan","alpn":"h2,http/1.1","fp":"chrome","hr":"250","host":"h.lan","path":"/p","tcpNoDelay":"1"})", .network = "ws", .security = "aes-128-gcm", .alterId = "2"},
     R"({"c":"a1","s":{"vn":[{"a":"s.lan","p":443,"us":[{"i":"id","ai":2,"sc":"aes-128-gcm"}]}]},"ss":{"n":"ws","ws":{"pa":"/p","host":"h.lan"},"sc":"tls","ts":{"sn":"x.lan","al":["h2","http/1.1"],"fp":"chrome","handshakeRace":250},"so":{"tcpNoDelay":true}}})"},
    {"vmess tls without inputs", {.protocol = "vmess", .settings = R"({"tls":"tls"})", .network = "grpc"},
     R"({"c":"a1","s":{"vn":[{"a":"s.lan","p":443,"us":[{"i":"id","ai":0,"sc":"auto"}]}]},"ss":{"n":"grpc","gr":{},"sc":"tls"}})"},
    {"vless defaults", {.protocol = "vless", .uuid = std::nullopt},
     R"({"c":"a2","s":{"vn":[{"a":"s.lan","p":443,"us":[{"i":"","en":"none"}]}]},"ss":{"n":"tcp","tc":{"hdr":{"tp":"none"}}}})"},
    {"vless bool tls, flow", {.protocol = "vless", .settings = R"({"tls":true,"flow":"xtls-rprx-vision","encryption":"x"})"},
     R"({"c":"a2","s":{"vn":[{"a":"s.lan","p":443,"us":[{"i":"id","en":"x","fl":"xtls-rprx-vision"}]}]},"ss":{"n":"tcp","tc":{"hdr":{"tp":"none"}},"sc":"tls"}})"},
    {"vless tcp http header", {.protocol = "vless", .settings = R"({"headerType":"http","host":"a.lan, ,b.lan","path":"/x"})"},
     R"({"c":"a2","s":{"vn":[{"a":"s.lan","p":443,"us":[{"i":"id","en":"none"}]}]},"ss":{"n":"tcp","tc":{"hdr":{"tp":"http","rq":{"hd":{"h":["a.lan","b.lan"]},"pa":["/x"]}}}}})"},
    {"vless ws no path", {.protocol = "vless", .network = "ws"},
     R"({"c":"a2","s":{"vn":[{"a":"s.lan","p":443,"us":[{"i":"id","en":"none"}]}]},"ss":{"n":"ws","ws":{"pa":"/"}}})"},
    {"vless xhttp", {.protocol = "vless", .settings = R"({"headers":{"X":"1"},"mode":"auto","security":"tls","sni":""})", .network = "xhttp"},
     R"({"c":"a2","s":{"vn":[{"a":"s.lan","p":443,"us":[{"i":"id","en":"none"}]}]},"ss":{"n":"xhttp","xhttpSettings":{"path":"/","headers":{"X":"1"},"mode":"auto"},"sc":"tls","ts":{"sn":""}}})"},
    {"vless splithttp empty headers", {.protocol = "vless", .settings = R"({"headers":{},"path":"/s"})", .network = "splithttp"},
     R"({"c":"a2","s":{"vn":[{"a":"s.lan","p":443,"us":[{"i":"id","en":"none"}]}]},"ss":{"n":"splithttp","xhttpSettings":{"path":"/s"}}})"},
    {"vless h2 empty", {.protocol = "vless", .network = "h2"},
     R"({"c":"a2","s":{"vn":[{"a":"s.lan","p":443,"us":[{"i":"id","en":"none"}]}]},"ss":{"n":"h2","ht":{}}})"},
    {"vless grpc multiMode text", {.protocol = "vless", .settings = R"({"serviceName":"svc","multiMode":"true"})", .network = "grpc"},
     R"({"c":"a2","s":{"vn":[{"a":"s.lan","p":443,"us":[{"i":"id","en":"none"}]}]},"ss":{"n":"grpc","gr":{"svn":"svc","mm":false}}})"},
    {"vless reality host as sni, empty alpn", {.protocol = "vless", .settings = R"({"security":"reality","host":"h.lan","pbk":"KEY","sid":"ab","spx":"/","fp":"chrome","alpn":""})", .network = "ws"},
     R"({"c":"a2","s":{"vn":[{"a":"s.lan","p":443,"us":[{"i":"id","en":"none"}]}]},"ss":{"n":"ws","ws":{"pa":"/","host":"h.lan"},"sc":"reality","rs":{"sn":"h.lan","fp":"chrome","pk":"KEY","si":"ab","sx":"/","ais":false,"sh":false,"al":[]}}})"},
    {"trojan none security, host for sn", {.protocol = "trojan", .settings = R"({"security":"none","host":" a.lan ,b.lan","skip-cert-verify":true})"},
     R"({"c":"a3","s":{"sv":[{"a":"s.lan","p":443,"pw":"id"}]},"ss":{"n":"tcp","sc":"tls","ts":{"sn":"a.lan","ais":true}}})"},
    {"trojan tcp header type", {.protocol = "trojan", .settings = R"({"headerType":"http"})"},
     R"({"c":"a3","s":{"sv":[{"a":"s.lan","p":443,"pw":"id"}]},"ss":{"n":"tcp","sc":"tls","tc":{"hdr":{"tp":"http"}},"ts":{"sn":"s.lan"}}})"},
    {"trojan reality from server", {.protocol = "trojan", .settings = R"({"security":"reality","pbk":"K","allowInsecure":true,"reality-opts":{"hr":80}})", .network = "grpc"},
     R"({"c":"a3","s":{"sv":[{"a":"s.lan","p":443,"pw":"id"}]},"ss":{"n":"grpc","sc":"reality","gr":{},"rs":{"sn":"s.lan","pk":"K","handshakeRace":80,"ais":true,"sh":false}}})"},
    {"anytls reality empty alpn", {.protocol = "anytls", .settings = R"({"security":"reality","pbk":"K","alpn":""})"},
     R"({"c":"anytls","s":{"sv":[{"a":"s.lan","p":443,"pw":"id"}]},"ss":{"n":"tcp","sc":"reality","rs":{"pk":"K","ais":false,"sh":false}}})"},
    {"anytls tls", {.protocol = "anytls", .settings = R"({"security":"none","sni":"a.lan","allowInsecure":true,"alpn":["h2"]})"},
     R"({"c":"anytls","s":{"sv":[{"a":"s.lan","p":443,"pw":"id"}]},"ss":{"n":"tcp","sc":"tls","ts":{"sn":"a.lan","ais":true,"al":["h2"]}}})"},
    {"shadowsocks default method", {.protocol = "shadowsocks", .caps = "[]"},
     R"({"c":"a4","s":{"m":"aes-128-gcm","sv":[{"a":"s.lan","p":443,"pw":"id","m":"aes-128-gcm","ut":true}]}})"},
    {"shadowsocks caps", {.protocol = "shadowsocks", .security = "chacha20-ietf-poly1305", .caps = R"(["udp","mux"])"},
     R"({"c":"a4","s":{"m":"chacha20-ietf-poly1305","sv":[{"a":"s.lan","p":443,"pw":"id","m":"chacha20-ietf-poly1305","ut":true}]},"kqCaps":["udp","mux"]})"},
    {"hysteria2 from uuid", {.protocol = "hysteria2", .settings = R"({"up":100,"down":"","sni":"a.lan","insecure":1})"},
     R"({"c":"a5","s":{"v":2,"a":"s.lan","p":443,"pw":"id"},"ss":{"n":"hysteria","sc":"tls","hy":{"v":2,"au":"id","cg":"bbr","up":"100"},"ts":{"sn":"a.lan"}}})"},
    {"hysteria2 password wins", {.protocol = "hysteria2", .settings = R"({"password":"pw","auth":"au","congestion":"cubic","so":{"mark":3}})"},
     R"({"c":"a5","s":{"v":2,"a":"s.lan","p":443,"pw":"pw"},"ss":{"n":"hysteria","sc":"tls","hy":{"v":2,"au":"pw","cg":"cubic"},"so":{"mark":3}}})"},
    {"tuic defaults", {.protocol = "tuic"},
     R"({"c":"a7","s":{"sv":[{"a":"s.lan","p":443,"ui":"id","pw":"","cc":"cubic","ur":"native"}]},"ss":{"sc":"tls","ts":{"sn":"s.lan","al":["h3"],"ais":false}}})"},
    {"tuic alpn list text", {.protocol = "tuic", .settings = R"({"alpn":" h3 ,,h2","uuid":"u2","password":"p","skip-cert-verify":true,"hr":5})"},
     R"({"c":"a7","s":{"sv":[{"a":"s.lan","p":443,"ui":"u2","pw":"p","cc":"cubic","ur":"native"}]},"ss":{"sc":"tls","ts":{"sn":"s.lan","al":["h3","h2"],"ais":true,"handshakeRace":5}}})"},
    {"wireguard defaults", {.protocol = "wireguard", .settings = R"({"publicKey":"PK"})"},
     R"({"c":"a6","s":{"sk":"id","a":["10.0.0.1/32"],"pr":[{"ep":"s.lan:443","pk":"PK"}],"mt":1420,"shareTunnel":false}})"},
    {"wireguard full", {.protocol = "wireguard", .settings = R"({"privateKey":"SK","publicKey":"PK","address":["10.1.0.2/32","fd00::2/128"],"mtu":1280,"keepAlive":25,"allowedIPs":"0.0.0.0/0, ::/0","reserved":[1,2,3],"shareTunnel":true})"},
     R"({"c":"a6","s":{"sk":"SK","a":["10.1.0.2/32","fd00::2/128"],"pr":[{"ep":"s.lan:443","pk":"PK","ka":25,"aip":["0.0.0.0/0","::/0"]}],"mt":1280,"shareTunnel":true,"rv":[1,2,3]}})"},
    {"socks blank username", {.protocol = "socks", .settings = R"({"username":"  "})"},
     R"({"c":"b1","s":{"sv":[{"a":"s.lan","p":443}]}})"},
    {"http user no password, tls", {.protocol = "http", .settings = R"({"username":"u","tls":"true","servername":" sv.lan ","client-fingerprint":"chrome"})"},
     R"({"c":"b2","s":{"sv":[{"a":"s.lan","p":443,"us":[{"user":"u","pass":""}]}]},"ss":{"n":"tcp","sc":"tls","ts":{"sn":"sv.lan","fp":"chrome"}}})"},
    {"unknown protocol", {.protocol = "ssr", .caps = R"(["x"])"}, "{}"},
};

// Checks what buildForNode returns on its own. The "t" tag and the default socket options are
// added later by ProxyConfig::buildOutbounds, so they must not appear in the expected texts.
TEST(CoreOutboundBuilder, GoldenOutbounds) {
  // EXPECT_EQ lets the loop go on after a mismatch, so one run shows every differing row. An
  // exception from a build is not caught here and would stop the loop.
  for (const auto& row : kGolden) {
    SCOPED_TRACE(row.what);
    // Compares texts rather than JSON values, since the key order is part of what is being
    // checked.
    EXPECT_EQ(CoreOutboundBuilder::buildForNode(makeNode(row.node)).dump(), row.want);
  }
}


// For brisel, the 43 base64url characters of the first key decode to 32 bytes, hence 64 hex
// digits, and the short id "q83v-_" decodes to the four bytes abcdeffb. An endpoint port given as
// the text "8443" is passed over for the node's 443, while the number 8443 is used. A poolSize of
// 2.5 becomes 2. For tovaque, the outer "cover-traffic" value "top" beats "block" in the nested
// block, the nested templateId "own" beats the persona pack's "tpl", and of the socket options
// just "mark" is left.
const GoldenRow kInHouse[] = {
    {"brisel minimal", {.protocol = "brisel", .settings = R"({"tls":{"publicKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"}})", .caps = R"(["q"])"},
     R"({"c":"brisel","s":{"endpoint":{"domain":"s.lan","port":443},"tls":{"publicKey":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},"brisel":{"transport_pref":["udp","tcp"]}},"kqCaps":["q"]})"},
    {"brisel full", {.protocol = "brisel", .settings = R"({"ip":"9.9.9.9","endpoint":{"ip":"1.2.3.4","domain":"1.2.3.4","port":"8443"},"tls":{"sni":"a.lan","alpn_tcp":["h2"],"alpn_udp":"h3","_brisel_public_key_hex":"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F","shortId":"ABCDEF0123456789","fingerprint":"chrome","spiderX":"/","handshakeRace":"7","poolSize":2.5,"h2InitialWindowSize":null},"brisel":{"transport_pref":["tcp",1],"tokenVersion":"2","0rtt_enabled":true,"session_path":"/s","key_epoch":3,"user_id_hex":"ff","session_resume_window_secs":"60","master_key_hex":null}})"},
     R"({"c":"brisel","s":{"endpoint":{"ip":"1.2.3.4","port":443},"tls":{"sni":"a.lan","alpn_tcp":["h2"],"publicKey":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f","shortId":"abcdef0123456789","fingerprint":"chrome","spiderX":"/","handshakeRace":7,"poolSize":2,"h2InitialWindowSize":null},"brisel":{"transport_pref":["tcp","1"],"token_version":2,"0rtt_enabled":true,"session_path":"/s","key_epoch":3,"user_id_hex":"ff","session_resume_window_secs":60}}})"},
    {"brisel base64url short id", {.protocol = "brisel", .settings = R"({"tls":{"_brisel_public_key_hex":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f","shortId":"q83v-_"},"endpoint":{"port":8443}})"},
     R"({"c":"brisel","s":{"endpoint":{"domain":"s.lan","port":8443},"tls":{"publicKey":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f","shortId":"abcdeffb"},"brisel":{"transport_pref":["udp","tcp"]}}})"},
    {"tovaque defaults", {.protocol = "tovaque"},
     R"({"c":"tovaque","s":{"address":"s.lan","port":443,"password":"id"},"ss":{"n":"tcp","sc":"tls"}})"},
    {"tovaque none security", {.protocol = "tovaque", .settings = R"({"security":"none","sni":"a.lan","ticket":"t","h2_profile_spec":{"v":1},"h2ProfileSpec":"text"})", .uuid = std::nullopt},
     R"({"c":"tovaque","s":{"address":"s.lan","port":443,"password":"","serverName":"a.lan","ticket":"t"},"ss":{"n":"tcp","sc":"none"}})"},
    {"tovaque options", {.protocol = "tovaque", .settings = R"({"cover-traffic":"top","tovaque":{"coverTraffic":"block","mode":"m","templateId":"own"},"persona_pack":{"template":{"template_id":"tpl"}},"so":{"fragment-packets":"1-3","tcpFastOpen":true,"mark":5}})"},
     R"({"c":"tovaque","s":{"address":"s.lan","port":443,"password":"id","templateId":"own"},"ss":{"n":"tcp","sc":"tls","so":{"mark":5},"tovaque":{"coverTraffic":"top","mode":"m","templateId":"own","personaPack":{"template":{"template_id":"tpl"}},"fragment":{"packets":"1-3"}}}})"},
    {"tovaque reality", {.protocol = "tovaque", .settings = R"({"security":"reality","pbk":"K","sni":"a.lan","alpn":"h2","h2ProfileSpec":[1]})"},
     R"({"c":"tovaque","s":{"address":"s.lan","port":443,"password":"id","serverName":"a.lan","h2ProfileSpec":[1]},"ss":{"n":"tcp","sc":"reality","rs":{"sn":"a.lan","pk":"K","ais":false,"sh":false,"al":["h2"]}}})"},
};

// The same exact comparison for brisel and tovaque, whose settings use longer key names and, for
// brisel, no stream settings at all.
TEST(CoreOutboundBuilder, GoldenInHouseOutbounds) {
  for (const auto& row : kInHouse) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(CoreOutboundBuilder::buildForNode(makeNode(row.node)).dump(), row.want);
  }
}

// Builds the node and returns the message of the expected exception type E. Any other outcome
// gives a text that no row expects, so a wrong type or a missing error fails the comparison
// instead of ending the test.
template <typename E>
std::string failureOf(const NodeFixture& fixture) {
  // Handlers are tried from top to bottom, so the one for E must stay ahead of the general one,
  // which would otherwise take the exception first.
  try {
    // The result is dropped, because all that matters is whether the call throws. Making the node
    // inside the try block also brings a badly written row into the report.
    CoreOutboundBuilder::buildForNode(makeNode(fixture));
  } catch (const E& e) {
    // For SettingTypeError this is the bare message, without the "TypeError: " put in front of it
    // for the base class.
    return e.message();
  } catch (const std::exception& e) {
    // The prefix keeps an exception of the wrong type from matching, even if its text is the
    // expected one.
    return std::string("other error: ") + e.what();
  }
  // Reached when the build succeeds where it should have failed.
  return "no error";
}

// The bytes 00 to 1f as 64 lower-case hex digits. Rows about the short id or transport_pref need a
// valid key like this one, so that the key check passes and the error comes from the option being
// tested.
const std::string kKey64 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// The full messages are compared, including the node name and protocol label, so rewording one in
// the builder means changing its row here.
TEST(CoreOutboundBuilder, FormatErrors) {
  // A credential that is present but unusable must not fall through to the uuid: an empty
  // hysteria2 password and a numeric wireguard secretKey both fail although the uuid is "id". With
  // neither key given, wireguard reports the secret key first, so the publicKey row relies on the
  // default uuid to get that far. A pbk of blanks counts as missing, and so does a number.
  const struct {
    NodeFixture node;
    // The dash and the less-or-equal sign are spelled as UTF-8 bytes. The blank after each is
    // needed: a hex escape takes in as many hex digits as follow, so "\xA4" directly before "16"
    // would become one longer escape.
    std::string want;
  } rows[] = {
      {{.protocol = "hysteria2", .uuid = std::nullopt},
       "hysteria2 outbound: auth missing for node \"n\" - no password/auth/uuid source resolved"},
      {{.protocol = "hysteria2", .settings = R"({"password":""})"},
       "hysteria2 outbound: auth missing for node \"n\" - no password/auth/uuid source resolved"},
      {{.protocol = "wireguard", .uuid = std::nullopt},
       "wireguard outbound: secretKey missing for node \"n\" - no secretKey/privateKey/uuid source resolved"},
      {{.protocol = "wireguard", .settings = R"({"secretKey":5})"},
       "wireguard outbound: secretKey missing for node \"n\" - no secretKey/privateKey/uuid source resolved"},
      {{.protocol = "wireguard"}, "wireguard outbound: publicKey missing for node \"n\""},
      {{.protocol = "vless", .settings = R"({"security":"reality","pbk":"   "})"},
       "reality outbound: pbk missing for vless node \"n\" - REALITY requires a non-empty public key"},
      {{.protocol = "trojan", .settings = R"({"security":"reality"})"},
       "reality outbound: pbk missing for trojan node \"n\" - REALITY requires a non-empty public key"},
      {{.protocol = "tovaque", .settings = R"({"security":"reality","pbk":7})"},
       "reality outbound: pbk missing for tovaque node \"n\" - REALITY requires a non-empty public key"},
      {{.protocol = "brisel"},
       "brisel outbound: tls.publicKey missing \xE2\x80\x94 middleware must emit either publicKey (base64url) or "
       "_brisel_public_key_hex (64 lowercase hex)"},
      // 31 bytes decode to 62 digits.
      {{.protocol = "brisel", .settings = R"({"tls":{"publicKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg"}})"},
       "brisel outbound: tls.publicKey must be 64 hex chars, got 62"},
      {{.protocol = "brisel", .settings = R"({"tls":{"_brisel_public_key_hex":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1"}})"},
       "brisel outbound: tls.publicKey must be 64 hex chars, got 63"},
      {{.protocol = "brisel", .settings = R"({"tls":{"_brisel_public_key_hex":"g00102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"}})"},
       "brisel outbound: tls.publicKey must be lowercase hex (0-9, a-f)"},
      {{.protocol = "brisel", .settings = R"({"tls":{"publicKey":"A"}})"},
       "brisel outbound: tls.publicKey base64url decode failed: Invalid padding at offset 1"},
      {{.protocol = "brisel", .settings = R"({"tls":{"publicKey":"AB*D"}})"},
       "brisel outbound: tls.publicKey base64url decode failed: Invalid character at offset 2"},
      // 17 hex digits are not a hex short id and do not decode as base64url (length 1 mod 4).
      {{.protocol = "brisel", .settings = R"({"tls":{"_brisel_public_key_hex":")" + kKey64 + R"(","shortId":"0123456789abcdef0"}})"},
       "brisel outbound: tls.publicKey base64url decode failed: Invalid padding at offset 17"},
      // 18 hex digits decode to 13 bytes.
      {{.protocol = "brisel", .settings = R"({"tls":{"_brisel_public_key_hex":")" + kKey64 + R"(","shortId":"0123456789abcdef01"}})"},
       "brisel outbound: tls.shortId must be \xE2\x89\xA4 16 hex chars, got 26"},
      {{.protocol = "brisel", .settings = R"({"tls":{"_brisel_public_key_hex":")" + kKey64 + R"(","shortId":12}})"},
       "brisel outbound: tls.shortId must be a string, got number"},
      {{.protocol = "brisel", .settings = R"({"tls":{"_brisel_public_key_hex":")" + kKey64 + R"(","_brisel_short_id_hex":"XY"}})"},
       "brisel outbound: tls.shortId must be lowercase hex (0-9, a-f)"},
      {{.protocol = "brisel", .settings = R"({"tls":{"_brisel_public_key_hex":")" + kKey64 + R"("},"brisel":{"transport_pref":"udp"}})"},
       "brisel outbound: transport_pref must be a JSON array, got string"},
  };
  // These rows have no label, so the settings text is printed to identify a failing one. For rows
  // that keep the default it is just "{}".
  for (const auto& row : rows) EXPECT_EQ(failureOf<FormatException>(row.node), row.want) << row.node.settings;
}

// Covers options that hold a value of the wrong kind and must stop the build rather than be
// converted or ignored.
TEST(CoreOutboundBuilder, MistypedTextOptionsFailTheBuild) {
  // Each row adds what its protocol needs to reach the bad option, such as a pbk for reality or a
  // publicKey for wireguard. An alpn list is refused for vless reality and tuic, though anytls
  // accepts one in the golden rows. An mtu of "1400" is not read as a number, and a keepAlive of
  // 2.5 is not rounded.
  const NodeFixture rows[] = {
      {.protocol = "vmess", .settings = R"({"path":5})", .network = "ws"},
      {.protocol = "vless", .settings = R"({"security":true})"},
      {.protocol = "vless", .settings = R"({"security":"reality","pbk":"K","alpn":["h2"]})"},
      {.protocol = "trojan", .settings = R"({"sni":1})"},
      {.protocol = "hysteria2", .settings = R"({"congestion":1})"},
      {.protocol = "tuic", .settings = R"({"alpn":["h3"]})"},
      {.protocol = "wireguard", .settings = R"({"publicKey":"PK","mtu":"1400"})"},
      {.protocol = "wireguard", .settings = R"({"publicKey":"PK","keepAlive":2.5})"},
      {.protocol = "tovaque", .settings = R"({"fp":{}})"},
  };
  // A search that may start no later than position 0 is a prefix test: it gives 0 on a match and
  // npos otherwise. The rest of the message is left unchecked.
  for (const auto& row : rows) EXPECT_EQ(failureOf<SettingTypeError>(row).rfind("settings \"", 0), 0u) << row.settings;
}

}  // namespace
}  // namespace kq
