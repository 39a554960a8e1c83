/*
 * Keeps the guard's in-memory tables small. The constructor hands cleanup() to the clock's
 * periodic timer; each pass drops timestamps and marks by age, then trims the patterns by last use
 * once they exceed the cap.
 */
#include "client/net/api_guard_service.h"

#include <algorithm>
#include <utility>

#include <QtCore/QDebug>

namespace kq {
namespace {

// The guard's lines go to the debug console only, never to the application log.
void guardDebugLine(const std::string& line) { qDebug("%s", line.c_str()); }

}  // namespace

ApiGuardService::ApiGuardService(Clock& clock)
    : clock_(clock), cleanupTimer_(clock.periodic(kCleanupInterval, [this] { cleanup(); })) {}

void ApiGuardService::cleanup() {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  const std::int64_t now = duration_cast<seconds>(clock_.now().time_since_epoch()).count();
  // An entry exactly 60 s old stays: with now at 1000 the cutoff is 940, so 939 goes and 940 is
  // kept. Emptied vectors keep their keys.
  const std::int64_t cutoff = now - kTimestampWindowSeconds;
  for (auto* table : {&tables_.requestTimes, &tables_.failureTimes, &tables_.sensitiveTimes}) {
    for (auto& [key, times] : *table) std::erase_if(times, [&](std::int64_t t) { return t < cutoff; });
  }
  std::erase_if(tables_.marks, [&](const auto& entry) { return now - entry.second > kMarkLifetimeSeconds; });

  if (tables_.patterns.size() > kMaxPatterns) {
    std::vector<std::pair<std::int64_t, std::string>> byUse;
    byUse.reserve(tables_.patterns.size());
    for (const auto& [key, pattern] : tables_.patterns) byUse.emplace_back(pattern.lastUsed, key);
    // Pairs compare by lastUsed first and then by key, so equal times are evicted in key order.
    std::sort(byUse.begin(), byUse.end());
    // Taken before the loop, because the table shrinks as it erases.
    const std::size_t removed = tables_.patterns.size() - kMaxPatterns;
    for (std::size_t i = 0; i < removed; ++i) tables_.patterns.erase(byUse[i].second);
    guardDebugLine("ApiGuardService: LRU-evicted " + std::to_string(removed) + " behaviour pattern(s); cap=" +
              std::to_string(kMaxPatterns) + ", remaining=" + std::to_string(tables_.patterns.size()));
  }
  guardDebugLine("ApiGuardService: 清理过期数据完成");
}

}  // namespace kq
