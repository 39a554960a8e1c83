/*
 * Reads a stored reconnect request field by field and finds the node it means in the current list.
 * An unusable field is left empty while the others are still read. The matching relies on the
 * reader having lower-cased the protocol.
 */
#include "client/shell/root_shell/pending_tun_reconnect.h"

#include <charconv>

#include "client/foundation/text/strings.h"

namespace kq {
namespace {

std::string textField(const nlohmann::ordered_json& request, const char* key) {
  const auto it = request.find(key);
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<int> portField(const nlohmann::ordered_json& request) {
  const auto it = request.find("port");
  if (it == request.end()) return std::nullopt;
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    // The range is checked on the 64-bit value, so the cast to int loses nothing: the number 70000
    // gives no port.
    if (value < 0 || value > 65535) return std::nullopt;
    return static_cast<int>(value);
  }
  if (!it->is_string()) return std::nullopt;
  const std::string text = trimmed(it->get<std::string>());
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: " 443 " is trimmed and gives 443, while "443x" stops early
  // and gives none.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

PendingTunReconnectRequest readPendingTunReconnect(const nlohmann::ordered_json& request) {
  PendingTunReconnectRequest out;
  if (!request.is_object()) return out;
  out.address = textField(request, "address");
  out.protocol = toLowerAscii(textField(request, "protocol"));
  out.name = textField(request, "name");
  out.port = portField(request);
  const std::string mode = trimmed(textField(request, "tunnelMode"));
  if (!mode.empty()) {
    // An unknown word falls back to the system proxy; only an absent or blank one leaves the mode
    // unset.
    out.tunnelMode = mode == "tun"          ? TunnelMode::tun
                     : mode == "proxy_only" ? TunnelMode::proxyOnly
                                            : TunnelMode::systemProxy;
  }
  const std::string route = textField(request, "routeMode");
  // Here an unknown word sets nothing.
  if (route == "global") out.routeMode = RouteMode::global;
  if (route == "rule") out.routeMode = RouteMode::rule;
  return out;
}

// The pointer refers into the given list and lasts only as long as that list stays unchanged.
const ServerNode* findPendingTunNode(const std::vector<ServerNode>& nodes, const PendingTunReconnectRequest& request) {
  // An empty field names nothing.
  for (const ServerNode& node : nodes)
    if (!request.address.empty() && node.server() == request.address && toLowerAscii(node.protocol()) == request.protocol &&
        (!request.port || node.port() == *request.port))
      return &node;
  // A second pass, so an address match late in the list still beats a name match at its start.
  for (const ServerNode& node : nodes)
    if (!request.name.empty() && node.name() == request.name) return &node;
  return nullptr;
}

}  // namespace kq
