#pragma once
// The lane flow breaker of a lane split session: every lane health tick hands it the core's
// traffic and breaker status of the two lane outbounds and its recently closed flows, and it turns
// the per-lane history into lane signals (failing flows to several hosts, a breaker that opened
// and stays open without traffic, a lane that sends but never receives). It only detects; the tick
// decides what to do. UI thread only.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/foundation/enums/lane_enums.h"

namespace kq {

// One outbound's status as the core reports it; none when any field fails its rule.
struct OutboundStatusSample {
  std::string scopeId;
  std::int64_t uploadBytes = 0;
  std::int64_t downloadBytes = 0;
  std::optional<bool> healthy;
  std::optional<std::int64_t> consecutiveFailures;
  std::optional<std::int64_t> openForMs;

  // The breaker reports an open state: unhealthy, failing, with an open time.
  bool reportsOpen() const { return healthy == false && consecutiveFailures.value_or(0) >= 1 && openForMs.has_value(); }

  static std::optional<OutboundStatusSample> read(const nlohmann::ordered_json& document, std::string_view expectedTag);
};

enum class LaneFlowNetwork { tcp, udp };

// One closed flow of the core's recent flows list.
struct LaneFlowRecord {
  std::string flowId;
  std::int64_t revision = 0;
  std::string outboundTag;
  std::string targetHost;
  std::string closeReason;
  std::int64_t bytesDown = 0;
  std::int64_t closeUnixMs = 0;
  std::int64_t durationMs = 0;
  std::optional<LaneFlowNetwork> network;

  std::int64_t startUnixMs() const { return closeUnixMs - durationMs; }

  // The "flows" list of a flows text, in list order (none for an item that does not read); none
  // when the text is malformed, not an object, or its "flows" member is not a list.
  static std::optional<std::vector<std::optional<LaneFlowRecord>>> readList(std::string_view flowsText);
};

struct LaneSignal {
  EntryLaneKind lane;
  std::string code;
  bool operator==(const LaneSignal&) const = default;
};

class LaneMonitorTick {
 public:
  LaneMonitorTick(std::vector<LaneSignal> found, bool publicProgressed)
      : signals_(std::move(found)), publicProgressed_(publicProgressed) {}
  const std::vector<LaneSignal>& laneSignals() const { return signals_; }
  // The public lane's download counter grew since its last sample.
  bool publicProgressed() const { return publicProgressed_; }

 private:
  std::vector<LaneSignal> signals_;
  bool publicProgressed_;
};

// The breaker's short history of one lane.
struct LaneFlowStatus {
  using Time = std::chrono::system_clock::time_point;
  std::optional<OutboundStatusSample> lastSample;
  std::optional<OutboundStatusSample> previousSample;
  std::optional<Time> sampledAt;
  std::optional<Time> openSeenAt;
  bool restart = false;
  std::optional<OutboundStatusSample> progressSample;
  std::optional<Time> progressAt;
  std::map<std::string, LaneFlowRecord> recentFlows;
  // Flows that started before it ran on an earlier outbound of the lane.
  std::optional<Time> flowCutoff;
  int unhealthyTicks = 0;

  // Everything but the flow cutoff.
  void clear();
  void resetSamples();
};

// "dedicated" or "public", as the signal codes spell the lanes.
std::string_view laneSignalName(EntryLaneKind lane);
// A flow whose close reason says the lane could not reach or talk to its member. While a lane rule
// set is active the public lane also carries flows the rules sent there on a guess, so a first byte
// time-out of unknown network does not count against it.
bool isLaneFailureFlow(const LaneFlowRecord& flow, EntryLaneKind lane, bool ruleSetActive);
// The breaker opened between the previous sample and this one (or is newly open with no earlier
// open sample to compare).
bool breakerJustOpened(const OutboundStatusSample& sample, const std::optional<OutboundStatusSample>& previous);
// The decoded object; none for malformed JSON or a value that is not an object.
std::optional<nlohmann::ordered_json> decodeJsonMapOrNull(std::string_view text);

class LaneFlowBreaker {
 public:
  using Time = std::chrono::system_clock::time_point;
  static constexpr std::size_t kRevisionLimit = 8192;
  static constexpr std::chrono::seconds kRecentWindow{20};
  static constexpr std::chrono::seconds kSampleFreshness{10};
  static constexpr std::chrono::seconds kBlackholeWindow{10};
  static constexpr std::int64_t kBlackholeUploadBytes = 8192;
  static constexpr std::int64_t kFreshOpenLimitMs = 25000;

  // What the connection manager knows of the lanes at this tick.
  struct LaneContext {
    std::array<bool, 2> suppressed{false, false};
    // The lane plan carries an active lane rule set that fits its node.
    bool ruleSetActive = false;
  };

  // None when the flows text has no "flows" list or either status does not read; the samples are
  // then reset so that a gap never joins two unrelated samples.
  std::optional<LaneMonitorTick> evaluate(std::string_view dedicatedStatus, Time now, std::string_view publicStatus,
                                          std::string_view flowsText, const LaneContext& context);
  void resetSamples();
  // A new session's monitoring: no history; flows closed before `baseline` and the given flow ids
  // (those open when monitoring began) are ignored.
  void restart(std::optional<Time> baseline, std::set<std::string> ignoredFlows = {});
  // A swap moved the lane to another member: its flows so far belong to the old outbound.
  void markSwapped(EntryLaneKind lane, Time time);

  const LaneFlowStatus& lane(EntryLaneKind kind) const { return lanes_[enumPosition(kind)]; }
  std::optional<std::int64_t> knownRevision(const std::string& flowId) const;
  std::int64_t closeHighWater() const { return closeHighWater_; }

 private:
  struct Seen {
    std::int64_t revision;
    std::int64_t closeUnixMs;
  };
  LaneFlowStatus& laneStatus(EntryLaneKind kind) { return lanes_[enumPosition(kind)]; }
  void keepContinuity(LaneFlowStatus& status, const OutboundStatusSample& sample, std::int64_t cutoffMs);
  void takeFlows(std::vector<std::optional<LaneFlowRecord>>& flows, std::int64_t nowMs, std::int64_t cutoffMs);
  std::optional<std::string> laneSignal(EntryLaneKind kind, const OutboundStatusSample& sample, Time now,
                                        const LaneContext& context, bool& progressed);

  std::array<LaneFlowStatus, 2> lanes_;
  std::unordered_map<std::string, Seen> revisions_;
  std::deque<std::string> revisionOrder_;  // first seen first; the oldest leaves first
  std::set<std::string> ignoredFlows_;
  std::int64_t closeHighWater_ = 0;
  std::optional<Time> baselineAt_;
};

}  // namespace kq
