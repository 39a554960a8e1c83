#pragma once
// One entry of the local connection history: when a session ended, its node, the volume it moved
// and how long it lasted. Stored entries are outside input: fromJson rejects a wrong shape with a
// FormatException so the loader can skip that entry alone.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kq {

struct TrafficLogRecord {
  std::chrono::system_clock::time_point date;  // the end of the session
  std::string node;                            // "Unknown" when the session had none
  double uploadMb = 0;                         // mebibytes, never negative
  double downloadMb = 0;
  long long durationSeconds = 0;
  std::optional<std::string> server;
  std::optional<int> port;
  std::optional<std::string> protocol;
  std::optional<std::string> network;
  std::vector<nlohmann::ordered_json> accessLog;  // objects; written only when not empty

  // "date" as ISO-8601 text, the volumes as numbers with a fraction, the optional keys only when
  // present.
  nlohmann::ordered_json toJson() const;
  // Missing keys take their defaults ("date": now); a non-number volume, duration or port, a
  // number out of range or an "accessLog" that is not a list of objects throws FormatException.
  static TrafficLogRecord fromJson(const nlohmann::ordered_json& json);

  bool operator==(const TrafficLogRecord&) const = default;
};

// What the shell knows of a session when it ends.
struct SessionHistoryInput {
  std::chrono::system_clock::time_point startedAt;
  std::chrono::system_clock::time_point endedAt;
  std::optional<std::string> nodeName;  // none or empty: "Unknown"
  std::optional<std::string> protocol;
  std::optional<std::string> network;
  double uploadMb = 0;  // running totals; negatives count as 0
  double downloadMb = 0;
};

// The entry for a session that ends, or none when it carried no traffic (0.0001 MiB each way at
// most) and lasted less than a second.
std::optional<TrafficLogRecord> sessionHistoryRecord(const SessionHistoryInput& session);

}  // namespace kq
