/*
 * Decides what follows from a lane's telemetry gaps and swap answers, and which hosts need a
 * bypass, without carrying any of it out. followLaneSwap turns an answer into flags and records
 * for the caller to act on; when it sets failNewEntry, the caller fails the entry and then asks
 * laneRejectionRecord for the record. The functions keep no state of their own: the gap count and
 * the collapse mark belong to the caller and are changed through references.
 */
#include "client/connection/lane_signal_step.h"

#include <algorithm>

#include "client/connection/tun_bypass.h"
#include "client/foundation/text/strings.h"
#include "client/lanes/lane_flow_breaker.h"
#include "client/nodes/model/server_node.h"

namespace kq {

namespace {

using Json = nlohmann::ordered_json;

constexpr int kToleratedTelemetryGaps = 2;

bool coreBusy(const std::string& code) { return code == "busy" || code == "host_busy"; }

// A rejection carries no figures of its own, so it is recorded with rc -1 and 0 terminated
// sessions.
Json rejectionDetails(EntryLaneKind lane, const std::string& coreCode) {
  Json details = laneSwapDetails(lane, -1, 0);
  details["core_code"] = coreCode;
  return details;
}

}  // namespace

std::string laneDiagnosticTag(EntryLaneKind lane) { return lane == EntryLaneKind::dedicated ? "proxy" : "p2"; }

Json laneSwapDetails(EntryLaneKind lane, std::int64_t rc, std::int64_t terminated) {
  return Json{{"tags", laneDiagnosticTag(lane)}, {"rc", rc}, {"terminated", terminated}, {"terminate_displaced", true}};
}

// The count is raised here but never cleared, so the caller has to set it to 0 after a usable tick
// for the gaps to count as consecutive.
LaneTelemetryGap noteLaneTelemetryGap(int& unavailableTicks, const std::string& reason) {
  if (++unavailableTicks <= kToleratedTelemetryGaps) return {};
  return {true, LaneDiagnosticRecord{"lane_monitor_unavailable", Json{{"reason", reason}}}};
}

// Only compares and clears; setting the mark is left to the caller. A target with the same node
// but another member is a different target.
bool signalAlreadyMarked(std::optional<LaneMark>& mark, const LaneMark& target) {
  if (mark == target) return true;
  mark.reset();
  return false;
}

LaneSwapFollowUp followLaneSwap(const LaneSwapContext& context, const LaneSwapResult& result) {
  LaneSwapFollowUp next;
  const EntryLaneKind lane = context.lane;
  switch (result.kind) {
    case LaneSwapResult::Kind::unavailable:
      next.disableMonitor = true;
      next.stopMonitor = true;
      next.records.push_back({"lane_monitor_unavailable"});
      return next;
    case LaneSwapResult::Kind::stateUnknown:
      // The core may have half-applied it: only a reconnect to the same node is known to be sound.
      next.bookSwap = true;
      next.swapStateUnknown = true;
      next.stopMonitor = true;
      next.outcome = LaneDecisionOutcome::reconnectScheduled;
      next.records.push_back({"lane_swap_state_unknown", laneSwapDetails(lane, result.rc, 0)});
      // Reconnects only when no recovery is running and a running session has a node to return to.
      // Otherwise the extra record notes the deferral, while the outcome stays reconnectScheduled.
      if (!context.recoveryRunning && context.sessionRunning && context.hasSessionNode) {
        next.reconnect = true;
      } else {
        next.records.push_back({"lane_swap_deferred_busy"});
      }
      return next;
    case LaneSwapResult::Kind::rejected:
      // A busy core says nothing about the entry: the marks stay and the next tick tries again.
      if (coreBusy(result.reason)) {
        next.records.push_back({"lane_swap_rejected", rejectionDetails(lane, result.reason)});
      } else {
        // No record is made yet, because its form depends on whether another entry is left once
        // this one has failed.
        next.failNewEntry = true;
      }
      return next;
    case LaneSwapResult::Kind::swapped: {
      next.bookSwap = true;
      next.clearMarks = true;
      next.commitPair = true;
      next.outcome = LaneDecisionOutcome::swapped;
      const std::string code =
          context.collapse ? "lane_collapsed_" + std::string(laneSignalName(lane)) : context.code;
      // A successful swap reports its number of terminated sessions as the return code too, so
      // both fields hold the same figure.
      Json details = laneSwapDetails(lane, result.terminated, result.terminated);
      if (context.collapse && context.intervalExempt) details["interval_exempt"] = true;
      next.records.push_back({code, std::move(details)});
      next.records.push_back({"lane_swap_ok", laneSwapDetails(lane, result.terminated, result.terminated)});
      return next;
    }
  }
  // Reached only by a kind outside the four above: the monitor stops but is not disabled for the
  // session.
  next.stopMonitor = true;
  next.records.push_back({"lane_monitor_unavailable"});
  return next;
}

std::optional<LaneDiagnosticRecord> laneRejectionRecord(EntryLaneKind lane, const std::string& coreCode, bool entryLeft,
                                                        bool markUnchanged) {
  // Another entry left takes precedence, so markUnchanged matters only when none is.
  if (entryLeft) return LaneDiagnosticRecord{"lane_swap_rejected", rejectionDetails(lane, coreCode)};
  if (markUnchanged) return std::nullopt;
  Json details = rejectionDetails(lane, coreCode);
  details["reason"] = "collapse_latched";
  return LaneDiagnosticRecord{"lane_swap_rejected", std::move(details)};
}

std::optional<std::set<std::string>> laneSwapBypassHosts(const std::vector<ServerNode>& nodes) {
  std::set<std::string> hosts;
  for (const ServerNode& node : nodes) {
    std::string host = trimmed(node.server());
    if (!host.empty()) hosts.insert(std::move(host));
  }
  if (hosts.empty()) return std::nullopt;
  std::set<std::string> plain;
  for (const std::string& host : hosts) {
    if (!isPrivateRangeAddress(host)) plain.insert(host);
  }
  // All or nothing: one host that the filter drops or changes makes the whole result none.
  // Comparing as sets ignores order. When all hosts are private, both sides are empty and the
  // result is an empty set, not none.
  const std::vector<std::string> addresses =
      filterBypassEntries(std::vector<std::string>(plain.begin(), plain.end()), "lane swap");
  const std::set<std::string> accepted(addresses.begin(), addresses.end());
  if (accepted != plain) return std::nullopt;  // a host name cannot be bypassed by address
  return plain;
}

bool laneEntryBypassable(const ServerNode& node) {
  const std::string host = trimmed(node.server());
  return isPrivateRangeAddress(host) || !filterBypassEntries({host}, "lane decision eligibility").empty();
}

bool laneBypassConfirmed(const std::set<std::string>& hosts, const std::optional<std::set<std::string>>& lastNodeBypass) {
  if (!lastNodeBypass) return false;
  // std::includes needs sorted ranges, which std::set provides. No hosts at all count as covered
  // once some bypass was confirmed, even an empty one.
  return std::includes(lastNodeBypass->begin(), lastNodeBypass->end(), hosts.begin(), hosts.end());
}

}  // namespace kq
