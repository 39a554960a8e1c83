#pragma once
// The bookkeeping that follows one connect attempt through the shell's orchestration, the tunnel
// service and the connection service: which stages it entered and when. Kept for diagnostic packs
// and used to name the stage a connect timed out in. Thread-safe; in practice all on the UI thread.
#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/foundation/async/clock.h"

namespace kq {

// The stage names a flow accepts; any other name is ignored by mark().
namespace connect_stage {
inline constexpr std::string_view start = "start";
inline constexpr std::string_view cleanupWait = "cleanup_wait";
inline constexpr std::string_view entryPreflight = "entry_preflight";
inline constexpr std::string_view rulesMetadata = "rules_metadata";
inline constexpr std::string_view coreLoad = "core_load";
inline constexpr std::string_view coreConfig = "core_config";
inline constexpr std::string_view coreStart = "core_start";
inline constexpr std::string_view coreReady = "core_ready";
inline constexpr std::string_view tunPrepare = "tun_prepare";
inline constexpr std::string_view systemRoute = "system_route";
inline constexpr std::string_view systemProxy = "system_proxy";
inline constexpr std::string_view vpnConsent = "vpn_consent";
inline constexpr std::string_view egressSwitch = "egress_switch";
inline constexpr std::string_view verify = "verify";
}  // namespace connect_stage

inline constexpr std::array<std::string_view, 14> kConnectStages = {
    connect_stage::start,        connect_stage::cleanupWait,  connect_stage::entryPreflight, connect_stage::rulesMetadata,
    connect_stage::coreLoad,     connect_stage::coreConfig,   connect_stage::coreStart,      connect_stage::coreReady,
    connect_stage::tunPrepare,   connect_stage::systemRoute,  connect_stage::systemProxy,    connect_stage::vpnConsent,
    connect_stage::egressSwitch, connect_stage::verify};
bool isConnectStage(std::string_view stage);

// Flow outcomes; finishFlowFor stores any other requested outcome as "failed".
namespace connect_flow_outcome {
inline constexpr std::string_view connected = "connected";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view timeout = "timeout";
inline constexpr std::string_view superseded = "superseded";
inline constexpr std::string_view cancelled = "cancelled";
inline constexpr std::string_view running = "running";  // the current flow in a snapshot
}  // namespace connect_flow_outcome

struct ConnectFlowStep {
  std::string stage;
  long long tMs = 0;  // whole milliseconds since the flow began
  bool operator==(const ConnectFlowStep&) const = default;
};

struct ConnectFlow {
  std::string intentId;
  std::chrono::steady_clock::time_point startedAt;
  std::vector<ConnectFlowStep> steps;
};

// {"outcome", "total_ms", "steps": [{"stage", "t_ms"}, ...]}
struct ConnectFlowSummary {
  std::string outcome;
  long long totalMs = 0;
  std::vector<ConnectFlowStep> steps;
  nlohmann::ordered_json toJson() const;
  bool operator==(const ConnectFlowSummary&) const = default;
};

class ConnectStageTracker {
 public:
  static constexpr std::size_t kMaxSteps = 64;
  static constexpr std::size_t kMaxCompletedFlows = 5;

  explicit ConnectStageTracker(Clock& clock = Clock::system());
  ConnectStageTracker(const ConnectStageTracker&) = delete;
  ConnectStageTracker& operator=(const ConnectStageTracker&) = delete;
  // The process-wide tracker, created on first use.
  static ConnectStageTracker& instance();

  // Starts the flow of a connect intent; a running flow of another intent ends as "superseded",
  // one of the same intent is kept as it is.
  void beginFlow(const std::string& intentId);
  // Records that the current flow entered a stage: ignored without a flow, for an unknown name,
  // for a repeat of the last stage, and once the flow holds kMaxSteps steps.
  void mark(std::string_view stage);
  // Ends the current flow when it belongs to intentId.
  void finishFlowFor(std::string_view outcome, const std::string& intentId);

  std::optional<std::string> currentStage() const;
  // Time spent in the current stage so far.
  std::optional<long long> stageElapsedMs() const;
  // "connect_flow_timeout@" + the current stage, or "@start" without a flow.
  std::string timeoutReason() const;
  // The diagnostic snapshot: the completed flows, then the current one as "running"; the last 5.
  std::vector<ConnectFlowSummary> recentFlows() const;
  nlohmann::ordered_json recentFlowsJson() const;

  std::optional<std::string> currentIntentId() const;

 private:
  long long elapsedMs(const ConnectFlow& flow) const;
  ConnectFlowSummary summarise(const ConnectFlow& flow, std::string outcome) const;
  void endCurrentFlow(std::string outcome);

  Clock& clock_;
  mutable std::mutex mutex_;
  std::optional<ConnectFlow> current_;
  std::vector<ConnectFlowSummary> completed_;  // oldest first
};

// The connect watchdog's limit (none while an in-place switch runs).
inline constexpr std::chrono::seconds kConnectWatchdogLimit{60};
// "connect_timeout:60s@" + the tracker's current stage ("start" when none).
std::string connectWatchdogReason(const ConnectStageTracker& tracker);

}  // namespace kq
