#pragma once
// The in-memory ring of the last 50 breadcrumbs: short notes of state changes, user actions,
// navigation, network events and errors that crash reports and diagnostic packs read.
// Thread-safe; adding never fails.
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "client/foundation/enums/foundation_enums.h"

namespace kq {

struct Breadcrumb {
  std::chrono::system_clock::time_point time;  // UTC, microsecond precision
  std::string category;
  std::string message;
  BreadcrumbLevel level = BreadcrumbLevel::info;

  // {"t": whole seconds since the epoch, "c", "m", "l" (only when the level is not info)}
  nlohmann::ordered_json toJson() const;
};

class DiagBreadcrumbs {
 public:
  static constexpr std::size_t kCapacity = 50;
  using Now = std::function<std::chrono::system_clock::time_point()>;

  explicit DiagBreadcrumbs(Now now = [] { return std::chrono::system_clock::now(); });
  static DiagBreadcrumbs& instance();  // created on first use, never destroyed

  void add(std::string category, std::string message, BreadcrumbLevel level = BreadcrumbLevel::info);
  void addState(std::string message) { add("state", std::move(message)); }
  void addError(std::string message) { add("error", std::move(message), BreadcrumbLevel::error); }
  void addNavigation(std::string page) { add("navigation", std::move(page)); }
  void userAction(std::string action) { add("user_action", std::move(action)); }

  std::deque<Breadcrumb> entries() const;  // oldest first

 private:
  Now now_;
  mutable std::mutex mutex_;
  std::deque<Breadcrumb> entries_;
};

}  // namespace kq
