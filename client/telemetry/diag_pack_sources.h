#pragma once
// Where a diagnostic pack gathers its parts: the newest error and connection records, the last
// connect timelines, the build identity, the network type, the clock skew bucket, the core's
// runtime information, the rule subscription summary and the tail of the core's log. The shell
// builds the record from the services below it; production diagnostics only calls it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

namespace kq {

using DiagRecords = std::vector<nlohmann::ordered_json>;

// What a pack tells of one rule subscription (no name, no address).
struct DiagRuleSet {
  std::string action;  // wire names
  bool enabled = false;
  std::int64_t entries = 0;
  std::int64_t undeliverable = 0;
  std::int64_t bytes = 0;
  std::string format;
  std::string origin;
  bool truncated = false;
  bool fetchFailed = false;
  bool decodeFailed = false;
  std::string digest;  // hex
  std::int64_t lastFetchS = 0;  // 0: never fetched
};

struct DiagPackSources {
  static constexpr std::size_t kErrorRecords = 200;
  static constexpr std::size_t kConnectionRecords = 50;
  static constexpr std::size_t kTimelines = 5;
  static constexpr std::size_t kRuleSets = 48;

  std::function<QCoro::Task<DiagRecords>()> errors;       // the trail's newest error records
  std::function<QCoro::Task<DiagRecords>()> connections;  // its newest other records
  std::function<DiagRecords()> timelines;
  std::function<nlohmann::ordered_json()> versions;
  std::function<QCoro::Task<std::string>()> network;  // "wifi", "ethernet", "cellular", "other", "none"
  std::function<std::string()> clockSkewBucket;      // "unknown" without a recent skew
  std::function<std::optional<nlohmann::ordered_json>()> runtime;
  std::function<std::vector<DiagRuleSet>()> rules;  // in priority order
  std::function<QCoro::Task<std::vector<std::string>>()> coreLog;
};

// {"count", "enabled", "sets"} of the first 48 sets, each set's "age_s" counted to `now`.
nlohmann::ordered_json diagRulesSummary(const std::vector<DiagRuleSet>& sets, std::chrono::system_clock::time_point now);

// The newest `n` records, oldest first.
DiagRecords newestRecords(const DiagRecords& oldestFirst, std::size_t n);

// A connect in progress: when it began and the stages it passed (name, ms since it began).
struct RunningConnect {
  std::chrono::milliseconds elapsed{0};
  std::vector<std::pair<std::string, std::int64_t>> steps;
};

// The finished timelines followed by the running one, of which the last five.
DiagRecords connectTimelines(const DiagRecords& finished, const std::optional<RunningConnect>& running);

inline constexpr std::uintmax_t kCoreLogTailBytes = 512 * 1024;
inline constexpr std::size_t kCoreLogTailLines = 2000;

// The last non-blank lines of the core's log (at most 2000 of its last 512 KiB; a line cut by the
// start of the read is dropped). Blocking: run it on a worker. Empty on any failure.
std::vector<std::string> readCoreLogTail(const std::optional<std::filesystem::path>& path);

}  // namespace kq
