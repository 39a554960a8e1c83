#pragma once
// The two response headers by which the panel announces a new entry pool version and new lane
// rules, the process-wide streams they are published on, and the throttle that turns lane-rules
// signals into at most one refresh a minute.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/observable.h"

namespace kq {

using ResponseHeaderList = std::vector<std::pair<std::string, std::string>>;

// No generation: an absent or malformed header.
struct LaneRulesDigestHeader {
  std::optional<std::int64_t> generation;
  std::string digest;
  bool operator==(const LaneRulesDigestHeader&) const = default;
};

// The trimmed "x-vantel-entry-pool-version" value when it has 1 to 128 characters.
std::optional<std::string> entryPoolVersionHeader(const ResponseHeaderList& headers);
// "x-vantel-lane-rules": generation "." 16 lower-case hex digits; anything else the empty header.
LaneRulesDigestHeader laneRulesHeaderOf(const ResponseHeaderList& headers);

// The process-wide streams; publishing reaches only current listeners.
class EntryPoolSignals {
 public:
  static EntryPoolSignals& instance();
  ObservableValue<std::string>& versions() { return versions_; }
  ObservableValue<LaneRulesDigestHeader>& laneRules() { return laneRules_; }
  std::uint64_t laneRulesHeadersPresent() const { return present_.load(); }
  std::uint64_t laneRulesHeadersAbsent() const { return absent_.load(); }

  // Every panel response.
  void publishEntryPoolVersionHeader(const ResponseHeaderList& headers);
  // Answers of "/api/v3/client/query" with status 200, while the lanes capability holds.
  LaneRulesDigestHeader parseLaneRulesHeader(const ResponseHeaderList& headers);

 private:
  ObservableValue<std::string> versions_;
  ObservableValue<LaneRulesDigestHeader> laneRules_;
  std::atomic<std::uint64_t> present_{0};
  std::atomic<std::uint64_t> absent_{0};
};

class LaneRulesSignalThrottle {
 public:
  static constexpr std::chrono::seconds kSpacing{60};

  LaneRulesSignalThrottle(std::function<bool()> withdrawnProbe, std::function<bool()> hotReloadProbe,
                          std::function<void()> refresh, Clock& clock);

  void onHeader(const LaneRulesDigestHeader& header);

 private:
  void schedule();
  void fire(std::chrono::steady_clock::time_point time);

  std::function<bool()> withdrawnProbe_;
  std::function<bool()> hotReloadProbe_;
  std::function<void()> refresh_;
  Clock& clock_;
  std::optional<std::int64_t> lastGeneration_;
  std::optional<bool> headerPresent_;
  std::optional<std::chrono::steady_clock::time_point> lastFire_;
  TimerHandle pending_;
};

}  // namespace kq
