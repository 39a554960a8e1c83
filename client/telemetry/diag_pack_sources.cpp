/*
 * Builds size-limited parts of a diagnostic pack from data the caller holds and from one log file
 * on disk. The functions share no state; connectTimelines passes its list through newestRecords
 * for the cut. Rule sets past the limit are left off the end, while records and log lines lose
 * their oldest entries.
 */
#include "client/telemetry/diag_pack_sources.h"

#include <algorithm>
#include <fstream>

#include "client/foundation/text/strings.h"
#include "client/foundation/text/text_units.h"

namespace kq {

nlohmann::ordered_json diagRulesSummary(const std::vector<DiagRuleSet>& sets, std::chrono::system_clock::time_point now) {
  const std::int64_t nowS = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  nlohmann::ordered_json listed = nlohmann::ordered_json::array();
  std::int64_t enabled = 0;
  for (const auto& set : sets) {
    if (set.enabled) ++enabled;
    // Skips rather than stops, so the enabled count still covers the sets past the limit: with 60
    // sets, 48 are listed while both totals describe all 60.
    if (listed.size() >= DiagPackSources::kRuleSets) continue;
    nlohmann::ordered_json entry{{"action", set.action},        {"enabled", set.enabled},
                                 {"entries", set.entries},      {"undeliverable", set.undeliverable},
                                 {"bytes", set.bytes},          {"format", set.format},
                                 {"origin", set.origin},        {"truncated", set.truncated},
                                 {"failed", set.fetchFailed},   {"decode_failed", set.decodeFailed}};
    // The size test has to come first, because begin() + 16 is out of range for a shorter digest.
    const bool hexPrefix = set.digest.size() >= 16 && std::all_of(set.digest.begin(), set.digest.begin() + 16, [](char c) {
                             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                           });
    if (hexPrefix) entry["sha16"] = set.digest.substr(0, 16);
    // A fetch time ahead of now, as after the clock was set back, counts as age 0: 1000 - 1300
    // gives -300, which the clamp raises to 0.
    if (set.lastFetchS > 0) entry["age_s"] = std::clamp<std::int64_t>(nowS - set.lastFetchS, 0, 2147483648LL);
    listed.push_back(std::move(entry));
  }
  return {{"count", sets.size()}, {"enabled", enabled}, {"sets", std::move(listed)}};
}

DiagRecords newestRecords(const DiagRecords& oldestFirst, std::size_t n) {
  // Compared before subtracting, since the unsigned difference would wrap with fewer than n
  // records.
  const std::size_t skip = oldestFirst.size() > n ? oldestFirst.size() - n : 0;
  return DiagRecords(oldestFirst.begin() + static_cast<std::ptrdiff_t>(skip), oldestFirst.end());
}

DiagRecords connectTimelines(const DiagRecords& finished, const std::optional<RunningConnect>& running) {
  DiagRecords all = finished;
  if (running) {
    nlohmann::ordered_json steps = nlohmann::ordered_json::array();
    for (const auto& [stage, at] : running->steps) steps.push_back({{"stage", stage}, {"t_ms", at}});
    all.push_back({{"outcome", "running"}, {"total_ms", running->elapsed.count()}, {"steps", std::move(steps)}});
  }
  return newestRecords(all, DiagPackSources::kTimelines);
}

std::vector<std::string> readCoreLogTail(const std::optional<std::filesystem::path>& path) {
  if (!path || path->empty()) return {};
  try {
    std::error_code error;
    if (!std::filesystem::is_regular_file(*path, error)) return {};
    std::ifstream in(*path, std::ios::binary);  // closed on every way out
    if (!in) return {};
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) return {};
    const std::streamoff start = size > static_cast<std::streamoff>(kCoreLogTailBytes)
                                     ? size - static_cast<std::streamoff>(kCoreLogTailBytes)
                                     : 0;
    in.seekg(start);
    // Read to the end as it is now; a log that grew since the size was taken adds at most a little.
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(size - start));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // gcount() is less than asked for when the file shrank after its size was taken; the resize
    // drops the unread zero bytes.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    const std::string text = toValidUtf8(bytes);

    std::vector<std::string> lines;
    std::size_t from = 0;
    bool first = true;
    // A text ending in a newline gets one last pass with from equal to its size; that empty line
    // is dropped as blank and the loop ends.
    while (from <= text.size()) {
      const std::size_t end = text.find('\n', from);
      const std::string_view line =
          std::string_view(text).substr(from, end == std::string::npos ? std::string::npos : end - from);
      // The first line of a read that began inside the file is a piece of a line.
      if (!(first && start > 0) && !trimView(line).empty()) lines.emplace_back(line);
      first = false;
      if (end == std::string::npos) break;
      from = end + 1;
    }
    // Blank lines are already gone here, so they take no share of the line limit.
    if (lines.size() > kCoreLogTailLines) lines.erase(lines.begin(), lines.end() - kCoreLogTailLines);
    return lines;
  } catch (...) {
    return {};
  }
}

}  // namespace kq
