#pragma once
// The client-side request behaviour guard: short-lived records of API use (timestamps per key,
// a mark per key, behaviour patterns) and the sensitive endpoint paths, pruned every five minutes.
// Nothing in this build records into it, so its cleanup prunes empty tables.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "client/foundation/async/clock.h"

namespace kq {

// Times are whole seconds since the epoch.
struct ApiBehaviourPattern {
  std::int64_t lastUsed = 0;
};

struct ApiGuardTables {
  std::map<std::string, std::vector<std::int64_t>> requestTimes;
  std::map<std::string, std::vector<std::int64_t>> failureTimes;
  std::map<std::string, std::vector<std::int64_t>> sensitiveTimes;
  std::map<std::string, std::int64_t> marks;
  std::map<std::string, ApiBehaviourPattern> patterns;
};

class ApiGuardService {
 public:
  static constexpr std::chrono::minutes kCleanupInterval{5};
  static constexpr std::int64_t kTimestampWindowSeconds = 60;
  static constexpr std::int64_t kMarkLifetimeSeconds = 300;
  static constexpr std::size_t kMaxPatterns = 1000;

  // Starts the cleanup timer on `clock`.
  explicit ApiGuardService(Clock& clock);
  static ApiGuardService& instance();

  // One pruning pass; writes its lines to the debug console.
  void cleanup();

  ApiGuardTables& tables() { return tables_; }
  const std::set<std::string>& sensitivePaths() const { return sensitivePaths_; }

 private:
  Clock& clock_;
  ApiGuardTables tables_;
  const std::set<std::string> sensitivePaths_{"/login", "/register", "/health"};
  TimerHandle cleanupTimer_;
};

}  // namespace kq
