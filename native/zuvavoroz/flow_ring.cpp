/*
 * Turns engine log lines into flow records held in memory. A routed event opens a flow under its
 * connection number; an ended event or endSession moves it to closed_, a bounded queue with the
 * oldest in front, which push also feeds with ready-made summaries. A reader fetches summaries
 * with pending and confirms them with acknowledge; confirmed ones stay visible to recent until
 * newer ones displace them. One mutex guards this state, and the methods named "Locked", like
 * newFlowId, rely on their caller holding it.
 */
#include "native/zuvavoroz/flow_ring.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace zuv {

using json = nlohmann::ordered_json;

FlowRing& FlowRing::instance() {
  static FlowRing ring;
  return ring;
}

void FlowRing::beginSession(std::string connectionSessionId) {
  std::lock_guard lock(mutex_);
  // A summary takes this id when its flow closes, not when it opens, so endSession has to run
  // before the next beginSession, or leftover flows would carry the new id.
  sessionId_ = std::move(connectionSessionId);
}

void FlowRing::endSession(std::int64_t nowMs) {
  std::lock_guard lock(mutex_);
  while (!open_.empty()) closeLocked(open_.begin()->first, nowMs, "session_ended", false);
}

void FlowRing::onEngineLine(std::string_view line, std::int64_t nowMs, std::string_view ignoredOutbound,
                            std::string_view defaultOutbound) {
  std::optional<FlowLogEvent> event = parseFlowLogLine(line);
  if (!event) return;
  std::lock_guard lock(mutex_);
  if (event->kind == FlowLogEvent::Kind::ended) {
    // A failed connection can give an outbound line and then an inbound one. The first closes the
    // flow and the second finds nothing here, so the reason closest to the failure is the one
    // kept.
    if (open_.count(event->connection)) closeLocked(event->connection, nowMs, event->closeReason, true);
    return;
  }
  // A connection that carries several requests is routed once per request: it stays one flow.
  if (open_.count(event->connection) || event->outboundTag == ignoredOutbound) return;
  if (open_.size() >= kOpenCapacity) {
    auto oldest = std::min_element(open_.begin(), open_.end(),
                                   [](const auto& a, const auto& b) { return a.second.startMs < b.second.startMs; });
    // The evicted flow gets no summary and shows only in the dropped count; an end line that
    // arrives for it later is ignored.
    open_.erase(oldest);
    ++dropped_;
  }
  const std::string tag = event->outboundTag.empty() ? std::string(defaultOutbound) : event->outboundTag;
  open_[event->connection] = {newFlowId(), nowMs, tag, event->network, event->targetHost};
}

// `connection` must be in open_, since the iterator is used unchecked. `measured` is false when
// the session's end closes the flow: `nowMs` is then not the flow's own end, so no duration is
// given.
void FlowRing::closeLocked(std::uint32_t connection, std::int64_t nowMs, const std::string& reason, bool measured) {
  auto it = open_.find(connection);
  Open flow = std::move(it->second);
  open_.erase(it);
  json summary = {{"flow_id", flow.flowId}, {"record_revision", 1}};
  if (!sessionId_.empty()) summary["connection_session_id"] = sessionId_;
  if (!flow.outboundTag.empty()) summary["outbound_tag"] = flow.outboundTag;
  summary["network"] = flow.network;
  summary["target_host"] = flow.targetHost;
  if (measured) summary["duration_ms"] = std::max<std::int64_t>(0, nowMs - flow.startMs);
  summary["close_unix_ms"] = nowMs;
  summary["close_reason"] = reason;
  // A dial that never connected received nothing; of any other flow the log tells no byte count.
  if (reason.rfind("outbound_connect_", 0) == 0) summary["bytes_down"] = 0;
  appendClosedLocked(std::move(summary), std::move(flow.flowId));
}

void FlowRing::appendClosedLocked(json summary, std::string flowId) {
  if (closed_.size() >= kClosedCapacity) {
    // pending_ equals the number of unacknowledged entries in closed_, so evicting such an entry
    // lowers it and counts as a loss; an acknowledged one goes without a trace.
    if (!closed_.front().acknowledged) {
      ++dropped_;
      --pending_;
    }
    closed_.pop_front();
  }
  closed_.push_back({std::move(summary), std::move(flowId), false});
  ++pending_;
}

json FlowRing::recent(size_t limit) const {
  std::lock_guard lock(mutex_);
  json flows = json::array();
  // Gives the newest `limit` flows, oldest first: of 10 with a limit of 3, entries 7 to 9. The min
  // keeps the unsigned subtraction from wrapping.
  for (size_t i = closed_.size() - std::min(limit, closed_.size()); i < closed_.size(); ++i) flows.push_back(closed_[i].summary);
  return {{"flows", std::move(flows)}};
}

json FlowRing::pending(size_t limit) const {
  std::lock_guard lock(mutex_);
  json flows = json::array();
  // Reading marks nothing, so the same flows come back until they are acknowledged.
  for (const Closed& flow : closed_) {
    if (flows.size() >= limit) break;
    if (!flow.acknowledged) flows.push_back(flow.summary);
  }
  return {{"flows", std::move(flows)}, {"dropped", dropped_}, {"pending", pending_}};
}

int FlowRing::acknowledge(std::string_view listJson, std::string& error) {
  json list = json::parse(listJson, nullptr, false);
  if (!list.is_array() || list.empty() || list.size() > kMaxAcknowledged) {
    error = "acknowledge: a JSON array of 1 to 500 {\"flow_id\", \"record_revision\"} objects is expected";
    return -1;
  }
  // The whole list is checked before any flow is touched, so one bad entry leaves all of them
  // unmarked. An id given twice counts with its last revision.
  std::map<std::string, std::int64_t> keys;
  for (const json& entry : list) {
    const json* id = entry.is_object() && entry.contains("flow_id") ? &entry["flow_id"] : nullptr;
    const json* revision = entry.is_object() && entry.contains("record_revision") ? &entry["record_revision"] : nullptr;
    if (!id || !id->is_string() || !revision || !revision->is_number_integer()) {
      error = "acknowledge: every entry needs a text \"flow_id\" and an integer \"record_revision\"";
      return -1;
    }
    keys[id->get<std::string>()] = revision->get<std::int64_t>();
  }
  std::lock_guard lock(mutex_);
  int count = 0;
  for (Closed& flow : closed_) {
    auto key = keys.find(flow.flowId);
    // Unknown ids, other revisions and repeats are passed over without an error, so a client may
    // send an acknowledgement again; the repeat adds nothing to the count.
    if (flow.acknowledged || key == keys.end() || key->second != flow.summary["record_revision"].get<std::int64_t>()) continue;
    flow.acknowledged = true;
    --pending_;
    ++count;
  }
  return count;
}

int FlowRing::push(std::string_view summariesJson, std::string& error) {
  json list = json::parse(summariesJson, nullptr, false);
  if (!list.is_array() || list.empty() || list.size() > kClosedCapacity) {
    error = "push: a JSON array of 1 to 4096 close summaries is expected";
    return -1;
  }
  for (const json& summary : list) {
    if (!summary.is_object() || !summary.contains("flow_id") || !summary["flow_id"].is_string() ||
        !summary.contains("record_revision") || !summary["record_revision"].is_number_integer()) {
      error = "push: every summary needs a text \"flow_id\" and an integer \"record_revision\"";
      return -1;
    }
  }
  std::lock_guard lock(mutex_);
  for (json& summary : list) {
    // The id is copied out before the summary is moved from. The moves empty the elements but not
    // the list, so its size still holds for the return value.
    std::string flowId = summary["flow_id"].get<std::string>();
    appendClosedLocked(std::move(summary), std::move(flowId));
  }
  return static_cast<int>(list.size());
}

std::string FlowRing::newFlowId() {
  if (salt_ == 0) {
    std::random_device random;
    // Setting the lowest bit keeps a drawn salt from being 0, which stands for "not drawn yet".
    salt_ = (static_cast<std::uint64_t>(random()) << 32 | random()) | 1;
  }
  char id[33];
  std::snprintf(id, sizeof id, "%016llx%016llx", static_cast<unsigned long long>(salt_),
                static_cast<unsigned long long>(++sequence_));
  return id;
}

}  // namespace zuv
