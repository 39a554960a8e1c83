/*
 * Turns error-trail records into diagnostic occurrences and passes them to the uploader. A record
 * is first matched against fixed contexts and codes; if nothing fits, it may be counted with
 * earlier failures of the same context and code. The resulting occurrence is dropped, held in
 * pending_ or queued, depending on the offline test and on whether attach() has run. report()
 * catches what goes wrong inside it and logs it, so the code that recorded the error is not
 * disturbed.
 */
#include "client/telemetry/diag_center.h"

#include <algorithm>
#include <array>

#include "client/foundation/async/clock.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/telemetry/diag_ring_log.h"
#include "client/telemetry/running_marker.h"

namespace kq {

using json = nlohmann::ordered_json;

namespace {

std::optional<std::string> centerTextOf(const json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool isOneOf(const std::string& value, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), value) != options.end();
}

}  // namespace

DiagCenter::DiagCenter(Environment environment, Clock& clock) : env_(std::move(environment)), clock_(clock) {}

// The hooks keep this object's address, so it must stay alive as long as the trail can call them.
void DiagCenter::wireErrorHooks(DiagRingLog& trail) {
  if (hooksWired_) return;
  hooksWired_ = true;
  trail.setErrorHook([this](const json& record) { report(record); });
  trail.setConnectHook([this](const json& record) { onConnectRecord(record); });
}

// uploader_ is set first because enqueue() drops occurrences without one. The held list is emptied
// before the hand-over, so nothing in it can be sent twice.
void DiagCenter::attach(Uploader uploader) {
  uploader_ = std::move(uploader);
  auto held = std::exchange(pending_, {});
  for (auto& occurrence : held) enqueue(std::move(occurrence));
  if (uploader_->kick) uploader_->kick();
}

// The order decides ties: crash contexts win over codes, and rule codes win over connect contexts.
// KQ-C605 with "connect-start" therefore gives ruleLoadFailed, while KQ-C201 with it gives
// connectFailed.
std::optional<DiagTrigger> DiagCenter::classifyTrigger(const std::optional<std::string>& code,
                                                       const std::optional<std::string>& context) {
  if (context) {
    const std::string& c = *context;
    if (c == "previous-crash") return DiagTrigger::previousCrash;
    if (c == "previous-killed") return DiagTrigger::previousKilled;
    if (c == "ne-abnormal-exit") return DiagTrigger::neAbnormalExit;
    if (c.starts_with("startup")) return DiagTrigger::activationFailed;
    if (isOneOf(c, {"bootstrap", "airport-config-refresh"})) return DiagTrigger::activationFailed;
    if (isOneOf(c, {"rule-blob", "rule-subscription-initial-load", "rule-subscription-refresh",
                    "rule-subscription-entries-load", "rule-metadata-degraded", "routing-rules"}))
      return DiagTrigger::ruleLoadFailed;
  }
  if (code && isOneOf(*code, {"KQ-C206", "KQ-C211", "KQ-C212", "KQ-C213", "KQ-C605", "KQ-C607"}))
    return DiagTrigger::ruleLoadFailed;
  if (context) {
    const std::string& c = *context;
    if (c.starts_with("connect") && c != "connect-entitlement") return DiagTrigger::connectFailed;
    if (isOneOf(c, {"tunnel_stale_liveness_recovery", "tunnel_cleanup_failure", "desktop_proxy_restore"}))
      return DiagTrigger::connectFailed;
  }
  return std::nullopt;
}

std::optional<DiagTrigger> DiagCenter::isRepeatedApiFailure(const json& record) {
  const auto code = centerTextOf(record, "code");
  // A record marked as sent counts whatever its code; others, including those without rid_origin,
  // need one of the listed code prefixes.
  if (centerTextOf(record, "rid_origin") != "sent") {
    if (!code || !(code->starts_with("MW-") || code->starts_with("HTTP-") || code->starts_with("KQ-C9")))
      return std::nullopt;
  }
  const std::string key = centerTextOf(record, "context").value_or("") + "|" + code.value_or("");
  const auto now = clock_.monotonicNow();
  // An age of exactly 600 s still counts. Failures at 0, 300 and 601 s leave two in the window, so
  // the third of them gives no trigger.
  const auto stale = [&](auto at) { return now - at > kRepeatWindow; };
  auto& times = repeats_[key];
  std::erase_if(times, stale);
  times.push_back(now);
  // Clearing out waits until there are more than 256 keys, then removes those whose times have all
  // expired. The current key is spared because its count is needed below.
  if (repeats_.size() > kMaxRepeatKeys) {
    std::erase_if(repeats_, [&](const auto& entry) {
      return entry.first != key && std::all_of(entry.second.begin(), entry.second.end(), stale);
    });
  }
  auto& kept = repeats_[key];
  if (kept.size() < kRepeatCount) return std::nullopt;
  kept.clear();
  return DiagTrigger::apiRepeatedFailure;
}

void DiagCenter::report(const json& record) noexcept {
  try {
    const auto context = centerTextOf(record, "context");
    const auto code = centerTextOf(record, "code");
    auto trigger = classifyTrigger(code, context);
    // Reached only without a fixed trigger, so records that have one do not add to the repeat
    // counts.
    if (!trigger) trigger = isRepeatedApiFailure(record);
    if (!trigger) return;
    const auto now = clock_.now();
    std::string rid = centerTextOf(record, "rid").value_or("");
    if (rid.empty() && env_.freshRequestId) rid = env_.freshRequestId();
    DiagOccurrence occurrence;
    occurrence.trigger = *trigger;
    const auto visible = record.find("visible");
    occurrence.visible = visible != record.end() && *visible == true;
    occurrence.code = code.value_or("KQ-C000");
    occurrence.stage = centerTextOf(record, "stage");
    occurrence.reason = centerTextOf(record, "reason");
    occurrence.crashId = centerTextOf(record, "crash_id");
    occurrence.rids.push_back({rid, now});
    occurrence.first = now;
    // Tested before the hold below, so an occurrence dropped while offline does not come back when
    // the uploader is attached.
    if (context == "tunnel_stale_liveness_recovery") {
      bool offline = false;
      try {
        offline = env_.isOffline && env_.isOffline();
      } catch (...) {
        offline = false;
      }
      if (offline) {
        appLog("[DiagCenter] " + std::string(enumWire(*trigger)) + " while offline: no pack");
        return;
      }
    }
    if (!uploader_) {
      if (pending_.size() < kMaxPending) pending_.push_back(std::move(occurrence));
      return;
    }
    enqueue(std::move(occurrence));
  } catch (...) {
    appLog("[DiagCenter] trigger failed: " + errorText(std::current_exception()));
  }
}

// attach() calls this in a loop outside report()'s try block, so a standard exception is logged
// here and the remaining occurrences still go out.
void DiagCenter::enqueue(DiagOccurrence occurrence) {
  if (!uploader_ || !uploader_->queuePack) return;
  try {
    uploader_->queuePack(std::move(occurrence));
  } catch (const std::exception& e) {
    appLog("[DiagCenter] could not queue a pack: " + errorText(e));
  }
}

// An outcome that is missing or anything but "connected" clears the flag.
void DiagCenter::onConnectRecord(const json& record) noexcept {
  const auto outcome = record.find("outcome");
  setTunnelState(outcome != record.end() && *outcome == "connected");
}

void DiagCenter::setTunnelState(bool up) noexcept {
  if (env_.marker) env_.marker->setTunnelState(up);
}

}  // namespace kq
