/*
 * Screens telemetry events and hands those that pass to the callbacks in parts_. Both paths ask
 * whether telemetry is enabled and an account is present, cut the fields down to the schema, and
 * add platform and version last. Anomalies are also held back by a repeat check and a daily quota,
 * reports by muting. The quota and the day of the last daily report live in the persisted state,
 * which state() loads on first use and persist() writes back; counters, skip counts and the last
 * anomaly key stay in memory.
 */
#include "client/lanes/lane_rules_telemetry.h"

#include <algorithm>
#include <array>
#include <regex>
#include <string_view>
#include <utility>
#include <vector>

#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/iso_time.h"
#include "client/foundation/text/strings.h"

namespace kq {

using json = nlohmann::ordered_json;

namespace {

using K = LaneRulesFieldKind;

// Up to this value a double holds every integer exactly, so a reader that parses JSON numbers as
// doubles gets the count unchanged.
constexpr std::int64_t kMaxCount = 9007199254740991;  // 2^53 - 1
constexpr std::int64_t kAnomaliesPerKindPerDay = 3;

constexpr std::array<std::string_view, 11> kAnomalyKinds{"failed",      "timeout",  "budget",  "headroom",
                                                          "shed",        "flap",     "stale",   "rejected",
                                                          "unsupported", "invalid",  "gen_conflict"};
// A counter also needs an entry in schema() as a count, as all of these have; without it the sum
// would be filtered out of the daily report.
constexpr std::array<std::string_view, 5> kDailyCounters{"header_seen", "header_missing", "reload_count", "flap_count",
                                                         "timeout_count"};

const std::map<std::string, K>& schema() {
  static const std::map<std::string, K> fields{
      {"ref_kind", K::refKind},         {"generation_applied", K::count}, {"sha16_applied", K::sha16},
      {"state", K::label},              {"admission", K::label},          {"build_ms", K::count},
      {"build_work", K::count},         {"engine_bytes", K::count},       {"reserve_kb", K::count},
      {"reused_kb", K::count},          {"lock_us", K::count},            {"footprint_now_kb", K::count},
      {"footprint_peak_kb", K::count},  {"peak_source", K::label},        {"timeout_count", K::count},
      {"retained_hit", K::flag},        {"ready_after_begin_ms", K::count}, {"process_reused", K::flag},
      {"header_seen", K::count},        {"header_missing", K::count},     {"reload_count", K::count},
      {"flap_count", K::count},         {"stale_s", K::count},            {"core_version", K::version},
      {"rule_set", K::label},           {"sha16", K::sha16},              {"n_v4", K::count},
      {"n_v6", K::count},               {"ip_state", K::label},
  };
  return fields;
}

// Accepted only where the caller allows local fields: reportAnomaly does, report does not.
const std::map<std::string, K>& localFields() {
  static const std::map<std::string, K> fields{{"last_error", K::label}, {"detail", K::label}};
  return fields;
}

bool matches(const json& value, const std::regex& pattern) {
  return value.is_string() && std::regex_match(value.get<std::string>(), pattern);
}

}  // namespace

// Each member is taken only if its JSON type fits, so a bad entry costs that entry and not the
// rest. Anything but an object gives an empty state.
LaneRulesTelemetryState LaneRulesTelemetryState::fromJson(const json& value) {
  LaneRulesTelemetryState state;
  if (!value.is_object()) return state;
  if (auto it = value.find("summary_day"); it != value.end() && it->is_string()) state.summaryDay = it->get<std::string>();
  if (auto it = value.find("anomaly_day"); it != value.end() && it->is_string()) state.anomalyDay = it->get<std::string>();
  if (auto it = value.find("anomaly_counts"); it != value.end() && it->is_object()) {
    for (auto count = it->begin(); count != it->end(); ++count) {
      if (count->is_number_integer()) state.anomalyCounts[count.key()] = count->get<std::int64_t>();
    }
  }
  return state;
}

json LaneRulesTelemetryState::toJson() const {
  json out{{"v", 1}};
  if (summaryDay) out["summary_day"] = *summaryDay;
  if (anomalyDay) out["anomaly_day"] = *anomalyDay;
  json counts = json::object();
  for (const auto& [kind, count] : anomalyCounts) counts[kind] = count;
  out["anomaly_counts"] = std::move(counts);
  return out;
}

std::optional<json> LaneRulesTelemetry::checkField(LaneRulesFieldKind kind, const json& value) {
  static const std::regex label("^[a-z0-9_]{1,32}$");
  static const std::regex sha16("^[0-9a-f]{16}$");
  static const std::regex version("^[0-9A-Za-z.+_-]{1,32}$");
  switch (kind) {
    case K::count:
      if (!value.is_number_integer()) return std::nullopt;
      // Integers parsed from text without a minus sign are stored unsigned and may exceed int64,
      // so they are capped while still unsigned: 2^60 becomes 9007199254740991. Converting to
      // int64 first could turn a huge value negative.
      if (value.is_number_unsigned()) return json(std::min<std::uint64_t>(value.get<std::uint64_t>(), kMaxCount));
      if (value.get<std::int64_t>() < 0) return std::nullopt;
      return json(std::min(value.get<std::int64_t>(), kMaxCount));
    case K::flag: return value.is_boolean() ? std::optional<json>(value) : std::nullopt;
    case K::label: return matches(value, label) ? std::optional<json>(value) : std::nullopt;
    case K::refKind:
      return value == "rule_set" || value == "embedded" ? std::optional<json>(value) : std::nullopt;
    case K::sha16: return matches(value, sha16) ? std::optional<json>(value) : std::nullopt;
    case K::version: return matches(value, version) ? std::optional<json>(value) : std::nullopt;
  }
  return std::nullopt;
}

// A failing value drops its own field, not the whole event. ordered_json keeps insertion order, so
// the names are sorted to give equal field sets the same text, which reportAnomaly relies on when
// it compares dumps.
json LaneRulesTelemetry::filterFields(const json& fields, bool allowLocal) {
  json out = json::object();
  if (!fields.is_object()) return out;
  std::vector<std::string> names;
  for (auto it = fields.begin(); it != fields.end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::optional<K> kind;
    if (auto it = schema().find(name); it != schema().end()) kind = it->second;
    else if (auto local = localFields().find(name); allowLocal && local != localFields().end()) kind = local->second;
    if (!kind) continue;
    if (auto kept = checkField(*kind, fields[name])) out[name] = *kept;
  }
  return out;
}

void LaneRulesTelemetry::countSkip(const std::string& code) {
  // The count before the increment is tested, so a code is logged at its first skip and only
  // counted afterwards.
  if (skips_[code]++ == 0) appLog("[EntryLanes] " + code);
}

std::int64_t LaneRulesTelemetry::skipCount(const std::string& code) const {
  auto it = skips_.find(code);
  return it == skips_.end() ? 0 : it->second;
}

void LaneRulesTelemetry::addDailyCounter(const std::string& name, std::int64_t amount) {
  if (amount <= 0 || std::find(kDailyCounters.begin(), kDailyCounters.end(), name) == kDailyCounters.end()) return;
  daily_[name] += amount;
}

// A running maximum from 0, so negative values change nothing; a sent daily report resets it.
void LaneRulesTelemetry::raiseStale(std::int64_t seconds) { largestStale_ = std::max(largestStale_, seconds); }

// Serves as a gate: the callers test whether an id is present and do not put it in the event. An
// id of blanks counts as none.
std::optional<std::string> LaneRulesTelemetry::accountId() {
  std::optional<std::string> account = parts_.accountId ? parts_.accountId() : std::nullopt;
  if (account) account = trimmed(*account);
  if (!account || account->empty()) {
    countSkip("lane_rules_skipped_no_account");
    return std::nullopt;
  }
  return account;
}

LaneRulesTelemetryState& LaneRulesTelemetry::state() {
  if (!state_) {
    // Set before the read, so a read that throws leaves an empty state and later calls do not read
    // again.
    state_.emplace();
    try {
      const auto text = parts_.readState ? parts_.readState() : std::nullopt;
      // With exceptions turned off, broken text parses to a discarded value, which fromJson turns
      // into an empty state.
      if (text) *state_ = LaneRulesTelemetryState::fromJson(json::parse(*text, nullptr, false));
    } catch (...) {
      appLog("[EntryLanes] lane_rules telemetry state read failed: " + errorText(std::current_exception()));
    }
  }
  return *state_;
}

// state() must have run before, since state_ is dereferenced here. A failed write is logged and
// not passed on; the state in memory still holds.
void LaneRulesTelemetry::persist() {
  if (!parts_.saveState) return;
  try {
    parts_.saveState(state_->toJson().dump());
  } catch (...) {
    appLog("[EntryLanes] lane_rules telemetry state write failed: " + errorText(std::current_exception()));
  }
}

// Must run after filterFields: platform and app_version are not in the schema and would be
// dropped.
json LaneRulesTelemetry::withOrigin(json fields) const {
  fields["platform"] = parts_.platform;
  fields["app_version"] = parts_.appVersion;
  return fields;
}

QCoro::Task<bool> LaneRulesTelemetry::reportAnomaly(std::string kind, json fields) {
  // Checked before the enabled switch, so an unknown kind fails even with telemetry off. Thrown
  // inside a coroutine, the error reaches the caller when the task is awaited.
  if (std::find(kAnomalyKinds.begin(), kAnomalyKinds.end(), kind) == kAnomalyKinds.end()) {
    throw ArgumentError("Invalid argument (kind): " + kind);
  }
  if (!parts_.enabled || !parts_.enabled()) co_return false;
  if (!accountId()) co_return false;
  json sanitized = filterFields(fields, true);
  // The filtered fields are compared, so anomalies that differ only in dropped fields count as the
  // same. A repeat of the last one returns before the quota is touched.
  std::string key = kind + "|" + sanitized.dump();
  if (key == lastAnomalyKey_) co_return false;
  LaneRulesTelemetryState& persisted = state();
  const std::string day = utcDayKey(parts_.clock->now());
  if (persisted.anomalyDay != day) {
    persisted.anomalyDay = day;
    persisted.anomalyCounts.clear();
  }
  // A missing kind starts at 0. Counts 0, 1 and 2 let an anomaly through; at 3 it is refused and
  // lastAnomalyKey_ stays as it was.
  if (persisted.anomalyCounts[kind] >= kAnomaliesPerKindPerDay) {
    countSkip("lane_rules_anomaly_capped");
    co_return false;
  }
  // Counted and stored before the send, so a slot is used even when the send fails. No co_await
  // lies between check and count, so another call on the same thread cannot come in between.
  ++persisted.anomalyCounts[kind];
  persist();
  lastAnomalyKey_ = std::move(key);
  if (!parts_.sendOperational) co_return false;
  json event{{"source", "lane_rules_telemetry"},
             {"error_type", kind},
             {"message", "lane_rules " + kind},
             {"fields", withOrigin(sanitized)}};
  co_return co_await parts_.sendOperational(std::move(event));
}

QCoro::Task<bool> LaneRulesTelemetry::report(std::string kind, json fields) {
  if (!parts_.enabled || !parts_.enabled()) co_return false;
  if (!accountId()) co_return false;
  const bool muted = parts_.muted ? co_await parts_.muted() : false;
  if (muted) {
    countSkip("lane_rules_skipped_muted");
    co_return false;
  }
  const std::string day = utcDayKey(parts_.clock->now());
  const bool daily = kind == "daily";
  if (daily) {
    if (state().summaryDay == day) co_return false;
    for (const auto& [name, count] : daily_) fields[name] = count;
    if (largestStale_ > 0) fields["stale_s"] = largestStale_;
  }
  json data{{"source", "lane_rules_telemetry"}, {"report", kind}};
  const json sanitized = filterFields(fields, false);
  // source and report are not schema names, so a filtered field cannot overwrite them.
  for (auto it = sanitized.begin(); it != sanitized.end(); ++it) data[it.key()] = it.value();
  data = withOrigin(std::move(data));
  if (!parts_.sendReport) co_return false;
  co_await parts_.sendReport(std::move(data));
  if (daily) {
    // Reached only when the send did not throw: after a failure the counters and the unmarked day
    // remain, so a later daily call can try again.
    daily_.clear();
    largestStale_ = 0;
    state().summaryDay = day;
    persist();
  }
  co_return true;
}

}  // namespace kq
