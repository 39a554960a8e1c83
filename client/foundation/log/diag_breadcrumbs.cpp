/*
 * Keeps recent breadcrumbs in a queue behind one mutex: add stamps an entry and drops the oldest
 * at capacity, entries returns a copy, and toJson gives one entry's compact form.
 */
#include "client/foundation/log/diag_breadcrumbs.h"

#include <nlohmann/json.hpp>

namespace kq {

nlohmann::ordered_json Breadcrumb::toJson() const {
  using namespace std::chrono;
  nlohmann::ordered_json j;
  // Integer division drops the fraction: 1,700,000,000,999,999 microseconds become 1,700,000,000
  // seconds.
  j["t"] = duration_cast<microseconds>(time.time_since_epoch()).count() / 1000 / 1000;
  j["c"] = category;
  j["m"] = message;
  if (level != BreadcrumbLevel::info) j["l"] = std::string(enumName(level));
  return j;
}

DiagBreadcrumbs::DiagBreadcrumbs(Now now) : now_(std::move(now)) {}

DiagBreadcrumbs& DiagBreadcrumbs::instance() {
  static auto* ring = new DiagBreadcrumbs;
  return *ring;
}

void DiagBreadcrumbs::add(std::string category, std::string message, BreadcrumbLevel level) {
  auto time = now_();
  std::lock_guard lock(mutex_);
  while (entries_.size() >= kCapacity) entries_.pop_front();
  entries_.push_back({time, std::move(category), std::move(message), level});
}

std::deque<Breadcrumb> DiagBreadcrumbs::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

}  // namespace kq
