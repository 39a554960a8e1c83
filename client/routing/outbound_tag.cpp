#include "client/routing/outbound_tag.h"

#include <nlohmann/json.hpp>

#include "client/foundation/text/sha256_text.h"
#include "client/routing/outbound_builder.h"

namespace kq {

std::string outboundTagForNode(const ServerNode& node) {
  // Invalid UTF-8 is written as U+FFFD, as in the configuration document the core hashes from.
  const std::string text =
      CoreOutboundBuilder::buildForNode(node).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return "p_" + sha256Hex(text).substr(0, 16);
}

}  // namespace kq
