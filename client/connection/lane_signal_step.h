#pragma once
// The parts of the lane health tick and of a lane signal's decision that need no core and no pool:
// the telemetry gap count, what a lane swap's answer leaves to do with the records it makes, and
// the hosts a TUN session must bypass before a lane dials a new member. The caller runs the
// awaited parts (the swap, the bypass reconcile) and the pool's failures between them.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/connection/lane_swap.h"
#include "client/foundation/enums/lane_enums.h"

namespace kq {

class ServerNode;

enum class LaneDecisionOutcome { noop, swapped, reconnectScheduled };

// One lane reason to record, with its extras.
struct LaneDiagnosticRecord {
  std::string code;
  nlohmann::ordered_json extras = nlohmann::ordered_json::object();
  bool operator==(const LaneDiagnosticRecord&) const = default;
};

// The tag a lane's records carry: the core's tag of its outbound ("proxy" or "p2").
std::string laneDiagnosticTag(EntryLaneKind lane);
// The extras every swap record carries: tag, return code, terminated sessions, displaced ones ended.
nlohmann::ordered_json laneSwapDetails(EntryLaneKind lane, std::int64_t rc, std::int64_t terminated);

// A tick without usable telemetry ("telemetry_unavailable" or "telemetry_invalid"). Two in a row
// are tolerated; the third stops the monitor with its record.
struct LaneTelemetryGap {
  bool stopMonitor = false;
  std::optional<LaneDiagnosticRecord> record;
};
LaneTelemetryGap noteLaneTelemetryGap(int& unavailableTicks, const std::string& reason);

// The target a lane's failed collapse was latched on: the node key of what it dials and the member
// key of its member (none without one).
struct LaneMark {
  std::string nodeKey;
  std::optional<std::string> memberKey;
  bool operator==(const LaneMark&) const = default;
};
// A signal whose target the lane's mark already holds is dropped, so a collapse the core refused is
// not tried on every tick; a mark for another target no longer holds and goes.
bool signalAlreadyMarked(std::optional<LaneMark>& mark, const LaneMark& target);

// What the decision knew when it asked for the swap, and the session around it when it answered.
struct LaneSwapContext {
  EntryLaneKind lane = EntryLaneKind::dedicated;
  std::string code;             // the signal's code
  bool collapse = false;        // the lane had no member left: it moves onto the other lane's node
  bool intervalExempt = false;  // exhausted members let it swap inside the swap interval
  bool recoveryRunning = false;
  bool sessionRunning = false;
  bool hasSessionNode = false;
};

// What is left to do after the core answered a lane swap. The caller books the swap first (and
// records "lane_monitor_suppressed" when that suppressed the lane), then makes `records` in order.
struct LaneSwapFollowUp {
  LaneDecisionOutcome outcome = LaneDecisionOutcome::noop;
  std::vector<LaneDiagnosticRecord> records;
  bool bookSwap = false;       // a disruptive swap, exempt from the interval when members were exhausted
  bool clearMarks = false;     // the collapse marks no longer describe the lane
  bool commitPair = false;     // the lane state, dedicated node and probe state follow the new pair
  bool disableMonitor = false; // the core has no outbound swap: no more ticks this session
  bool swapStateUnknown = false;
  bool stopMonitor = false;
  bool reconnect = false;      // one automatic reconnect, not awaited
  bool failNewEntry = false;   // the core refused the entry itself: fail it, then laneRejectionRecord
};
LaneSwapFollowUp followLaneSwap(const LaneSwapContext& context, const LaneSwapResult& result);

// A rejection of the entry itself, after that entry was failed in the pool. With another entry
// left the rejection is recorded; without one the collapse is latched, recorded only the first time
// (`markUnchanged`: the lane's mark already held this collapse).
std::optional<LaneDiagnosticRecord> laneRejectionRecord(EntryLaneKind lane, const std::string& coreCode, bool entryLeft,
                                                        bool markUnchanged);

// The hosts a TUN session must bypass before a lane dials the nodes: trimmed, without empty and
// session-private ones. None when no host is given or one cannot be bypassed (a host name).
std::optional<std::set<std::string>> laneSwapBypassHosts(const std::vector<ServerNode>& nodes);
// Whether a TUN session can bypass a lane's new node: a session-private address, or one the
// bypass list accepts (a host name is not).
bool laneEntryBypassable(const ServerNode& node);
// The bypass the core confirmed last covers every host.
bool laneBypassConfirmed(const std::set<std::string>& hosts, const std::optional<std::set<std::string>>& lastNodeBypass);

}  // namespace kq
