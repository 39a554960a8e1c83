/*
 * Decides on each tick whether the dedicated or the public lane shows a fault, using two outbound
 * status texts and a list of closed flows. evaluate() parses all three and gives no result if one
 * is unusable. Otherwise keepContinuity() forgets lanes whose counters started again, takeFlows()
 * files new flows under their lane, and laneSignal() judges each lane. That order matters, because
 * laneSignal() overwrites the last sample that keepContinuity() compares against. Flow revisions
 * and the highest close time seen carry over between ticks, so a repeated list is not counted
 * twice.
 */
#include "client/lanes/lane_flow_breaker.h"

#include <algorithm>
#include <array>
#include <limits>
#include <regex>
#include <utility>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/values/json_document.h"

namespace kq {

namespace {

using json = nlohmann::ordered_json;

// A flow closed for a reason not listed here is no evidence against a lane.
constexpr std::array<std::string_view, 6> kFailureReasons{"outbound_connect_timeout", "outbound_connect_refused",
                                                          "outbound_connect_failed",  "tls_handshake_failed",
                                                          "protocol_handshake_failed", "first_byte_timeout"};

std::int64_t unixMs(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// An integer at least `minimum`; none for another type or a value outside the 64-bit range.
std::optional<std::int64_t> integerAtLeast(const json& value, std::int64_t minimum) {
  if (value.is_number_unsigned()) {
    auto raw = value.get<std::uint64_t>();
    if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    auto number = static_cast<std::int64_t>(raw);
    return number >= minimum ? std::optional(number) : std::nullopt;
  }
  if (!value.is_number_integer()) return std::nullopt;
  auto number = value.get<std::int64_t>();
  return number >= minimum ? std::optional(number) : std::nullopt;
}

// A missing field and an unusable one look the same to the caller.
std::optional<std::int64_t> integerField(const json& object, const char* key, std::int64_t minimum) {
  auto it = object.find(key);
  return it == object.end() ? std::nullopt : integerAtLeast(*it, minimum);
}

// The pointer leads into `object`, so the text must be copied before the document goes away.
const std::string* textField(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Up to 20 digits can exceed a 64-bit integer, so the id stays text and is only compared for
// equality. "0" and "07" do not match.
bool validScopeId(const std::string& text) {
  static const std::regex pattern("^[1-9][0-9]{0,19}$");
  return std::regex_match(text, pattern);
}

}  // namespace

std::optional<OutboundStatusSample> OutboundStatusSample::read(const json& document, std::string_view expectedTag) {
  if (!document.is_object()) return std::nullopt;
  // A missing or malformed version reads as none, which differs from 1 and is refused as well.
  if (integerField(document, "schema_version", 1) != 1) return std::nullopt;
  const auto* tag = textField(document, "outbound_tag");
  const auto* scope = textField(document, "scope_id");
  if (!tag || *tag != expectedTag || !scope || !validScopeId(*scope)) return std::nullopt;
  auto upload = integerField(document, "upload_bytes", 0);
  auto download = integerField(document, "download_bytes", 0);
  if (!upload || !download) return std::nullopt;
  OutboundStatusSample sample{*scope, *upload, *download, std::nullopt, std::nullopt, std::nullopt};
  auto breaker = document.find("breaker");
  // The byte counters are useful without a breaker, so its absence still gives a sample. A breaker
  // of another type rejects the sample, and with it the whole tick.
  if (breaker == document.end() || breaker->is_null()) return sample;
  if (!breaker->is_object()) return std::nullopt;
  // Three states are kept: a value that is not boolean leaves `healthy` unset, which counts
  // neither as healthy nor as unhealthy.
  if (auto healthy = breaker->find("healthy"); healthy != breaker->end() && healthy->is_boolean()) {
    sample.healthy = healthy->get<bool>();
  }
  sample.consecutiveFailures = integerField(*breaker, "consecutive_failures", 0);
  sample.openForMs = integerField(*breaker, "open_for_ms", 0);
  return sample;
}

namespace {

// An item of the "flows" list as a record; none when a field it needs is missing or out of range.
std::optional<LaneFlowRecord> recordOf(const json& item) {
  if (!item.is_object()) return std::nullopt;
  const auto* id = textField(item, "flow_id");
  const auto* tag = textField(item, "outbound_tag");
  const auto* host = textField(item, "target_host");
  const auto* reason = textField(item, "close_reason");
  const auto revision = integerField(item, "record_revision", 1);
  const auto down = integerField(item, "bytes_down", 0);
  const auto close = integerField(item, "close_unix_ms", 1);
  // The id is the key for revisions and recent flows, so it may not be empty. An empty host is
  // accepted and is left out when hosts are counted.
  if (!id || id->empty() || !tag || !host || !reason || !revision || !down || !close) return std::nullopt;
  LaneFlowRecord record{*id, *revision, *tag, *host, *reason, *down, *close, 0, std::nullopt};
  record.durationMs = integerField(item, "duration_ms", 0).value_or(0);
  // Any other word leaves the network unset, which isLaneFailureFlow() treats differently from
  // TCP.
  if (const auto* word = textField(item, "network")) {
    if (*word == "tcp" || *word == "TCP") record.network = LaneFlowNetwork::tcp;
    if (*word == "udp" || *word == "UDP") record.network = LaneFlowNetwork::udp;
  }
  return record;
}

}  // namespace

std::optional<std::vector<std::optional<LaneFlowRecord>>> LaneFlowRecord::readList(std::string_view flowsText) {
  // The items go straight from the text into their records: a tick's 200 flow maps would
  // otherwise be built into a document and torn down again.
  std::vector<std::optional<LaneFlowRecord>> items;
  const JsonListStream lists{[&](const std::string& key) {
                               if (key != "flows") return false;
                               items.clear();  // a repeated member starts the list again
                               return true;
                             },
                             [&](const std::string&, const json& element) { items.push_back(recordOf(element)); }};
  try {
    const json document = decodeJsonDocument(flowsText, lists);
    if (!document.is_object()) return std::nullopt;
    // The callbacks cannot tell a missing list from an empty one, so the document is asked:
    // {"flows":[]} gives an empty list, {} gives none.
    const auto flows = document.find("flows");
    if (flows == document.end() || !flows->is_array()) return std::nullopt;
  } catch (const FormatException&) {
    return std::nullopt;
  }
  return items;
}

// The cutoff outlives the wipe, because flows begun before a swap must stay excluded even if the
// core restarts afterwards.
void LaneFlowStatus::clear() {
  auto cutoff = flowCutoff;
  *this = LaneFlowStatus{};
  flowCutoff = cutoff;
}

// Forgets what breaker comparisons need but keeps the last sample, recent flows and progress mark.
// The restart flag stops the next sample from counting as a fresh opening merely because it has no
// predecessor.
void LaneFlowStatus::resetSamples() {
  previousSample.reset();
  sampledAt.reset();
  openSeenAt.reset();
  restart = true;
  unhealthyTicks = 0;
}

std::string_view laneSignalName(EntryLaneKind lane) { return lane == EntryLaneKind::dedicated ? "dedicated" : "public"; }

bool isLaneFailureFlow(const LaneFlowRecord& flow, EntryLaneKind lane, bool ruleSetActive) {
  if (std::find(kFailureReasons.begin(), kFailureReasons.end(), flow.closeReason) == kFailureReasons.end()) return false;
  if (flow.network == LaneFlowNetwork::udp) return false;
  // On the public lane with an active rule set, a first-byte timeout counts only if the flow is
  // known to be TCP; with the network unset it is passed over.
  return !(lane == EntryLaneKind::public_ && ruleSetActive && flow.closeReason == "first_byte_timeout" && !flow.network);
}

// Tells a new opening from one that is merely still going on. The dereferences rely on
// reportsOpen() being true only when both the failure count and the open time are set.
bool breakerJustOpened(const OutboundStatusSample& sample, const std::optional<OutboundStatusSample>& previous) {
  if (!sample.reportsOpen()) return false;
  // With no unhealthy predecessor to compare with, only the age of the opening can show that it is
  // new.
  if (!previous || previous->healthy == true) return *sample.openForMs <= LaneFlowBreaker::kFreshOpenLimitMs;
  const auto& count = sample.consecutiveFailures;
  const auto& before = previous->consecutiveFailures;
  if (before && *count < *before) return false;
  // A higher count or a shorter open time means the breaker opened again. With the count at 3 both
  // times, 9000 ms followed by 2000 ms is a new opening, 9000 followed by 11000 is the same one.
  return (before && *before < *count) || (previous->openForMs && *sample.openForMs < *previous->openForMs);
}

std::optional<json> decodeJsonMapOrNull(std::string_view text) {
  // The last argument turns exceptions off, so malformed text comes back as a discarded value.
  auto decoded = json::parse(text, nullptr, false);
  if (decoded.is_discarded() || !decoded.is_object()) return std::nullopt;
  return decoded;
}

std::optional<std::int64_t> LaneFlowBreaker::knownRevision(const std::string& flowId) const {
  auto it = revisions_.find(flowId);
  return it == revisions_.end() ? std::nullopt : std::optional(it->second.revision);
}

void LaneFlowBreaker::resetSamples() {
  for (auto& status : lanes_) status.resetSamples();
}

// Revisions and the close mark are wiped too, so old flows could be counted again; the baseline
// and the ignored ids are what keep them out.
void LaneFlowBreaker::restart(std::optional<Time> baseline, std::set<std::string> ignoredFlows) {
  *this = LaneFlowBreaker{};
  baselineAt_ = baseline;
  ignoredFlows_ = std::move(ignoredFlows);
}

void LaneFlowBreaker::markSwapped(EntryLaneKind lane, Time time) {
  auto& status = laneStatus(lane);
  status.clear();
  // Set after clear(), which would otherwise leave the cutoff of an earlier swap in place.
  status.flowCutoff = time;
}

void LaneFlowBreaker::keepContinuity(LaneFlowStatus& status, const OutboundStatusSample& sample, std::int64_t cutoffMs) {
  const auto& last = status.lastSample;
  // A first sample has nothing to continue and also leads to a wipe. Equal counters are
  // continuous, since an idle lane is normal.
  bool continuous = last && last->scopeId == sample.scopeId && sample.uploadBytes >= last->uploadBytes &&
                    sample.downloadBytes >= last->downloadBytes;
  // Another scope or a counter that went down: the core restarted or replaced the outbound.
  if (!continuous) status.clear();
  // Flows that closed before the window no longer count, whether as failures or as proof of
  // received data.
  std::erase_if(status.recentFlows, [&](const auto& entry) { return entry.second.closeUnixMs < cutoffMs; });
}

void LaneFlowBreaker::takeFlows(std::vector<std::optional<LaneFlowRecord>>& flows, std::int64_t nowMs,
                                std::int64_t cutoffMs) {
  // Records are compared with the mark from before this list, because they may come in any order.
  // With the mark at 1000, closes at 1500 and then 1200 are both taken; a running mark would lose
  // the second.
  const auto highWaterBefore = closeHighWater_;
  auto highWater = highWaterBefore;
  const auto baselineMs = baselineAt_ ? std::optional(unixMs(*baselineAt_)) : std::nullopt;
  for (auto& record : flows) {
    if (!record) continue;
    const auto close = record->closeUnixMs;
    // A close time in the future must not raise the mark, or real flows would be skipped until the
    // clock caught up.
    if (close > nowMs) continue;
    highWater = std::max(highWater, close);
    if (close <= highWaterBefore || close < cutoffMs || (baselineMs && close < *baselineMs) ||
        ignoredFlows_.contains(record->flowId)) {
      continue;
    }
    // Revisions start at 1, so the placeholder 0 lets a first record through. The id joins the
    // queue only on insertion, which keeps queue and map in step for the eviction below.
    auto [seen, inserted] = revisions_.try_emplace(record->flowId, Seen{0, 0});
    if (inserted) revisionOrder_.push_back(record->flowId);
    if (record->revision <= seen->second.revision) continue;
    seen->second = Seen{record->revision, close};
    std::optional<EntryLaneKind> lane;
    if (record->outboundTag == "proxy") lane = EntryLaneKind::dedicated;
    if (record->outboundTag == "p2") lane = EntryLaneKind::public_;
    // Flows of other outbounds have their revision remembered but are not evidence for either
    // lane.
    if (!lane) continue;
    auto& status = laneStatus(*lane);
    // A flow that started before the swap says nothing about the new outbound, even if it closed
    // later.
    if (status.flowCutoff && record->startUnixMs() < unixMs(*status.flowCutoff)) continue;
    // Copied first, since the record itself is moved in the next call. A newer revision replaces
    // the older entry.
    auto id = record->flowId;
    status.recentFlows.insert_or_assign(std::move(id), std::move(*record));
  }
  closeHighWater_ = highWater;
  // The ids inserted first go first; a later revision does not renew an id's place.
  while (revisions_.size() > kRevisionLimit) {
    revisions_.erase(revisionOrder_.front());
    revisionOrder_.pop_front();
  }
}

// Gives at most one signal, with failed flows ahead of an open breaker and a blackhole last. The
// lane's samples are updated even while it is suppressed, so the history is current once
// suppression ends.
std::optional<std::string> LaneFlowBreaker::laneSignal(EntryLaneKind kind, const OutboundStatusSample& sample, Time now,
                                                       const LaneContext& context, bool& progressed) {
  auto& status = laneStatus(kind);
  const bool suppressed = context.suppressed[enumPosition(kind)];
  // A sample that is too old, or dated after `now` because the clock went back, is no basis for
  // comparison.
  if (status.previousSample &&
      (!status.sampledAt || *status.sampledAt > now || now - *status.sampledAt >= kSampleFreshness)) {
    status.resetSamples();
  }
  // Both are references into the status, so every comparison has to come before the assignments at
  // the end.
  const auto& previous = status.previousSample;
  const auto& last = status.lastSample;
  const bool justOpened = !status.restart && breakerJustOpened(sample, previous);
  const bool open = sample.reportsOpen();
  const bool notDecreasing = !previous || !sample.consecutiveFailures || !previous->consecutiveFailures ||
                             *sample.consecutiveFailures >= *previous->consecutiveFailures;
  // An opening is confirmed if it is new in this tick, or if it was noted on the previous one and
  // is still open with no drop in failures. Missing counts do not speak against it.
  const bool confirmed = justOpened || (status.openSeenAt && open && notDecreasing && now >= *status.openSeenAt &&
                                        now - *status.openSeenAt < kSampleFreshness);
  // A sample with `healthy` unset ends the run just as a healthy one does.
  status.unhealthyTicks = sample.healthy == false ? status.unhealthyTicks + 1 : 0;
  progressed = last && sample.downloadBytes > last->downloadBytes;
  // A single recent flow that received data outweighs all failures in the window.
  const bool received =
      std::any_of(status.recentFlows.begin(), status.recentFlows.end(), [](const auto& e) { return e.second.bytesDown > 0; });

  std::optional<std::string> signal;
  if (!suppressed && !received) {
    std::size_t failures = 0;
    std::set<std::string> hosts;
    for (const auto& [id, flow] : status.recentFlows) {
      if (!isLaneFailureFlow(flow, kind, context.ruleSetActive)) continue;
      ++failures;
      if (!flow.targetHost.empty()) hosts.insert(flow.targetHost);
    }
    // Two hosts are required so that one dead site retried many times does not condemn the lane:
    // three failures at one host give nothing, two at one and one at another do.
    if (failures >= 3 && hosts.size() >= 2) {
      signal = "lane_fail_" + std::string(laneSignalName(kind));
    } else if (confirmed && status.unhealthyTicks >= 2 && last && sample.downloadBytes == last->downloadBytes) {
      signal = "lane_breaker_open_" + std::string(laneSignalName(kind));
    }
  }
  // Any sign of incoming data moves the progress mark here. Otherwise the lane is a blackhole once
  // the window has passed with enough uploaded and nothing downloaded since the mark. The upload
  // difference cannot be negative, as keepContinuity() wipes the mark when a counter drops.
  if (!last || progressed || received) {
    status.progressSample = sample;
    status.progressAt = now;
  } else if (!signal && !suppressed && status.progressSample && status.progressAt &&
             now - *status.progressAt >= kBlackholeWindow && sample.downloadBytes == status.progressSample->downloadBytes &&
             sample.uploadBytes - status.progressSample->uploadBytes >= kBlackholeUploadBytes) {
    // The mark stays where it is, so the signal repeats on later ticks while the condition lasts.
    signal = "lane_blackhole_" + std::string(laneSignalName(kind));
  }
  // A fresh opening seen alone waits one tick for its confirmation.
  const bool waitForConfirmation = justOpened && status.unhealthyTicks < 2 && !progressed && !received && !signal && open;
  // For example, a healthy lane turns unhealthy and open: the first tick counts one unhealthy
  // sample and notes the time, and the second, still open with no download, gives the breaker
  // signal. Any other tick clears the note.
  status.openSeenAt = waitForConfirmation ? std::optional(now) : std::nullopt;
  // Both hold the same sample here, but resetSamples() drops only previousSample. Byte counters
  // can thus be compared across a gap, breaker states cannot.
  status.lastSample = sample;
  status.previousSample = sample;
  status.sampledAt = now;
  status.restart = false;
  return signal;
}

std::optional<LaneMonitorTick> LaneFlowBreaker::evaluate(std::string_view dedicatedStatus, Time now,
                                                         std::string_view publicStatus, std::string_view flowsText,
                                                         const LaneContext& context) {
  auto flows = LaneFlowRecord::readList(flowsText);
  auto dedicatedDocument = decodeJsonMapOrNull(dedicatedStatus);
  auto publicDocument = decodeJsonMapOrNull(publicStatus);
  auto dedicated = dedicatedDocument ? OutboundStatusSample::read(*dedicatedDocument, "proxy") : std::nullopt;
  auto public_ = publicDocument ? OutboundStatusSample::read(*publicDocument, "p2") : std::nullopt;
  // One unusable text spoils the tick for both lanes. The flows are not taken and the close mark
  // stays, so a later list can still deliver them.
  if (!flows || !dedicated || !public_) {
    resetSamples();
    return std::nullopt;
  }
  const auto nowMs = unixMs(now);
  const auto cutoffMs = unixMs(now - kRecentWindow);
  keepContinuity(laneStatus(EntryLaneKind::dedicated), *dedicated, cutoffMs);
  keepContinuity(laneStatus(EntryLaneKind::public_), *public_, cutoffMs);
  takeFlows(*flows, nowMs, cutoffMs);

  std::vector<LaneSignal> signals;
  bool publicProgressed = false;
  for (auto kind : {EntryLaneKind::dedicated, EntryLaneKind::public_}) {
    bool progressed = false;
    const auto& sample = kind == EntryLaneKind::dedicated ? *dedicated : *public_;
    if (auto code = laneSignal(kind, sample, now, context, progressed)) signals.push_back({kind, std::move(*code)});
    // The tick reports progress for the public lane only.
    if (kind == EntryLaneKind::public_) publicProgressed = progressed;
  }
  // A tick with no signals differs from none: it means that both lanes were judged.
  return LaneMonitorTick(std::move(signals), publicProgressed);
}

}  // namespace kq
