/*
 * Checks a reason code against a fixed list and then reports it to up to three places: the log for
 * each record, the breadcrumbs for the first record of a code since the last reset, and the
 * journal when asked. The mutex guards the set of codes already seen and the journal sink. The
 * log, the breadcrumbs and the sink are called outside that lock.
 */
#include "client/lanes/entry_lane_reasons.h"

#include <array>
#include <string_view>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/log/diag_breadcrumbs.h"
#include "client/foundation/values/value_readers.h"

namespace kq {

namespace {

// The size must equal the number of entries. One entry too many does not compile, but one too few
// leaves an empty view at the end, and isKnownCode would then accept an empty code.
constexpr std::array<std::string_view, 62> kCodes{
    // lanes document, pools and readiness
    "lanes_absent", "lanes_version_unknown", "lanes_shape_invalid", "lanes_types_invalid", "lanes_unlabelled_invalid",
    "lanes_rules_invalid", "lanes_pool_unknown", "lanes_members_mismatch", "lanes_member_lane_unknown",
    "lanes_single_kind", "lanes_pages_inconsistent", "lanes_cache_pre_schema", "pool_not_split",
    "dedicated_exhausted_single_public", "public_exhausted_single",
    // split decision and lane rule building
    "split_on", "disabled_chain", "disabled_protocol", "disabled_routing_capability", "disabled_lane_capability",
    "lane_capability_inconsistent", "disabled_same_address", "disabled_tun_bypass", "lane_regex_dropped_no_capability",
    "lane_tier0_regex_trimmed", "lane_download_regex_trimmed", "builder_inputs_inconsistent", "reload_kept_split",
    // monitoring, swaps, failback and hot reload
    "lane_monitor_unavailable", "lane_fail_dedicated", "lane_fail_public", "lane_blackhole_dedicated",
    "lane_blackhole_public", "lane_breaker_open_dedicated", "lane_breaker_open_public", "lane_swap_ok",
    "lane_swap_rejected", "lane_swap_state_unknown", "lane_swap_deferred_busy", "lane_swap_bypass_pending",
    "lane_swap_noop_skipped", "lane_collapsed_dedicated", "lane_collapsed_public", "lane_failback",
    "lane_failback_probe", "lane_failback_target_stale", "lane_node_switch_swap", "lane_node_switch_fallback_restart",
    "lane_reload_failed", "lane_monitor_suppressed", "lane_rules_hot_reloaded", "lane_rules_reload_deferred",
    "lane_rules_reload_failed",
    // lane artefacts
    "lane_rule_set_invalid", "lane_rule_set_unsupported", "lane_rule_set_gen_conflict", "lane_rule_set_ready",
    "lane_rule_set_failed", "lane_rule_set_deferred", "lane_rule_set_download_failed", "lane_rules_flap",
    "lane_rules_stale"};

// Each pair starts with a blank, so the result can be appended straight to the code:
// lane_split_schema = false and jni_abi = "-" give " lane_split_schema=false jni_abi=-". The order
// is that of insertion.
std::string extrasText(const nlohmann::ordered_json& extras) {
  std::string out;
  if (!extras.is_object()) return out;
  for (const auto& [key, value] : extras.items()) out += " " + key + "=" + toStringOrNull(value).value_or("null");
  return out;
}

}  // namespace

EntryLaneReasons::EntryLaneReasons(JournalSink journal) : journal_(std::move(journal)) {}

bool EntryLaneReasons::isKnownCode(const std::string& code) {
  for (const auto known : kCodes)
    if (known == code) return true;
  return false;
}

void EntryLaneReasons::recordReason(const std::string& code, const std::optional<std::string>& poolId,
                                    const nlohmann::ordered_json& extras, bool journal) {
  // This check comes before any output, so a refused code leaves no log line and is not marked as
  // seen.
  if (!isKnownCode(code)) throw ArgumentError("Invalid argument (code): " + code);
  const std::string line = code + " pool=" + poolId.value_or("-");
  appLog("[EntryLanes] " + line);
  JournalSink sink;
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    // The code alone is the key. A repeat with another pool or other extras adds no breadcrumb
    // until the next reset.
    first = breadcrumbCodes_.insert(code).second;
    // The sink is copied under the lock and called after it. A sink that records another reason or
    // replaces the journal would otherwise block on this non-recursive mutex.
    if (journal) sink = journal_;
  }
  // The extras go into the breadcrumb alone; the log and journal share the shorter line with code
  // and pool.
  if (first) DiagBreadcrumbs::instance().addState("lane_split:" + code + extrasText(extras));
  if (sink) sink("entry-lanes", line);
}

void EntryLaneReasons::resetBreadcrumbs() {
  std::lock_guard lock(mutex_);
  breadcrumbCodes_.clear();
}

// The set of seen codes is the only record kept here, so clearing equals a breadcrumb reset and
// the journal sink stays installed.
void EntryLaneReasons::clearReasons() { resetBreadcrumbs(); }

void EntryLaneReasons::setJournal(JournalSink journal) {
  std::lock_guard lock(mutex_);
  journal_ = std::move(journal);
}

}  // namespace kq
