#pragma once
// The running core's active inbound listeners, as its capability document lists them under
// "inbound_family"/"active_listeners". Older cores have no such block and give an empty list.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kq {

struct InboundListener {
  std::string tag;
  std::string protocol;
  std::string addr;
  int port = 0;  // 1 to 65535
  bool udp = false;
  std::string security;
  bool operator==(const InboundListener&) const = default;
};

// A listener when the value is a map whose "tag", "protocol", "addr" and "security" are texts,
// "port" an integer from 1 to 65535 and "udp" a boolean; otherwise none.
std::optional<InboundListener> readInboundListener(const nlohmann::ordered_json& value);
// The listeners of the capability document's "inbound_family"/"active_listeners", in order; items
// that do not qualify are skipped, and a document without the list gives an empty one.
std::vector<InboundListener> readActiveListeners(const nlohmann::ordered_json& capabilities);
// tag@addr:port(protocol)
std::string inboundListenerLabel(const InboundListener& listener);

}  // namespace kq
