/*
 * Folds the arms of a kelvora status into one sample per relay, and runs the loop that calls a
 * given report function. kelvoraArms picks the arms, kelvoraSamples adds them up per relay, and
 * toSample derives the figures. In the loop, schedule sets a timer, its callback starts runReport,
 * and runReport calls schedule again once the report has ended. Both start and reset raise the
 * generation, and a step that carries an older one stops.
 */
#include "client/connection/kelvora_report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "client/connection/records/core_values.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/values/value_readers.h"

namespace kq {

namespace {

using namespace std::chrono_literals;

// A count of the core's: an integer, a truncated number or a numeric text; a negative or missing
// count is no attempt at all.
std::int64_t countAt(const nlohmann::ordered_json& arm, std::string_view key) {
  const auto count = intOrNull(valueAt(arm, key));
  return count && *count > 0 ? *count : 0;
}

// Accepts a number, or a text that is numeric to its last character: "40.4" gives 40.4, "40ms"
// gives nothing. Values of 0 or below pass here and are ignored in add.
std::optional<double> latencyAt(const nlohmann::ordered_json& arm) {
  const auto& value = valueAt(arm, "avg_latency_ms");
  std::optional<double> latency;
  if (value.is_number()) {
    latency = value.get<double>();
  } else if (value.is_string()) {
    const std::string text = trimmed(value.get_ref<const std::string&>());
    double parsed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) latency = parsed;
  }
  // from_chars also reads texts such as "inf" and "nan", which would spoil the weighted sum.
  if (latency && !std::isfinite(*latency)) return std::nullopt;
  return latency;
}

// Overflow gives the maximum whatever the signs, so the operands have to be 0 or more, as countAt
// makes them.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::int64_t>::max() : sum;
}

}  // namespace

std::vector<nlohmann::ordered_json> kelvoraArms(const nlohmann::ordered_json& status) {
  const nlohmann::ordered_json* arms = &valueAt(status, "arms");
  // An empty "arms" list is still a list, so "runtime" is not consulted then.
  if (!arms->is_array()) arms = &valueAt(valueAt(status, "runtime"), "arms");
  std::vector<nlohmann::ordered_json> out;
  if (!arms->is_array()) return out;
  for (const auto& arm : *arms)
    if (arm.is_object()) out.push_back(arm);
  return out;
}

void KelvoraRelayStats::add(std::int64_t armFailures, std::optional<double> avgLatencyMs, bool armSelected,
                            std::int64_t armSuccesses) {
  successes = saturatingAdd(successes, armSuccesses);
  failures = saturatingAdd(failures, armFailures);
  const std::int64_t attempts = saturatingAdd(armSuccesses, armFailures);
  // Weighting by attempts lets a busy arm count for more: 9 attempts at 100 ms and 1 at 300 ms
  // give 1200 / 10 = 120 ms. An arm without a usable latency still counts towards the loss.
  if (avgLatencyMs && *avgLatencyMs > 0 && attempts > 0) {
    latencyWeightedSum += *avgLatencyMs * static_cast<double>(attempts);
    latencyWeight = saturatingAdd(latencyWeight, attempts);
  }
  if (armSelected) selected = true;
}

std::optional<nlohmann::ordered_json> KelvoraRelayStats::toSample() const {
  const std::int64_t attempts = saturatingAdd(successes, failures);
  if (attempts < 1) return std::nullopt;
  nlohmann::ordered_json sample = nlohmann::ordered_json::object();
  sample["relay_id"] = relayId;
  sample["success"] = failures == 0 || successes >= failures;
  if (latencyWeight > 0) {
    const double rtt = std::round(latencyWeightedSum / static_cast<double>(latencyWeight));
    // A latency beyond the integer range is not a measurement; leave it out rather than wrap.
    if (std::isfinite(rtt) && rtt < 9.2e18) sample["rtt_ms"] = static_cast<std::int64_t>(rtt);
  }
  // Computed in double, as failures times a million could overflow 64 bits; 3 failures in 5
  // attempts give 600000.
  sample["loss_ppm"] = static_cast<std::int64_t>(
      std::round(static_cast<double>(failures) * 1'000'000.0 / static_cast<double>(attempts)));
  sample["selected"] = selected;
  return sample;
}

nlohmann::ordered_json kelvoraSamples(const std::vector<nlohmann::ordered_json>& arms) {
  std::vector<KelvoraRelayStats> relays;
  for (const auto& arm : arms) {
    const auto& id = valueAt(arm, "relay_id");
    if (!id.is_string()) continue;
    const std::string relayId = trimmed(id.get_ref<const std::string&>());
    if (relayId.empty()) continue;
    const std::int64_t successes = countAt(arm, "successes");
    const std::int64_t failures = countAt(arm, "failures");
    // Skipped before the relay lookup, so such an arm neither creates a relay nor passes on its
    // selected flag.
    if (saturatingAdd(successes, failures) < 1) continue;
    auto it = std::find_if(relays.begin(), relays.end(), [&](const auto& r) { return r.relayId == relayId; });
    if (it == relays.end()) {
      relays.push_back(KelvoraRelayStats{.relayId = relayId});
      it = std::prev(relays.end());
    }
    it->add(failures, latencyAt(arm), isFlagSet(arm, "selected"), successes);
  }
  nlohmann::ordered_json samples = nlohmann::ordered_json::array();
  for (const auto& relay : relays)
    if (auto sample = relay.toSample()) samples.push_back(std::move(*sample));
  return samples;
}

KelvoraReportLoop::KelvoraReportLoop(KelvoraReportLoopSetup setup)
    : clock_(setup.clock ? *setup.clock : Clock::system()),
      random_(setup.random ? std::move(setup.random) : makeRandomSource()),
      report_(std::move(setup.report)) {}

// Ends an earlier loop even when it then returns without arming a new one.
void KelvoraReportLoop::start(bool coreBindsKelvora) {
  relayProbeTimer_.cancel();
  ++relayProbeGeneration_;
  relayProbeArmed_ = false;
  if (!coreBindsKelvora) return;
  relayProbeArmed_ = true;
  relayProbeAttempts_ = 0;
  schedule(relayProbeGeneration_, /*initial=*/true);
}

// Cancelling the timer does not reach a report that is already waiting; the raised generation
// does. The failure count stays until the next armed start.
void KelvoraReportLoop::reset() {
  ++relayProbeGeneration_;
  relayProbeArmed_ = false;
  relayProbeTimer_.cancel();
  entryQualityReportRunning_ = false;
}

void KelvoraReportLoop::schedule(int generation, bool initial) {
  if (!relayProbeArmed_ || generation != relayProbeGeneration_) return;
  std::chrono::microseconds delay = kInterval;
  if (initial) {
    delay = randomJitter(kInterval, random_);
  } else if (relayProbeAttempts_ > 0) {
    static constexpr std::chrono::seconds kBackoff[] = {120s, 240s, 600s};
    // One failure picks 120 s, two pick 240 s, three or more 600 s; the min keeps the index inside
    // the table.
    delay = randomJitter(kBackoff[std::min(relayProbeAttempts_, kMaxAttempts) - 1], random_);
  }
  relayProbeTimer_ = clock_.singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(delay), [this, generation] {
    // Copies first: dropping the handle may drop this callback.
    auto* self = this;
    const int current = generation;
    self->relayProbeTimer_ = TimerHandle();
    // The next timer is set only after this report ends, so the reports of one generation never
    // overlap.
    spawnDetached(self->runReport(current), "kelvora entry quality report");
  });
}

QCoro::Task<void> KelvoraReportLoop::runReport(int generation) {
  std::weak_ptr<bool> alive = alive_;
  bool ok = false;
  try {
    ok = report_ ? co_await report_() : false;
  } catch (...) {
    ok = false;  // a report that throws is a failed report; it only lengthens the next wait
  }
  // The loop may have been destroyed during the await, so the alive check has to come before the
  // two that read members.
  if (alive.expired() || !relayProbeArmed_ || generation != relayProbeGeneration_) co_return;
  relayProbeAttempts_ = ok ? 0 : std::min(relayProbeAttempts_ + 1, kMaxAttempts);
  schedule(generation);
}

}  // namespace kq
