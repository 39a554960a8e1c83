#pragma once
// Share links: one parser per scheme turns one trimmed line into one node or nothing, and the
// dispatcher reads a whole text (plain lines or one base64 block) in line order. The settings keys
// each parser writes are what the core outbound builder reads.
#include <optional>
#include <string_view>
#include <vector>

#include "client/nodes/model/server_node.h"

namespace kq {

// Throws FormatException ("Failed to parse link: " and the cause) for a line it cannot read.
ServerNode parseVmessLink(std::string_view line);
std::optional<ServerNode> parseVlessLink(std::string_view line);
std::optional<ServerNode> parseTrojanLink(std::string_view line);
std::optional<ServerNode> parseShadowsocksLink(std::string_view line);
std::optional<ServerNode> parseHysteria2Link(std::string_view line);  // "hysteria2://" or "hy2://"
std::optional<ServerNode> parseTuicLink(std::string_view line);
std::optional<ServerNode> parseWireguardLink(std::string_view line);  // "wireguard://" or "wg://"
std::optional<ServerNode> parseAnytlsLink(std::string_view line);
std::optional<ServerNode> parseSocksLink(std::string_view line);  // socks5, socks, socks5h; any case
std::optional<ServerNode> parseHttpProxyLink(std::string_view line);  // needs user and password
// The in-house schemes (the ServerNode::fromLink* builders).
std::optional<ServerNode> fromLinkBrisel(std::string_view line);
std::optional<ServerNode> fromLinkTovaque(std::string_view line);

// Every node the text's lines give, in line order; lines that give nothing are left out. A text
// without "://" is first tried as one base64 block. Never throws.
std::vector<ServerNode> parseShareLinks(std::string_view text);

}  // namespace kq
