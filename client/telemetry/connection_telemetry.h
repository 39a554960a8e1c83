#pragma once
// What connection activity and operational failures put into telemetry: the data of the four
// connection-session events, the correlation ids a failure's details may carry, the summaries of
// the core's recent flows and the connect outcome record of the diagnostic connect trail. Only
// values of fixed shapes pass; anything else is left out, never sent. Pure functions, thread-safe.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kq {

// What the session events read of a connect intent (the connection service owns the intent).
struct SessionIntent {
  std::string id;
  std::string nodeRef = "pending";
  std::string protocol = "pending";
  std::string routeMode;
  std::string tunnelMode;
  std::string platform;
  std::chrono::system_clock::time_point startedAt;
  std::optional<std::chrono::system_clock::time_point> connectedAt;
  std::optional<std::string> opId;  // of the request scope that claimed it
  std::int64_t sequence = 0;        // the sequence number the next event takes
};

// The sequence numbers of the newest sessions: each event of a session takes the next one, at
// least the number its intent says, so a session's events rise even when they come from copies of
// its intent. Keeps the 16 newest sessions. Not thread-safe.
class SessionSequenceBook {
 public:
  static constexpr std::size_t kSessions = 16;
  std::int64_t take(const std::string& sessionId, std::int64_t atLeast);

 private:
  std::vector<std::pair<std::string, std::int64_t>> next_;  // newest last
};

// The named values of one session event; each absent one is left out.
struct ConnectionSessionValues {
  std::optional<std::string> diagnosticCode;
  std::optional<std::int64_t> durationMs;
  std::optional<nlohmann::ordered_json> egressGenerationId;
  std::optional<std::chrono::system_clock::time_point> endedAt;
  std::optional<std::string> errorTraceId;
  bool flushNow = true;
  std::optional<std::string> stuckStage;
  std::optional<std::string> supportClass;
  std::optional<std::string> switchOperationId;
};

// The event data of a session event in its key order, without "recent_flows".
nlohmann::ordered_json connectionSessionData(std::string_view outcome, const SessionIntent& intent,
                                             const ConnectionSessionValues& values);

// The correlation schema's keys, in the order an event carries them.
inline constexpr std::array<std::string_view, 6> kCorrelationKeys{"op_id",        "rid",       "rid_origin",
                                                                  "display_code", "mw_reason", "clock_skew_bucket"};

// Whether the value passes the correlation schema's rule for the key ("op_id", "rid", "rid_origin",
// "display_code", "mw_reason", "clock_skew_bucket"); false for any other key.
bool isValidCorrelationField(std::string_view key, const nlohmann::ordered_json& value);
bool isCorrelationKey(std::string_view key);

// The text value of a details map's key; none for a missing key, another type or no map.
std::optional<std::string> detailText(const nlohmann::ordered_json& details, const char* key);

struct CorrelationSplit {
  nlohmann::ordered_json details;  // the details without the schema's keys
  nlohmann::ordered_json ids;      // the schema's keys whose values passed, in schema order
};
CorrelationSplit splitCorrelationIds(const nlohmann::ordered_json& details);

// The summaries of a recent-flows document ({"flows": [...]}) for an event: the object flows
// closed at or after `sinceMs` (none: all), the first 8, each cut to the kept keys; empty ones and
// anything unreadable give nothing. Never throws.
nlohmann::ordered_json recentFlowSummaries(std::string_view document, std::optional<std::int64_t> sinceMs);
inline constexpr std::int64_t kRecentFlowsForEvent = 8;

// One connect outcome of the diagnostic connect trail.
struct ConnectTrailEntry {
  std::string outcome;
  std::string protocol;
  std::string routeMode;
  std::string tunnelMode;
  std::optional<std::int64_t> durationMs;
  std::optional<std::string> code;
  std::optional<std::string> opId;
};

// {"k": "connect", "t": ms, then each valid field}; the build fields are the trail's.
nlohmann::ordered_json connectOutcomeRecord(const ConnectTrailEntry& entry, std::chrono::system_clock::time_point now);

}  // namespace kq
