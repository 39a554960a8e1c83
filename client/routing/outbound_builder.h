#pragma once
// The per-protocol outbound builder: one server node becomes one compact outbound object of the
// native core ({"c": code, "s": settings, "ss": stream settings, "kqCaps": caps}). Keys and
// defaults are part of a node's identity (the node model hashes this object), and the key order is
// part of the traffic display's hash, so every builder writes its keys in a fixed order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "client/foundation/errors/app_exception.h"
#include "client/routing/options/outbound_options.h"

namespace kq {

class ServerNode;

// A text option of a node holding a value of another kind: the node's settings are inconsistent.
// Prints "TypeError: <message>".
class SettingTypeError : public AppException {
 public:
  explicit SettingTypeError(const std::string& message) : AppException("TypeError: " + message), message_(message) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Inputs of a TLS block; each key is written only when given ("ais" only when true).
struct TlsInputs {
  std::optional<std::string> sn;
  bool ais = false;
  std::optional<std::vector<std::string>> al;
  std::optional<std::string> fp;
  std::optional<std::int64_t> handshakeRace;
};

namespace CoreOutboundBuilder {

// The outbound object of the node; an empty object when the protocol is not supported. Raises
// FormatException (bad node input) and SettingTypeError (mistyped option). Pure.
nlohmann::ordered_json buildForNode(const ServerNode& node);
// Sets "kqCaps" to the node's capability list when both the outbound and the list are not empty.
void attachCaps(const ServerNode& node, nlohmann::ordered_json& outbound);

nlohmann::ordered_json buildVmess(const ServerNode& node);
nlohmann::ordered_json buildVless(const ServerNode& node);
nlohmann::ordered_json buildTrojan(const ServerNode& node);
nlohmann::ordered_json buildShadowsocks(const ServerNode& node);
nlohmann::ordered_json buildHysteria2(const ServerNode& node);
nlohmann::ordered_json buildWireguard(const ServerNode& node);
nlohmann::ordered_json buildTuic(const ServerNode& node);
nlohmann::ordered_json buildAnytls(const ServerNode& node);
nlohmann::ordered_json buildSocksOrHttp(const ServerNode& node);
nlohmann::ordered_json buildBrisel(const ServerNode& node);
nlohmann::ordered_json buildTovaque(const ServerNode& node);

// {"sn", "ais", "al", "fp", "handshakeRace"}, or none when nothing is given.
std::optional<nlohmann::ordered_json> tlsBlock(const TlsInputs& inputs);
// The tovaque block of the stream settings: the node's own block with the normalised options
// (without "templateId") laid over it; none when empty or the settings are not a map.
std::optional<nlohmann::ordered_json> tovaqueStreamBlock(const nlohmann::ordered_json& settings);
// Socket options of a tovaque node: only "mark" and "tcpNoDelay" can remain; none when empty.
std::optional<nlohmann::ordered_json> tovaqueSockopt(const nlohmann::ordered_json& settings);

}  // namespace CoreOutboundBuilder

// Returns when `pbk` is a text that is not blank; otherwise a FormatException naming the protocol
// label ("vless", "trojan", "anytls", "tovaque") and the node.
void requireRealityPublicKey(const nlohmann::ordered_json& pbk, std::string_view label, const std::string& nodeName);

// Brisel key material: the public key as 64 lower-case hex digits and the short id as lower-case hex,
// from hex or base64url forms; FormatException with the fixed texts otherwise.
std::string briselPublicKeyHex(const nlohmann::ordered_json& tls);
std::optional<std::string> briselShortIdHex(const nlohmann::ordered_json& tls);
std::vector<std::string> briselTransportPref(const nlohmann::ordered_json& value);
void checkBriselPublicKeyHex(std::string_view hex);
void checkBriselShortIdHex(std::string_view hex);
std::string base64UrlToHex(std::string_view text);

}  // namespace kq
