/*
 * Turns acknowledgement texts into record keys, all or nothing. Each item is split at its last
 * colon and the two halves are checked separately; the first bad one drops the keys gathered so
 * far. An empty list is valid and gives an empty result, not none.
 */
#include "client/connection/flow_acknowledgement.h"

#include <cstdint>
#include <string_view>

namespace kq {

namespace {

bool isFlowId(std::string_view id) {
  if (id.size() != 32) return false;
  for (const char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::uint32_t> revisionOf(std::string_view text) {
  // Ten digits hold every 32-bit revision; more can only be out of range (or a flood of zeros).
  if (text.empty() || text.size() > 10) return std::nullopt;
  // Ten digits reach at most 9999999999, so 64 bits cannot overflow and the range test sees the
  // true number: 4294967296 is refused, not wrapped to 0.
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + std::uint64_t(c - '0');
  }
  if (value < 1 || value > 4294967295ULL) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::vector<FlowRecordKey>> parseFlowAcknowledgements(const std::vector<std::string>& items) {
  std::vector<FlowRecordKey> keys;
  keys.reserve(items.size());
  for (const std::string& item : items) {
    const std::size_t colon = item.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    const std::string_view id = std::string_view(item).substr(0, colon);
    const auto revision = revisionOf(std::string_view(item).substr(colon + 1));
    if (!revision || !isFlowId(id)) return std::nullopt;
    keys.push_back(FlowRecordKey{std::string(id), *revision});
  }
  return keys;
}

}  // namespace kq
