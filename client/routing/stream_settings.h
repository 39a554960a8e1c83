#pragma once
// Building blocks of an outbound's stream settings "ss": typed reads of a node's options, the
// transport blocks (WebSocket, gRPC, HTTP/2, xhttp, TCP header), TLS and REALITY security.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/routing/outbound_builder.h"

namespace kq {

class ServerNode;

// Reads one node's settings map. Text options must be texts when present: a value of another kind
// raises SettingTypeError, because a node whose options disagree with their kinds cannot be dialled
// as its owner meant.
class NodeSettingsReader {
 public:
  explicit NodeSettingsReader(const ServerNode& node);

  const ServerNode& node() const { return node_; }
  const nlohmann::ordered_json& settings() const { return settings_; }
  const nlohmann::ordered_json& raw(std::string_view key) const;
  // none when absent or null; the text itself; SettingTypeError for any other kind.
  std::optional<std::string> text(std::string_view key) const;
  // text(key) when it is not empty.
  std::optional<std::string> nonEmptyText(std::string_view key) const;
  // none when absent or null; the integer; SettingTypeError for any other kind.
  std::optional<std::int64_t> integer(std::string_view key) const;
  bool flag(std::string_view key) const;
  // "skip-cert-verify" or "allowInsecure" holds the boolean true.
  bool insecure() const;
  // The socket options "so" of the settings, when not empty.
  std::optional<nlohmann::ordered_json> sockopt() const;

 private:
  const ServerNode& node_;
  const nlohmann::ordered_json& settings_;
};

// The protocols whose transport blocks differ in detail.
enum class TransportFlavor { vmess, vless, trojan };

// Adds the transport block of `network` to `ss` ("ws", "gr", "ht", "xhttpSettings", "tc").
void addTransportBlock(nlohmann::ordered_json& ss, std::string_view network, TransportFlavor flavor,
                       const NodeSettingsReader& reader);

// Adds "sc": "reality" and the REALITY block "rs" (after checking the public key).
void addRealitySecurity(nlohmann::ordered_json& ss, const NodeSettingsReader& reader, std::string_view label,
                        const std::optional<std::string>& serverName, const std::optional<std::vector<std::string>>& alpn);

// Adds "sc": "tls" and, when the block is not empty, "ts".
void addTlsSecurity(nlohmann::ordered_json& ss, const TlsInputs& inputs);

// The TLS inputs most stream protocols share: sn = text setting "sni", al = alpn list, fp = text
// setting "fp", the handshake race; ais only when `withAis`.
TlsInputs standardTlsInputs(const NodeSettingsReader& reader, bool withAis);

// Adds "so" when the node has socket options.
void addSockopt(nlohmann::ordered_json& ss, const NodeSettingsReader& reader);

// The node's network, else "tcp".
std::string networkOrTcp(const ServerNode& node);

}  // namespace kq
