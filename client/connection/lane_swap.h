#pragma once
// The core's batch outbound swap of a running session (a lane moved to another entry member, a
// node switch inside a lane split session): the request, the classified answer, and the
// comparison that tells whether a swap is needed at all.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/connection/lane_state.h"
#include "client/foundation/enums/lane_enums.h"

namespace kq {

// The request text for the core: 1 to 4 compact outbounds copied unchanged, each with a tag of its
// own once installed. Throws StateError (nothing is sent) for a request the core must not see.
std::string buildLaneSwapRequest(const std::vector<nlohmann::ordered_json>& outbounds, bool terminateDisplaced,
                                 const std::optional<std::string>& connectionSessionId = std::nullopt);

struct LaneSwapResult {
  enum class Kind { swapped, rejected, stateUnknown, unavailable };
  Kind kind = Kind::unavailable;
  std::int64_t terminated = 0;  // swapped: the displaced sessions the core ended
  std::string reason;           // rejected: the core's reason
  std::int64_t rc = 0;          // stateUnknown: the return code

  static LaneSwapResult swapped(std::int64_t terminated) { return {Kind::swapped, terminated, {}, 0}; }
  static LaneSwapResult rejected(std::string reason) { return {Kind::rejected, 0, std::move(reason), -1}; }
  static LaneSwapResult stateUnknown(std::int64_t rc) { return {Kind::stateUnknown, 0, {}, rc}; }
  static LaneSwapResult unavailable() { return {}; }
  bool operator==(const LaneSwapResult&) const = default;
};

// 0 or more: swapped; -1: rejected with the reason of the core's last error; other negatives
// (-2 for a worker that failed or did not answer): the core may have half-applied the swap.
LaneSwapResult classifyLaneSwapRc(std::int64_t rc, const std::optional<std::string>& coreError);
// The code after "swap_outbounds:" ("busy", "host_busy", "lane:p2"), else "unknown".
std::string laneSwapRejectReason(std::string_view errorText);

// A copy without the keys that change between two builds of the same outbound.
nlohmann::ordered_json stripVolatileOutboundKeys(const nlohmann::ordered_json& outbound);
// The two outbounds would dial the same way.
bool sameOutbounds(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

// The outbound's compact tag "t" is "p0".
bool isPrimaryOutbound(const nlohmann::ordered_json& outbound);
// The outbound carries the lane: "p0" for the dedicated lane, "p2" for the public one.
bool isLaneOutbound(EntryLaneKind lane, const nlohmann::ordered_json& outbound);

// The session's outbound list for a dedicated-lane node and a lane plan (the configuration
// builder's [p0, ..., p2, ...]). May throw for a node it cannot build.
using LaneOutboundsBuilder =
    std::function<nlohmann::ordered_json(const ServerNode& node, const LaneSplitPlan& plan)>;

// Whether moving `lane` to `member` leaves that lane's outbound as it is: the outbounds built with
// the requested node at the member's endpoint (as the public lane's node, or as the dedicated
// node) against those of the plan as it stands with the entry node. False when either build has
// no outbound for the lane.
bool laneOutboundsUnchanged(const ServerNode& entryNode, EntryLaneKind lane, const ServerNode& requestedNode,
                            const LaneSplitPlan& plan, const LanePoolMember& member, const LaneOutboundsBuilder& build);

}  // namespace kq
