/*
 * Builds the text of a batch outbound swap, sorts the core's return code into a result, and tells
 * whether a move would change a lane's outbound at all. Requests are checked in full before any
 * text is produced, and a broken rule throws StateError. Rejections take their reason from the
 * core's error text. The comparison builds the outbounds twice, before and after the move, and
 * compares the lane's own entry with volatile keys removed.
 */
#include "client/connection/lane_swap.h"

#include <set>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/values/value_readers.h"

namespace kq {

namespace {

// Maps a compact tag to the name it is installed under; other tags pass through unchanged.
std::string installedTag(const std::string& tag) {
  if (tag == "p0") return "proxy";
  if (tag == "d0") return "direct";
  if (tag == "x0") return "block";
  return tag;
}

bool isReasonChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// Returns the length of the run, not its end position; zero when no reason character stands at the
// start.
std::size_t reasonRun(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size() && isReasonChar(text[end])) ++end;
  return end - from;
}

bool tagIs(const nlohmann::ordered_json& outbound, std::string_view tag) {
  const auto& t = valueAt(outbound, "t");
  return t.is_string() && t.get_ref<const std::string&>() == tag;
}

}  // namespace

std::string buildLaneSwapRequest(const std::vector<nlohmann::ordered_json>& outbounds, bool terminateDisplaced,
                                 const std::optional<std::string>& connectionSessionId) {
  if (outbounds.empty() || outbounds.size() > 4) throw StateError("lane swap requires 1 to 4 outbounds");
  std::set<std::string> installed;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& outbound : outbounds) {
    const auto& tag = valueAt(outbound, "t");
    if (!tag.is_string() || trimView(tag.get_ref<const std::string&>()).empty())
      throw StateError("lane swap outbound is missing an explicit tag");
    if (outbound.contains("connection_session_id"))
      throw StateError("connection_session_id belongs at the lane swap request top level");
    // Duplicates are judged by installed name, so "p0" and "proxy" in one request collide though
    // their texts differ. The outbound itself is still sent with its original tag.
    const std::string name = installedTag(tag.get<std::string>());
    if (!installed.insert(name).second) throw StateError("lane swap has duplicate installed tag: " + name);
    list.push_back(outbound);
  }
  nlohmann::ordered_json request = nlohmann::ordered_json::object();
  request["schema_version"] = 1;
  request["outbounds"] = std::move(list);
  request["terminate_displaced"] = terminateDisplaced;
  if (connectionSessionId) request["connection_session_id"] = *connectionSessionId;
  return request.dump();
}

LaneSwapResult classifyLaneSwapRc(std::int64_t rc, const std::optional<std::string>& coreError) {
  if (rc >= 0) return LaneSwapResult::swapped(rc);
  // A missing error text becomes an empty one, which gives the reason "unknown".
  if (rc == -1) return LaneSwapResult::rejected(laneSwapRejectReason(coreError.value_or("")));
  return LaneSwapResult::stateUnknown(rc);
}

std::string laneSwapRejectReason(std::string_view errorText) {
  constexpr std::string_view kPrefix = "swap_outbounds:";
  if (!errorText.starts_with(kPrefix)) return "unknown";
  const std::string_view rest = errorText.substr(kPrefix.size());
  // For "swap_outbounds:lane:p2" the first run is "lane", length 4; the detail "p2" adds 1 + 2,
  // giving "lane:p2". For "busy: x" the detail is empty, so the reason stays "busy".
  std::size_t length = reasonRun(rest, 0);
  if (length == 0) return "unknown";
  // An optional ":<detail>" belongs to the reason when the detail is not empty.
  if (length < rest.size() && rest[length] == ':') {
    const std::size_t detail = reasonRun(rest, length + 1);
    if (detail > 0) length += 1 + detail;
  }
  return std::string(rest.substr(0, length));
}

nlohmann::ordered_json stripVolatileOutboundKeys(const nlohmann::ordered_json& outbound) {
  nlohmann::ordered_json copy = outbound;
  // Only top-level keys are removed; a value that is not an object is returned as it came.
  if (copy.is_object())
    for (const char* key : {"observability", "h2_profiles", "tls_clienthello_specs"}) copy.erase(key);
  return copy;
}

bool sameOutbounds(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
  // Compares serialized text, and ordered_json keeps insertion order, so the same keys in another
  // order count as different.
  return stripVolatileOutboundKeys(a).dump() == stripVolatileOutboundKeys(b).dump();
}

bool isPrimaryOutbound(const nlohmann::ordered_json& outbound) { return tagIs(outbound, "p0"); }

bool isLaneOutbound(EntryLaneKind lane, const nlohmann::ordered_json& outbound) {
  return tagIs(outbound, lane == EntryLaneKind::dedicated ? "p0" : "p2");
}

// Builds the outbounds as they would be after the move and as they are now, then compares only the
// one carrying the lane.
bool laneOutboundsUnchanged(const ServerNode& entryNode, EntryLaneKind lane, const ServerNode& requestedNode,
                            const LaneSplitPlan& plan, const LanePoolMember& member, const LaneOutboundsBuilder& build) {
  const ServerNode moved = ServerNode::withEntryEndpoint(requestedNode, member.address, member.port);
  const bool dedicated = lane == EntryLaneKind::dedicated;
  // The dedicated lane moves through the node argument with the plan untouched; the public lane
  // moves through the plan while the entry node stays.
  const nlohmann::ordered_json candidate = build(dedicated ? moved : entryNode, dedicated ? plan : LaneSplitPlan::withNode(plan, moved));
  const nlohmann::ordered_json current = build(entryNode, plan);
  // Returns a pointer into its argument, so both built lists are kept in named locals until the
  // comparison is done.
  auto laneOutbound = [lane](const nlohmann::ordered_json& outbounds) -> const nlohmann::ordered_json* {
    if (!outbounds.is_array()) return nullptr;
    for (const auto& outbound : outbounds)
      if (isLaneOutbound(lane, outbound)) return &outbound;
    return nullptr;
  };
  const nlohmann::ordered_json* next = laneOutbound(candidate);
  const nlohmann::ordered_json* now = laneOutbound(current);
  return next && now && sameOutbounds(*next, *now);
}

}  // namespace kq
