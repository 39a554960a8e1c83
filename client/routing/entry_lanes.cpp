/*
 * Hands lane reasons to the installed EntryLanes, or to a built-in log while none is installed.
 * That log keeps the latest entries in a bounded queue and, apart from them, the set of codes
 * already breadcrumbed; one mutex guards both.
 */
#include "client/routing/entry_lanes.h"

#include <atomic>

#include "client/foundation/log/app_log.h"
#include "client/foundation/log/diag_breadcrumbs.h"

namespace kq {

namespace {
std::atomic<EntryLanes*> g_installed{nullptr};
}  // namespace

EntryLanes& EntryLanes::instance() {
  static LaneReasonLog log;
  EntryLanes* installed = g_installed.load();
  return installed ? *installed : log;
}

void EntryLanes::install(EntryLanes& lanes) { g_installed.store(&lanes); }

void LaneReasonLog::recordReason(const std::string& code, const std::optional<std::string>& poolId,
                                 const nlohmann::ordered_json& details, bool) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    // At 512 entries the oldest is dropped first, so the 513th record pushes out the first.
    if (entries_.size() == kCapacity) entries_.pop_front();
    entries_.push_back({code, poolId, details});
    first = reported_.insert(code).second;
  }
  // Breadcrumb and log line are written after the lock is released, so other recording threads
  // wait only for the container updates.
  if (first) {
    std::string message = "lane_split:" + code;
    if (details.is_object() && !details.empty()) message += " " + details.dump();
    DiagBreadcrumbs::instance().addState(std::move(message));
  }
  appLog("[EntryLanes] " + code + " pool=" + poolId.value_or("-"));
}

void LaneReasonLog::resetBreadcrumbs() {
  std::lock_guard lock(mutex_);
  reported_.clear();
}

void LaneReasonLog::clearReasons() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  reported_.clear();
}

std::vector<LaneReasonLog::Entry> LaneReasonLog::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

}  // namespace kq
