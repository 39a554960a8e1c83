#pragma once
// The texts the connection history shows and copies: dates, sizes and durations as the page writes
// them, the accessed-domains lines and the plain-text export of one session. The export's English
// words are the same in every language, so a copied session reads alike for support.
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/connection/traffic_log_record.h"

namespace kq {

// "2025-03-07 09:05" in local time.
std::string formatHistoryDate(std::chrono::system_clock::time_point date);
// Megabytes as "0 MB", "512 KB", "1.50 MB" or "2.00 GB".
std::string formatHistorySize(double megabytes);
// "-" below a second, else "59s", "1m 1s" or "1h 0m 0s".
std::string formatHistoryDuration(long long seconds);
// One "[hh:mm:ss] dest -> out" line per entry with a destination ("dest -> out" without a usable
// time stamp), trimmed.
std::string formatAccessLog(const std::vector<nlohmann::ordered_json>& entries);

struct SessionExport {
  std::string session;    // the bracketed session lines
  std::string accessLog;  // formatAccessLog of the record's entries
  std::string full;       // the session, then the accessed domains when there are any
};
SessionExport buildSessionExport(const TrafficLogRecord& record);

}  // namespace kq
