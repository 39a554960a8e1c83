/*
 * Values from a record are turned into display text by small formatters, which the session export
 * then puts together line by line. Record fields are typed, but access-log entries are loose JSON,
 * so each of their fields is checked before use and a damaged one costs at most its own line or
 * time. Clock times follow the process's local time zone.
 */
#include "client/connection/connection_history_texts.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "client/foundation/text/strings.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// localtime_r fills the caller's own struct, where localtime would return a shared one that
// another thread can overwrite.
std::tm localParts(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// snprintf stops at the buffer's end, so a huge value is cut to 63 characters instead of
// overrunning it.
std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// A missing key and a null both give "". Values that are not strings appear as their JSON text: 42
// as "42", true as "true".
std::string textOf(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// The time stamp's whole seconds, when it is a number above 0 that a time can hold.
std::optional<std::time_t> stampOf(const Json& entry) {
  const auto it = entry.find("ts");
  if (it == entry.end() || !it->is_number()) return std::nullopt;
  // Truncating first turns 0.5 into 0, which is then refused. The negated test below refuses NaN
  // too, and the upper bound keeps the cast to time_t in range.
  const double seconds = std::trunc(it->get<double>());
  // Beyond year 9999 the local time has no four-digit form; such a stamp is damaged anyway.
  if (!(seconds > 0) || seconds > 253402300799.0) return std::nullopt;
  return static_cast<std::time_t>(seconds);
}

// The trim works on the joined text, not on each line: an inner line without an outbound keeps the
// blank after its arrow, while the last line loses it.
std::string joinTrimmed(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return trimmed(text);
}

}  // namespace

std::string formatHistoryDate(std::chrono::system_clock::time_point date) {
  // floor goes to the earlier second before 1970 as well, where a plain cast would round towards
  // zero: -0.5 s becomes -1, not 0.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(date).time_since_epoch().count();
  const std::tm tm = localParts(static_cast<std::time_t>(seconds));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min);
  return buf;
}

std::string formatHistorySize(double mb) {
  // Written as a negation so that NaN, which fails every comparison, also ends here.
  if (!(mb > 0)) return "0 MB";
  // The unit is chosen before rounding, so values just under a limit show the full number of the
  // smaller unit: 0.9999 MB gives "1024 KB" and 1023.999 MB gives "1024.00 MB".
  if (mb < 1) return fixed(mb * 1024, 0) + " KB";
  if (mb >= 1024) return fixed(mb / 1024, 2) + " GB";
  return fixed(mb, 2) + " MB";
}

std::string formatHistoryDuration(long long s) {
  if (s < 1) return "-";
  // For 90061 this gives 25, 1 and 1: hours are the largest unit and run on past 24.
  const long long h = s / 3600, m = (s % 3600) / 60, r = s % 60;
  if (h >= 1) return std::to_string(h) + "h " + std::to_string(m) + "m " + std::to_string(r) + "s";
  if (m >= 1) return std::to_string(m) + "m " + std::to_string(r) + "s";
  return std::to_string(r) + "s";
}

std::string formatAccessLog(const std::vector<Json>& entries) {
  std::vector<std::string> lines;
  for (const Json& entry : entries) {
    if (!entry.is_object()) continue;
    const std::string dest = textOf(entry, "dest");
    if (dest.empty()) continue;
    const std::string route = dest + " -> " + textOf(entry, "out");
    if (const auto stamp = stampOf(entry)) {
      const std::tm tm = localParts(*stamp);
      char buf[32];
      std::snprintf(buf, sizeof buf, "[%02d:%02d:%02d] ", tm.tm_hour, tm.tm_min, tm.tm_sec);
      lines.push_back(buf + route);
    } else {
      lines.push_back(route);
    }
  }
  return joinTrimmed(lines);
}

SessionExport buildSessionExport(const TrafficLogRecord& record) {
  const std::string date = formatHistoryDate(record.date);
  std::vector<std::string> lines{"[" + date + "] Session started", "  Node: " + record.node};
  // The server alone decides whether the line appears; without a port it ends in ":0".
  if (record.server) lines.push_back("  Server: " + *record.server + ":" + std::to_string(record.port.value_or(0)));
  if (record.protocol) lines.push_back("  Protocol: " + *record.protocol);
  if (record.network) lines.push_back("  Transport: " + *record.network);
  if (record.durationSeconds > 0) lines.push_back("  Duration: " + formatHistoryDuration(record.durationSeconds));
  lines.push_back("  Upload: " + formatHistorySize(record.uploadMb));
  lines.push_back("  Download: " + formatHistorySize(record.downloadMb));
  // Added up before rounding, so the total can differ slightly from the sum of the two sizes shown
  // above it.
  lines.push_back("  Total: " + formatHistorySize(record.uploadMb + record.downloadMb));
  lines.push_back("[" + date + "] Session ended");
  SessionExport out;
  out.session = joinTrimmed(lines);
  out.accessLog = formatAccessLog(record.accessLog);
  // The heading depends on the formatted text, not on the entry count, so entries that were all
  // skipped leave no empty section.
  out.full = out.accessLog.empty() ? out.session : out.session + "\n\n--- Accessed Domains ---\n" + out.accessLog;
  return out;
}

}  // namespace kq
