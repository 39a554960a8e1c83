/*
 * Turns the outbound_chain block of a capability document into typed fields, decides from them
 * whether TCP chaining may be used, and derives a key for a node from its outbound. Parsing
 * reports no bad values: a missing or unusable one becomes a default, which supportsTcpChain()
 * then judges with the rest. The key depends only on what the builder produces, so nodes with
 * equal canonical outbounds share it.
 */
#include "client/nodes/chain_exit.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "client/foundation/text/sha256_text.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/values/value_readers.h"
#include "client/routing/outbound_builder.h"

namespace kq {

using nlohmann::ordered_json;

namespace {

std::string textForm(const ordered_json& value) { return toStringOrNull(value).value_or(""); }

}  // namespace

OutboundChainCapability OutboundChainCapability::parse(const std::optional<ordered_json>& capabilities) {
  OutboundChainCapability out;
  if (!capabilities) return out;
  const ordered_json& block = valueAt(*capabilities, "outbound_chain");
  if (!block.is_object()) return out;
  // Kept as text, so the number 1.0 matches "1.0" later while the integer 1 becomes "1" and does
  // not.
  out.schemaVersion = textForm(valueAt(block, "schema_version"));
  out.supported = isFlagSet(block, "supported");
  out.configField = textForm(valueAt(block, "config_field"));
  out.maxHops = readInt(valueAt(block, "max_hops"));
  out.tcp = isFlagSet(block, "tcp");
  out.udp = isFlagSet(block, "udp");
  out.failClosed = isFlagSet(block, "fail_closed");
  out.udpExitProtocols = readProtocolList(valueAt(block, "udp_exit_protocols"));
  return out;
}

std::int64_t OutboundChainCapability::readInt(const ordered_json& value) {
  if (value.is_number_integer()) {
    // Clamped because a plain conversion would wrap: 18446744073709551615 would come out as -1.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return std::numeric_limits<std::int64_t>::max();
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    // Truncation goes towards zero: 2.9 gives 2 and -2.7 gives -2.
    const double d = std::trunc(value.get<double>());
    // Outside the 64-bit range (or not finite) there is no integer to give.
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return 0;
    return static_cast<std::int64_t>(d);
  }
  const std::string text = trimmed(textForm(value));
  std::string_view digits = text;
  // std::from_chars accepts a leading minus but no plus, so the plus is dropped first. The whole
  // text must then be consumed: "2.0" stops at the dot and gives 0, as does a number too large for
  // 64 bits.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t n = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return 0;
  return n;
}

std::vector<std::string> OutboundChainCapability::readProtocolList(const ordered_json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& element : value)
    if (element.is_string()) out.push_back(toLowerAscii(trimmed(element.get<std::string>())));
  return out;
}

bool OutboundChainCapability::supportsTcpChain() const {
  return schemaVersion == "1.0" && supported && configField == "proxySettings.tag" && maxHops >= 2 && tcp && !udp &&
         failClosed;
}

std::optional<std::string> chainExitKey(const ServerNode& node) {
  ordered_json outbound;
  try {
    outbound = CoreOutboundBuilder::buildForNode(node);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Checked before the canonical form is built, so an outbound nested too deep reaches neither
  // that step nor the encoder.
  if (nestsDeeperThan(outbound, kMaxJsonDepth)) return std::nullopt;
  return sha256Hex(encodeCompactJson(canonicalizeJson(outbound)));
}

}  // namespace kq
