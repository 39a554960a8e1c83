/*
 * Keeps a timeline of connect attempts: at most one current flow with its timed steps, and a
 * bounded list of finished ones. beginFlow opens a flow, mark adds steps and finishFlowFor closes
 * it; the readers turn the result into reasons, summaries and JSON. Public methods that touch this
 * state take mutex_ themselves or go through one that does, while the private helpers rely on the
 * caller holding it.
 */
#include "client/connection/records/connect_stages.h"

#include <algorithm>

namespace kq {
namespace {

// running is not accepted, since it describes a flow that has not ended.
bool isFlowOutcome(std::string_view outcome) {
  namespace o = connect_flow_outcome;
  return outcome == o::connected || outcome == o::failed || outcome == o::timeout || outcome == o::superseded ||
         outcome == o::cancelled;
}

}  // namespace

bool isConnectStage(std::string_view stage) {
  return std::find(kConnectStages.begin(), kConnectStages.end(), stage) != kConnectStages.end();
}

nlohmann::ordered_json ConnectFlowSummary::toJson() const {
  auto list = nlohmann::ordered_json::array();
  for (const auto& step : steps) list.push_back({{"stage", step.stage}, {"t_ms", step.tMs}});
  return {{"outcome", outcome}, {"total_ms", totalMs}, {"steps", std::move(list)}};
}

ConnectStageTracker::ConnectStageTracker(Clock& clock) : clock_(clock) {}

ConnectStageTracker& ConnectStageTracker::instance() {
  static ConnectStageTracker tracker;
  return tracker;
}

// Elapsed times use the monotonic clock: a wall-clock step during a connect must not make a stage
// look negative or hours long.
long long ConnectStageTracker::elapsedMs(const ConnectFlow& flow) const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonicNow() - flow.startedAt).count();
  return std::max<long long>(ms, 0);
}

ConnectFlowSummary ConnectStageTracker::summarise(const ConnectFlow& flow, std::string outcome) const {
  return {std::move(outcome), elapsedMs(flow), flow.steps};
}

// Takes no lock: beginFlow and finishFlowFor call it with mutex_ held. The summary is made before
// the reset because it reads the current flow.
void ConnectStageTracker::endCurrentFlow(std::string outcome) {
  if (!current_) return;
  completed_.push_back(summarise(*current_, std::move(outcome)));
  current_.reset();
  while (completed_.size() > kMaxCompletedFlows) completed_.erase(completed_.begin());
}

void ConnectStageTracker::beginFlow(const std::string& intentId) {
  std::lock_guard lock(mutex_);
  if (current_) {
    // A repeated begin for the same intent keeps the original start time and steps.
    if (current_->intentId == intentId) return;
    endCurrentFlow(std::string(connect_flow_outcome::superseded));
  }
  current_ = ConnectFlow{intentId, clock_.monotonicNow(), {{std::string(connect_stage::start), 0}}};
}

void ConnectStageTracker::mark(std::string_view stage) {
  std::lock_guard lock(mutex_);
  if (!current_ || !isConnectStage(stage)) return;
  // Only a repeat in direct succession is dropped; a stage that returns after another one is
  // recorded again.
  if (!current_->steps.empty() && current_->steps.back().stage == stage) return;
  // Once full, the earliest steps are kept and currentStage stays at the last one recorded.
  if (current_->steps.size() >= kMaxSteps) return;
  current_->steps.push_back({std::string(stage), elapsedMs(*current_)});
}

void ConnectStageTracker::finishFlowFor(std::string_view outcome, const std::string& intentId) {
  std::lock_guard lock(mutex_);
  // A late finish from a superseded intent must not close the flow that replaced it.
  if (!current_ || current_->intentId != intentId) return;
  endCurrentFlow(std::string(isFlowOutcome(outcome) ? outcome : connect_flow_outcome::failed));
}

std::optional<std::string> ConnectStageTracker::currentStage() const {
  std::lock_guard lock(mutex_);
  if (!current_ || current_->steps.empty()) return std::nullopt;
  return current_->steps.back().stage;
}

std::optional<long long> ConnectStageTracker::stageElapsedMs() const {
  std::lock_guard lock(mutex_);
  if (!current_) return std::nullopt;
  // Step times count from the start of the flow: at 5000 ms, with the last step at 3200, the stage
  // has lasted 1800.
  const long long since = current_->steps.empty() ? 0 : current_->steps.back().tMs;
  return std::max<long long>(elapsedMs(*current_) - since, 0);
}

std::string ConnectStageTracker::timeoutReason() const {
  // currentStage takes the lock, so none is held here.
  return "connect_flow_timeout@" + currentStage().value_or(std::string(connect_stage::start));
}

std::vector<ConnectFlowSummary> ConnectStageTracker::recentFlows() const {
  std::lock_guard lock(mutex_);
  std::vector<ConnectFlowSummary> flows = completed_;
  if (current_) flows.push_back(summarise(*current_, std::string(connect_flow_outcome::running)));
  // The running flow counts towards the limit, so the oldest finished one may drop out of this
  // copy; completed_ keeps it.
  if (flows.size() > kMaxCompletedFlows)
    flows.erase(flows.begin(), flows.begin() + static_cast<std::ptrdiff_t>(flows.size() - kMaxCompletedFlows));
  return flows;
}

nlohmann::ordered_json ConnectStageTracker::recentFlowsJson() const {
  auto list = nlohmann::ordered_json::array();
  for (const auto& flow : recentFlows()) list.push_back(flow.toJson());
  return list;
}

std::optional<std::string> ConnectStageTracker::currentIntentId() const {
  std::lock_guard lock(mutex_);
  if (!current_) return std::nullopt;
  return current_->intentId;
}

std::string connectWatchdogReason(const ConnectStageTracker& tracker) {
  return "connect_timeout:" + std::to_string(kConnectWatchdogLimit.count()) + "s@" +
         tracker.currentStage().value_or(std::string(connect_stage::start));
}

}  // namespace kq
