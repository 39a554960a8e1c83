/*
 * Reads the active listeners out of a core's capability document into plain records. The document
 * is walked level by level with a type check before each step, so an unexpected shape ends in an
 * empty result instead of a JSON exception. An entry is taken whole or skipped; no field is filled
 * in by default.
 */
#include "client/connection/inbound_listener.h"

#include <algorithm>
#include <cstdint>

namespace kq {

namespace {

// Bounds what one core document can make us hold; a running core has a handful of listeners.
constexpr std::size_t kMaxListeners = 256;

// Null stands for both a missing key and a value that is not text. The pointer leads into the map,
// so it must not outlive it.
const std::string* textAt(const nlohmann::ordered_json& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

std::optional<InboundListener> readInboundListener(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  const std::string* tag = textAt(value, "tag");
  const std::string* protocol = textAt(value, "protocol");
  const std::string* addr = textAt(value, "addr");
  const std::string* security = textAt(value, "security");
  if (!tag || !protocol || !addr || !security) return std::nullopt;
  const auto port = value.find("port");
  if (port == value.end() || !port->is_number_integer()) return std::nullopt;
  // An unsigned value may not fit std::int64_t. Capping it at 65536, the first number out of
  // range, lets the check below reject it whatever its size.
  const std::int64_t portNumber = port->is_number_unsigned()
                                      ? static_cast<std::int64_t>(std::min<std::uint64_t>(port->get<std::uint64_t>(), 65536))
                                      : port->get<std::int64_t>();
  if (portNumber < 1 || portNumber > 65535) return std::nullopt;
  const auto udp = value.find("udp");
  if (udp == value.end() || !udp->is_boolean()) return std::nullopt;
  // The texts are copied, so the listener does not depend on the document afterwards.
  return InboundListener{*tag, *protocol, *addr, static_cast<int>(portNumber), udp->get<bool>(), *security};
}

std::vector<InboundListener> readActiveListeners(const nlohmann::ordered_json& capabilities) {
  std::vector<InboundListener> listeners;
  if (!capabilities.is_object()) return listeners;
  const auto family = capabilities.find("inbound_family");
  if (family == capabilities.end() || !family->is_object()) return listeners;
  const auto list = family->find("active_listeners");
  if (list == family->end() || !list->is_array()) return listeners;
  for (const auto& item : *list) {
    // Counts accepted listeners, so skipped items do not use up the limit; whatever follows the
    // 256th is dropped.
    if (listeners.size() == kMaxListeners) break;
    if (auto listener = readInboundListener(item)) listeners.push_back(std::move(*listener));
  }
  return listeners;
}

std::string inboundListenerLabel(const InboundListener& listener) {
  // UDP and security are left out, so listeners that differ only in those share a label.
  return listener.tag + "@" + listener.addr + ":" + std::to_string(listener.port) + "(" + listener.protocol + ")";
}

}  // namespace kq
