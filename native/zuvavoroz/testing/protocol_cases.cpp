/*
 * Builds the table of protocol cases, each pairing a function that starts an upstream server with
 * one that writes the client outbound for it. A test picks a port, calls `upstream` with it, and
 * passes the same port to `outbound`. The two halves agree on secrets, paths and names either
 * through literals repeated in both or through keys captured by both closures. A change on one
 * side therefore needs the same change on the other, or the connection fails.
 */
#include "native/zuvavoroz/testing/protocol_cases.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "native/zuvavoroz/testing/core_library.h"

namespace zuv::testing {
namespace {

using json = nlohmann::ordered_json;

// Comes wrapped in its "so" key, so it can serve as a whole "ss" section, as for shadowsocks, or
// be merged into a larger one with update(), as for vmess.
json socketOptions() { return {{"so", {{"ki", 30}, {"nd", true}}}}; }

// Names the certificate and key by path, not by content. Callers add the settings of their own
// transport to the returned object, such as "grpcSettings" or an "alpn" list.
json tlsServerStream(const TestCertificate& cert, const char* network) {
  return {{"network", network},
          {"security", "tls"},
          {"tlsSettings", {{"certificates", {{{"certificateFile", cert.certFile.string()}, {"keyFile", cert.keyFile.string()}}}}}}};
}

std::string randomBase64Key(size_t bytes) {
  std::string raw(bytes, '\0');
  std::ifstream("/dev/urandom", std::ios::binary).read(raw.data(), static_cast<std::streamsize>(raw.size()));
  return base64(raw);
}

// `base` with the top-level sections of `sections` added or replaced.
json withSections(json base, const json& sections) {
  // Replaces whole sections and does not merge inside them: a caller's "outbounds" drops the
  // base's list completely, while a "log" section is added beside it.
  for (const auto& [key, value] : sections.items()) base[key] = value;
  return base;
}

// The TLS server whose handshake the REALITY server borrows: an engine trojan inbound with the
// test certificate, started with the first REALITY upstream and kept for the cases' lifetime.
struct RealityTarget {
  // Stays 0 until the first REALITY upstream picks a free port.
  int port = 0;
  std::unique_ptr<PeerProcess> server;
};

}  // namespace

// The protocols the engine gained over v2ray, each against an engine server with key material
// made now: REALITY keys from the engine's x25519 command, WireGuard keys from its wg command, a
// fresh shadowsocks 2022 key.
std::vector<ProtocolCase> newProtocolCases() {
  // Shared because std::function copies its closure: copies of the REALITY case then use one
  // target server, which lives until the last copy of that `upstream` is gone.
  auto realityTarget = std::make_shared<RealityTarget>();
  // Keys are made on each call of this function and captured by value. Take `upstream` and
  // `outbound` from the same call: a server from one call rejects a client from another.
  EngineKeyPair reality = makeEngineKeyPair("x25519");
  EngineKeyPair wgServer = makeEngineKeyPair("wg");
  EngineKeyPair wgClient = makeEngineKeyPair("wg");
  // The method 2022-blake3-aes-128-gcm needs a key of exactly 16 bytes, given in base64: 24
  // characters here.
  std::string ss2022Key = randomBase64Key(16);
  // The server's user-space network drops packets for loopback that arrive through the tunnel,
  // so the target is asked for at an address of the benchmark range and the server's exit finds it
  // on loopback at the same port.
  static const std::string kTunnelTarget = "198.18.0.1";
  const json wireguardExit = {{"outbounds", {{{"protocol", "freedom"}, {"settings", {{"redirect", "127.0.0.1:0"}}}}}}};
  json vlessUser = {{"i", kCaseUuid}, {"en", "none"}};
  // Captures by value, and the closures below copy it in turn, so they stay valid after this
  // function returns.
  auto vlessOutbound = [vlessUser](int port, json user, json ss) {
    json entry = server(port);
    entry["us"] = {user};
    return json{{"c", "a2"}, {"s", {{"vn", {entry}}}}, {"ss", ss}, {"t", "p0"}};
  };
  // The fields follow the order of ProtocolCase. Wireguard spells out the default `true` for
  // countsUplink because targetHost comes after it.
  return {
      {"vless_reality_vision",
       [=](int port, const TestCertificate& cert, const json& sections) {
         // Later calls reuse the running target and its port, so the certificate of the first call
         // stays in use. It must be up before the server below, which names its port as "target".
         if (!realityTarget->server) {
           realityTarget->port = freeLoopbackPort();
           realityTarget->server = startEngineServer({{"protocol", "trojan"},
                                                      {"settings", {{"clients", {{{"password", "reality-target"}}}}}},
                                                      {"streamSettings", tlsServerStream(cert, "tcp")}},
                                                     realityTarget->port);
         }
         // The server holds the private key and the client the public one. "localhost", the short
         // id "a1b2c3d4" and the vision flow must also match what the outbound sends.
         return startEngineServer(
             {{"protocol", "vless"},
              {"settings", {{"clients", {{{"id", kCaseUuid}, {"flow", "xtls-rprx-vision"}}}}, {"decryption", "none"}}},
              {"streamSettings",
               {{"network", "tcp"},
                {"security", "reality"},
                {"realitySettings",
                 {{"target", "127.0.0.1:" + std::to_string(realityTarget->port)},
                  {"serverNames", {"localhost"}},
                  {"privateKey", reality.privateKey},
                  {"shortIds", {"a1b2c3d4"}}}}}}},
             port, sections);
       },
       [=](int port) {
         json user = vlessUser;
         user["fl"] = "xtls-rprx-vision";
         return vlessOutbound(port, user,
                              {{"n", "tcp"},
                               {"sc", "reality"},
                               {"rs", {{"sn", "localhost"}, {"fp", "chrome"}, {"pk", reality.publicKey}, {"si", "a1b2c3d4"}, {"sx", "/"}}}});
       }},
      {"vless_xhttp",
       [](int port, const TestCertificate&, const json& sections) {
         // The path "/kq" is what the two sides must share here; this case runs without TLS.
         return startEngineServer({{"protocol", "vless"},
                                   {"settings", {{"clients", {{{"id", kCaseUuid}}}}, {"decryption", "none"}}},
                                   {"streamSettings", {{"network", "xhttp"}, {"xhttpSettings", {{"path", "/kq"}}}}}},
                                  port, sections);
       },
       [=](int port) { return vlessOutbound(port, vlessUser, {{"n", "xhttp"}, {"xhttpSettings", {{"path", "/kq"}}}}); }},
      {"vless_grpc_tls",
       [](int port, const TestCertificate& cert, const json& sections) {
         json stream = tlsServerStream(cert, "grpc");
         // Must equal "svn" in the outbound, because gRPC puts the service name into the request
         // path.
         stream["grpcSettings"] = {{"serviceName", "kq"}};
         return startEngineServer({{"protocol", "vless"},
                                   {"settings", {{"clients", {{{"id", kCaseUuid}}}}, {"decryption", "none"}}},
                                   {"streamSettings", stream}},
                                  port, sections);
       },
       [=](int port) {
         return vlessOutbound(port, vlessUser, {{"n", "grpc"}, {"gr", {{"svn", "kq"}}}, {"sc", "tls"}, {"ts", {{"sn", "kq.test"}}}});
       }},
      {"hysteria2",
       [](int port, const TestCertificate& cert, const json& sections) {
         json stream = tlsServerStream(cert, "hysteria");
         // Hysteria 2 runs over QUIC and negotiates HTTP/3, hence "h3" as the protocol offered in
         // TLS and the UDP variant of the start function.
         stream["tlsSettings"]["alpn"] = {"h3"};
         stream["hysteriaSettings"] = {{"version", 2}};
         return startUdpEngineServer({{"protocol", "hysteria"},
                                      {"settings", {{"version", 2}, {"clients", {{{"auth", "hy-secret"}}}}}},
                                      {"streamSettings", stream}},
                                     port, sections);
       },
       [](int port) {
         // The secret appears twice on this side, as "pw" in the settings and as "au" in the
         // stream; keep both equal to the server's "auth".
         return json{{"c", "a5"},
                     {"s", {{"v", 2}, {"a", "127.0.0.1"}, {"p", port}, {"pw", "hy-secret"}}},
                     {"ss", {{"n", "hysteria"}, {"sc", "tls"}, {"hy", {{"v", 2}, {"au", "hy-secret"}, {"cg", "bbr"}}}, {"ts", {{"sn", "kq.test"}}}}},
                     {"t", "p0"}};
       }},
      {"wireguard",
       [=](int port, const TestCertificate&, const json& sections) {
         return startUdpEngineServer({{"protocol", "wireguard"},
                                      {"settings",
                                       {{"secretKey", wgServer.privateKey},
                                        {"peers", {{{"publicKey", wgClient.publicKey}, {"allowedIPs", {"10.0.0.2/32"}}}}}}}},
                                     port, withSections(wireguardExit, sections));
       },
       [=](int port) {
         return json{{"c", "a6"},
                     {"s",
                      {{"sk", wgClient.privateKey},
                       {"a", {"10.0.0.2/32"}},
                       {"pr", {{{"ep", "127.0.0.1:" + std::to_string(port)}, {"pk", wgServer.publicKey}}}},
                       {"mt", 1420}}},
                     {"t", "p0"}};
       },
       true,
       kTunnelTarget},
      {"shadowsocks_2022",
       [=](int port, const TestCertificate&, const json& sections) {
         return startEngineServer(
             {{"protocol", "shadowsocks"},
              {"settings", {{"method", "2022-blake3-aes-128-gcm"}, {"password", ss2022Key}, {"network", "tcp,udp"}}}}, port,
             sections);
       },
       [=](int port) {
         // The method stands both in the server entry and in the settings around it; change the
         // two together with the upstream's "method".
         json entry = server(port);
         entry["pw"] = ss2022Key;
         entry["m"] = "2022-blake3-aes-128-gcm";
         return json{{"c", "a4"}, {"s", {{"m", "2022-blake3-aes-128-gcm"}, {"sv", {entry}}}}, {"t", "p0"}};
       }},
      // An xray client to Debian's v2ray 4.34: the same vmess on the wire.
      {"vmess_to_v2ray",
       [](int port, const TestCertificate&, const json& sections) {
         // alterId 0 selects the AEAD form of vmess, so the client's "ai" must be 0 as well.
         return startV2rayServer({{"protocol", "vmess"}, {"settings", {{"clients", {{{"id", kCaseUuid}, {"alterId", 0}}}}}}}, port,
                                 sections);
       },
       [](int port) {
         json entry = server(port);
         entry["us"] = {{{"i", kCaseUuid}, {"ai", 0}, {"sc", "auto"}}};
         return json{{"c", "a1"}, {"s", {{"vn", {entry}}}}, {"ss", {{"n", "tcp"}}}, {"t", "p0"}};
       }},
  };
}

std::vector<ProtocolCase> protocolCases() {
  // These closures capture nothing and use fixed secrets, so halves taken from different calls
  // still fit together, unlike those of newProtocolCases().
  return {
      {"vmess",
       [](int port, const TestCertificate&, const json& sections) {
         return startEngineServer({{"protocol", "vmess"}, {"settings", {{"clients", {{{"id", kCaseUuid}, {"alterId", 0}}}}}}}, port,
                                  sections);
       },
       [](int port) {
         json entry = server(port);
         entry["us"] = {{{"i", kCaseUuid}, {"ai", 0}, {"sc", "auto"}}};
         json ss = {{"n", "tcp"}};
         // Adds "so" beside the keys already there, giving {"n": "tcp", "so": {...}}.
         ss.update(socketOptions());
         return json{{"c", "a1"}, {"s", {{"vn", {entry}}}}, {"ss", ss}, {"t", "p0"}};
       }},
      {"vless_ws",
       [](int port, const TestCertificate&, const json& sections) {
         return startEngineServer({{"protocol", "vless"},
                                   {"settings", {{"clients", {{{"id", kCaseUuid}}}}, {"decryption", "none"}}},
                                   {"streamSettings", {{"network", "ws"}, {"wsSettings", {{"path", "/kq"}}}}}},
                                  port, sections);
       },
       [](int port) {
         json entry = server(port);
         entry["us"] = {{{"i", kCaseUuid}, {"en", "none"}}};
         return json{{"c", "a2"}, {"s", {{"vn", {entry}}}}, {"ss", {{"n", "ws"}, {"ws", {{"pa", "/kq"}}}}}, {"t", "p0"}};
       }},
      {"trojan_tls",
       [](int port, const TestCertificate& cert, const json& sections) {
         return startEngineServer({{"protocol", "trojan"},
                                   {"settings", {{"clients", {{{"password", "trojan-secret"}}}}}},
                                   {"streamSettings", tlsServerStream(cert, "tcp")}},
                                  port, sections);
       },
       [](int port) {
         json entry = server(port);
         entry["pw"] = "trojan-secret";
         json ss = {{"n", "tcp"}, {"sc", "tls"}, {"ts", {{"sn", "kq.test"}, {"fp", "chrome"}}}};
         ss.update(socketOptions());
         return json{{"c", "a3"}, {"s", {{"sv", {entry}}}}, {"ss", ss}, {"t", "p0"}};
       }},
      {"shadowsocks",
       [](int port, const TestCertificate&, const json& sections) {
         return startEngineServer({{"protocol", "shadowsocks"},
                                   {"settings", {{"method", "aes-128-gcm"}, {"password", "ss-secret"}, {"network", "tcp"}}}},
                                  port, sections);
       },
       [](int port) {
         json entry = server(port);
         entry["pw"] = "ss-secret";
         entry["m"] = "aes-128-gcm";
         entry["ut"] = true;
         return json{{"c", "a4"}, {"s", {{"m", "aes-128-gcm"}, {"sv", {entry}}}}, {"t", "p0"}, {"ss", socketOptions()}};
       },
       false},
      // microsocks answers a pipelined user/password greeting with a stall, so this upstream runs
      // without accounts; authenticated SOCKS upstreams go through the engine below.
      {"socks_microsocks",
       [](int port, const TestCertificate&, const json& sections) {
         // Refuses sections instead of dropping them, so a test that depends on, say, its own
         // routing fails at once and does not run without it.
         if (!sections.empty()) throw std::invalid_argument("microsocks takes no engine configuration");
         return startMicrosocks(port);
       },
       [](int port) { return json{{"c", "b1"}, {"s", {{"sv", {server(port)}}}}, {"t", "p0"}, {"ss", socketOptions()}}; }},
      {"socks_with_accounts",
       [](int port, const TestCertificate&, const json& sections) {
         return startEngineServer({{"protocol", "socks"},
                                   {"settings", {{"auth", "password"}, {"accounts", {{{"user", "kq-user"}, {"pass", "kq-pass"}}}}}}},
                                  port, sections);
       },
       [](int port) {
         json entry = server(port);
         // Both names must match the account above, since the server demands a password. The outer
         // braces make a list holding one user.
         entry["us"] = {{{"user", "kq-user"}, {"pass", "kq-pass"}}};
         return json{{"c", "b1"}, {"s", {{"sv", {entry}}}}, {"t", "p0"}, {"ss", socketOptions()}};
       }},
  };
}

ProtocolCase protocolCase(const std::string& name) {
  // Takes the list by value, so the match can be moved out before the list is destroyed; a pointer
  // into it would dangle.
  auto pick = [&](std::vector<ProtocolCase> cases) -> std::optional<ProtocolCase> {
    auto it = std::find_if(cases.begin(), cases.end(), [&](const ProtocolCase& c) { return c.name == name; });
    return it == cases.end() ? std::nullopt : std::optional<ProtocolCase>(std::move(*it));
  };
  // The fixed list goes first because building the other one generates engine keys. "vmess"
  // returns here without that work, while an unknown name builds both lists before it throws.
  if (auto found = pick(protocolCases())) return std::move(*found);
  if (auto found = pick(newProtocolCases())) return std::move(*found);
  throw std::out_of_range("no protocol case " + name);
}

}  // namespace zuv::testing
