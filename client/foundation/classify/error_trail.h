#pragma once
// Error trail records: a compact, privacy-safe record of every presented error (and of a few other
// failure paths). Only values that match fixed patterns enter a record, so names, hosts, addresses,
// tokens and free text never reach the trail. The telemetry subsystem's ring log holds the trail
// (DiagTrail below) and persists each record sealed; this file fixes the record itself.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kq {

class DiagTrail {
 public:
  using Hook = std::function<void(const nlohmann::ordered_json& record)>;
  virtual ~DiagTrail() = default;

  virtual std::chrono::system_clock::time_point now() const { return std::chrono::system_clock::now(); }
  // Starts the sealed ring-log write of one record, after the previous one; failures are swallowed.
  virtual void persist(const nlohmann::ordered_json& record) = 0;
  // "app_version", "build", "core_version" of the running build.
  virtual std::map<std::string, std::string> buildInfo() const { return {}; }

  void setErrorHook(Hook hook);
  std::deque<nlohmann::ordered_json> errorRecords() const;  // oldest first

  // Appends, drops the oldest beyond `bound`, then persists the record.
  void appendBounded(nlohmann::ordered_json record, std::size_t bound);
  // Hands a copy of the record to the error hook; the hook's errors are swallowed.
  void invokeErrorHook(const nlohmann::ordered_json& record) const;

  // The trail that presentError records into; absent until the start-up installs the process's one.
  static void install(DiagTrail* trail);
  static DiagTrail* installed();

 private:
  mutable std::mutex mutex_;
  std::deque<nlohmann::ordered_json> records_;
  Hook hook_;
};

struct ErrorTrailEntry {
  std::string context = {};
  std::string code = {};
  std::string kind = {};
  std::optional<std::string> stage = {};
  std::optional<std::string> reason = {};
  std::optional<std::string> opId = {};
  std::optional<std::string> rid = {};
  std::optional<std::string> ridOrigin = {};
  bool visible = false;
  std::optional<nlohmann::ordered_json> detail = {};  // a map
};

inline constexpr std::size_t kErrorTrailBound = 200;

// Builds the record field by field (each kept only when it passes its check), adds the build
// fields, appends it bounded to 200 and hands a copy to the error hook. Never throws.
void recordErrorBreadcrumb(DiagTrail& trail, const ErrorTrailEntry& entry) noexcept;

// The value made safe for diagnostics, or absent: booleans and integers pass, finite numbers pass,
// texts only of fixed shapes, lists and maps (depth > 0) cut to `max` items, map keys without any
// name-like word.
std::optional<nlohmann::ordered_json> sanitizeDetail(const nlohmann::ordered_json& value, int depth, std::size_t max);

// ^[a-z][a-z0-9_]{0,47}$
bool isSnakeIdentifier(std::string_view text);

}  // namespace kq
