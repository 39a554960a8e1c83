/*
 * Compares nodes in two ways. nodesMatch goes by ids and then by fields, so findUniqueMatch can
 * find a node again in another list; sameNodeIdentity uses ServerNode's own equality, and
 * nodeListChanged applies it position by position. The pointer from findUniqueMatch points into
 * the caller's vector and lasts only while that element stays in place.
 */
#include "client/nodes/node_list_rules.h"

#include "client/foundation/values/value_readers.h"

namespace kq {
namespace {

std::optional<std::string> hubrinId(const ServerNode& node) {
  return nonEmptyTrimmedString(valueAt(node.settings(), "hubrin_id"));
}

}  // namespace

bool sameNodeIdentity(const ServerNode& a, const ServerNode& b) {
  try {
    return a == b;
  } catch (...) {
    return false;
  }
}

std::optional<std::string> stableNodeKey(const nlohmann::ordered_json& settings) {
  for (const char* key : {"node_id", "nodeId", "id"}) {
    if (auto value = nonEmptyTrimmedString(valueAt(settings, key))) return std::string(key) + ":" + *value;
  }
  return std::nullopt;
}

bool nodesMatch(const ServerNode& a, const ServerNode& b) {
  const auto hubrinA = hubrinId(a), hubrinB = hubrinId(b);
  if (hubrinA && hubrinB) return *hubrinA == *hubrinB;
  const auto keyA = stableNodeKey(a.settings()), keyB = stableNodeKey(b.settings());
  if (keyA && keyB) return *keyA == *keyB;
  if (a.protocol() != b.protocol() || a.server() != b.server() || a.port() != b.port() || a.uuid() != b.uuid())
    return false;
  // The uuids are equal here, so a.uuid() speaks for both sides.
  return a.uuid() || a.name() == b.name();
}

const ServerNode* findUniqueMatch(const std::vector<ServerNode>& list, const ServerNode& node) {
  const ServerNode* match = nullptr;
  for (const ServerNode& candidate : list) {
    if (!nodesMatch(candidate, node)) continue;
    if (match) return nullptr;
    match = &candidate;
  }
  return match;
}

bool nodeListChanged(const std::vector<ServerNode>& before, const std::vector<ServerNode>& after) {
  const std::size_t n = before.size();
  // Keeps front() and back() below from an empty vector: two empty lists are unchanged.
  if (n == 0 || after.size() != n) return n != after.size();
  if (!sameNodeIdentity(before.front(), after.front()) || !sameNodeIdentity(before.back(), after.back())) return true;
  if (n <= 2) return false;
  for (std::size_t index : {n / 4, n / 2, 3 * n / 4}) {
    // The ends are already compared; with n = 3 the indexes are 0, 1 and 2, and only 1 is left.
    if (index == 0 || index >= n - 1) continue;
    if (!sameNodeIdentity(before[index], after[index])) return true;
  }
  return false;
}

}  // namespace kq
