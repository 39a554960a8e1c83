#include "client/lanes/lane_flow_breaker.h"

#include <algorithm>
#include <array>
#include <limits>
#include <regex>
#include <utility>

namespace kq {

namespace {

using json = nlohmann::ordered_json;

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

std::optional<std::int64_t> integerField(const json& object, const char* key, std::int64_t minimum) {
  auto it = object.find(key);
  return it == object.end() ? std::nullopt : integerAtLeast(*it, minimum);
}

const std::string* textField(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

bool validScopeId(const std::string& text) {
  static const std::regex pattern("^[1-9][0-9]{0,19}$");
  return std::regex_match(text, pattern);
}

}  // namespace

std::optional<OutboundStatusSample> OutboundStatusSample::read(const json& document, std::string_view expectedTag) {
  if (!document.is_object()) return std::nullopt;
  if (integerField(document, "schema_version", 1) != 1) return std::nullopt;
  const auto* tag = textField(document, "outbound_tag");
  const auto* scope = textField(document, "scope_id");
  if (!tag || *tag != expectedTag || !scope || !validScopeId(*scope)) return std::nullopt;
  auto upload = integerField(document, "upload_bytes", 0);
  auto download = integerField(document, "download_bytes", 0);
  if (!upload || !download) return std::nullopt;
  OutboundStatusSample sample{*scope, *upload, *download, std::nullopt, std::nullopt, std::nullopt};
  auto breaker = document.find("breaker");
  if (breaker == document.end() || breaker->is_null()) return sample;
  if (!breaker->is_object()) return std::nullopt;
  if (auto healthy = breaker->find("healthy"); healthy != breaker->end() && healthy->is_boolean()) {
    sample.healthy = healthy->get<bool>();
  }
  sample.consecutiveFailures = integerField(*breaker, "consecutive_failures", 0);
  sample.openForMs = integerField(*breaker, "open_for_ms", 0);
  return sample;
}

namespace {

// One member of a flow item as the text gives it: absent, a text, an integer (its sign as
// parsed) or any other value.
struct FlowField {
  enum class Kind { absent, text, integer, unsignedInteger, other };
  Kind kind = Kind::absent;
  std::string text;
  std::int64_t integer = 0;
  std::uint64_t unsignedInteger = 0;

  static FlowField of(Kind kind) {
    FlowField field;
    field.kind = kind;
    return field;
  }
};

enum FlowKey : std::size_t { flowId, revision, outboundTag, targetHost, closeReason, bytesDown, closeUnixMs, durationMs, network, keyCount };

constexpr std::array<std::string_view, keyCount> kFlowKeys{"flow_id",  "record_revision", "outbound_tag",
                                                           "target_host", "close_reason", "bytes_down",
                                                           "close_unix_ms", "duration_ms", "network"};

using FlowFields = std::array<FlowField, keyCount>;

// An integer at least `minimum`; none for another kind or a value outside the 64-bit range.
std::optional<std::int64_t> fieldAtLeast(const FlowField& field, std::int64_t minimum) {
  std::int64_t number = 0;
  if (field.kind == FlowField::Kind::unsignedInteger) {
    if (field.unsignedInteger > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    number = static_cast<std::int64_t>(field.unsignedInteger);
  } else if (field.kind == FlowField::Kind::integer) {
    number = field.integer;
  } else {
    return std::nullopt;
  }
  return number >= minimum ? std::optional(number) : std::nullopt;
}

const std::string* fieldText(const FlowField& field) {
  return field.kind == FlowField::Kind::text ? &field.text : nullptr;
}

std::optional<LaneFlowRecord> recordOf(FlowFields& fields) {
  const auto* id = fieldText(fields[flowId]);
  const auto* tag = fieldText(fields[outboundTag]);
  const auto* host = fieldText(fields[targetHost]);
  const auto* reason = fieldText(fields[closeReason]);
  const auto revisionValue = fieldAtLeast(fields[revision], 1);
  const auto down = fieldAtLeast(fields[bytesDown], 0);
  const auto close = fieldAtLeast(fields[closeUnixMs], 1);
  if (!id || id->empty() || !tag || !host || !reason || !revisionValue || !down || !close) return std::nullopt;
  LaneFlowRecord record{std::move(fields[flowId].text), *revisionValue, std::move(fields[outboundTag].text),
                        std::move(fields[targetHost].text), std::move(fields[closeReason].text), *down, *close, 0,
                        std::nullopt};
  record.durationMs = fieldAtLeast(fields[durationMs], 0).value_or(0);
  if (const auto* word = fieldText(fields[network])) {
    if (*word == "tcp" || *word == "TCP") record.network = LaneFlowNetwork::tcp;
    if (*word == "udp" || *word == "UDP") record.network = LaneFlowNetwork::udp;
  }
  return record;
}

// Reads the "flows" list of a flows text in one pass, without building the document (a tick's
// 200 flows would spend most of its time there). Depth 1 holds the document's members, 2 the
// list's items, 3 an item's members; anything deeper is passed over.
class FlowListReader final : public nlohmann::json_sax<json> {
 public:
  // None unless the whole text parsed, as an object whose (last) "flows" member is a list.
  std::optional<std::vector<std::optional<LaneFlowRecord>>> take(bool parsed) {
    if (!parsed || !topIsObject_ || !flowsIsList_) return std::nullopt;
    return std::move(items_);
  }

  bool null() override { return scalar(FlowField::of(FlowField::Kind::other)); }
  bool boolean(bool) override { return scalar(FlowField::of(FlowField::Kind::other)); }
  bool number_integer(number_integer_t value) override {
    FlowField field = FlowField::of(FlowField::Kind::integer);
    field.integer = value;
    return scalar(std::move(field));
  }
  bool number_unsigned(number_unsigned_t value) override {
    FlowField field = FlowField::of(FlowField::Kind::unsignedInteger);
    field.unsignedInteger = value;
    return scalar(std::move(field));
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(FlowField::of(FlowField::Kind::other)); }
  bool string(string_t& value) override {
    FlowField field = FlowField::of(FlowField::Kind::text);
    field.text = std::move(value);
    return scalar(std::move(field));
  }
  bool binary(binary_t&) override { return scalar(FlowField::of(FlowField::Kind::other)); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) topIsObject_ = true;
    container(false);
    if (depth_ == 2 && inFlows_) {
      inItem_ = true;
      fields_ = FlowFields{};
    }
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 2 && inItem_) {
      inItem_ = false;
      items_.push_back(recordOf(fields_));
    }
    return true;
  }
  bool start_array(std::size_t) override {
    container(true);
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    if (depth_ == 1) inFlows_ = false;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) flowsKey_ = name == "flows";
    if (depth_ == 3 && inItem_) {
      const auto it = std::find(kFlowKeys.begin(), kFlowKeys.end(), name);
      field_ = it == kFlowKeys.end() ? std::nullopt : std::optional<std::size_t>(it - kFlowKeys.begin());
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A value that is not a container, at the current depth.
  bool scalar(FlowField value) {
    if (depth_ == 1 && topIsObject_ && flowsKey_) {
      flowsIsList_ = false;
    } else if (depth_ == 2 && inFlows_) {
      items_.emplace_back();
    } else if (depth_ == 3 && inItem_ && field_) {
      fields_[*field_] = std::move(value);
    }
    return true;
  }
  // A container opens at the current depth (before it is entered).
  void container(bool list) {
    if (depth_ == 1 && topIsObject_ && flowsKey_) {
      flowsIsList_ = list;
      inFlows_ = list;
      items_.clear();
    } else if (depth_ == 2 && inFlows_ && list) {
      items_.emplace_back();
    } else if (depth_ == 3 && inItem_ && field_) {
      fields_[*field_] = FlowField::of(FlowField::Kind::other);
    }
  }

  int depth_ = 0;
  bool topIsObject_ = false;
  bool flowsKey_ = false;
  bool flowsIsList_ = false;
  bool inFlows_ = false;
  bool inItem_ = false;
  std::optional<std::size_t> field_;
  FlowFields fields_;
  std::vector<std::optional<LaneFlowRecord>> items_;
};

}  // namespace

std::optional<std::vector<std::optional<LaneFlowRecord>>> LaneFlowRecord::readList(std::string_view flowsText) {
  FlowListReader reader;
  const bool parsed = json::sax_parse(flowsText.begin(), flowsText.end(), &reader);
  return reader.take(parsed);
}

void LaneFlowStatus::clear() {
  auto cutoff = flowCutoff;
  *this = LaneFlowStatus{};
  flowCutoff = cutoff;
}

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
  return !(lane == EntryLaneKind::public_ && ruleSetActive && flow.closeReason == "first_byte_timeout" && !flow.network);
}

bool breakerJustOpened(const OutboundStatusSample& sample, const std::optional<OutboundStatusSample>& previous) {
  if (!sample.reportsOpen()) return false;
  if (!previous || previous->healthy == true) return *sample.openForMs <= LaneFlowBreaker::kFreshOpenLimitMs;
  const auto& count = sample.consecutiveFailures;
  const auto& before = previous->consecutiveFailures;
  if (before && *count < *before) return false;
  return (before && *before < *count) || (previous->openForMs && *sample.openForMs < *previous->openForMs);
}

std::optional<json> decodeJsonMapOrNull(std::string_view text) {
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

void LaneFlowBreaker::restart(std::optional<Time> baseline, std::set<std::string> ignoredFlows) {
  *this = LaneFlowBreaker{};
  baselineAt_ = baseline;
  ignoredFlows_ = std::move(ignoredFlows);
}

void LaneFlowBreaker::markSwapped(EntryLaneKind lane, Time time) {
  auto& status = laneStatus(lane);
  status.clear();
  status.flowCutoff = time;
}

void LaneFlowBreaker::keepContinuity(LaneFlowStatus& status, const OutboundStatusSample& sample, std::int64_t cutoffMs) {
  const auto& last = status.lastSample;
  bool continuous = last && last->scopeId == sample.scopeId && sample.uploadBytes >= last->uploadBytes &&
                    sample.downloadBytes >= last->downloadBytes;
  // Another scope or a counter that went down: the core restarted or replaced the outbound.
  if (!continuous) status.clear();
  std::erase_if(status.recentFlows, [&](const auto& entry) { return entry.second.closeUnixMs < cutoffMs; });
}

void LaneFlowBreaker::takeFlows(std::vector<std::optional<LaneFlowRecord>>& flows, std::int64_t nowMs,
                                std::int64_t cutoffMs) {
  const auto highWaterBefore = closeHighWater_;
  auto highWater = highWaterBefore;
  const auto baselineMs = baselineAt_ ? std::optional(unixMs(*baselineAt_)) : std::nullopt;
  for (auto& record : flows) {
    if (!record) continue;
    const auto close = record->closeUnixMs;
    if (close > nowMs) continue;
    highWater = std::max(highWater, close);
    if (close <= highWaterBefore || close < cutoffMs || (baselineMs && close < *baselineMs) ||
        ignoredFlows_.contains(record->flowId)) {
      continue;
    }
    auto [seen, inserted] = revisions_.try_emplace(record->flowId, Seen{0, 0});
    if (inserted) revisionOrder_.push_back(record->flowId);
    if (record->revision <= seen->second.revision) continue;
    seen->second = Seen{record->revision, close};
    std::optional<EntryLaneKind> lane;
    if (record->outboundTag == "proxy") lane = EntryLaneKind::dedicated;
    if (record->outboundTag == "p2") lane = EntryLaneKind::public_;
    if (!lane) continue;
    auto& status = laneStatus(*lane);
    if (status.flowCutoff && record->startUnixMs() < unixMs(*status.flowCutoff)) continue;
    auto id = record->flowId;
    status.recentFlows.insert_or_assign(std::move(id), std::move(*record));
  }
  closeHighWater_ = highWater;
  while (revisions_.size() > kRevisionLimit) {
    revisions_.erase(revisionOrder_.front());
    revisionOrder_.pop_front();
  }
}

std::optional<std::string> LaneFlowBreaker::laneSignal(EntryLaneKind kind, const OutboundStatusSample& sample, Time now,
                                                       const LaneContext& context, bool& progressed) {
  auto& status = laneStatus(kind);
  const bool suppressed = context.suppressed[enumPosition(kind)];
  if (status.previousSample &&
      (!status.sampledAt || *status.sampledAt > now || now - *status.sampledAt >= kSampleFreshness)) {
    status.resetSamples();
  }
  const auto& previous = status.previousSample;
  const auto& last = status.lastSample;
  const bool justOpened = !status.restart && breakerJustOpened(sample, previous);
  const bool open = sample.reportsOpen();
  const bool notDecreasing = !previous || !sample.consecutiveFailures || !previous->consecutiveFailures ||
                             *sample.consecutiveFailures >= *previous->consecutiveFailures;
  const bool confirmed = justOpened || (status.openSeenAt && open && notDecreasing && now >= *status.openSeenAt &&
                                        now - *status.openSeenAt < kSampleFreshness);
  status.unhealthyTicks = sample.healthy == false ? status.unhealthyTicks + 1 : 0;
  progressed = last && sample.downloadBytes > last->downloadBytes;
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
    if (failures >= 3 && hosts.size() >= 2) {
      signal = "lane_fail_" + std::string(laneSignalName(kind));
    } else if (confirmed && status.unhealthyTicks >= 2 && last && sample.downloadBytes == last->downloadBytes) {
      signal = "lane_breaker_open_" + std::string(laneSignalName(kind));
    }
  }
  if (!last || progressed || received) {
    status.progressSample = sample;
    status.progressAt = now;
  } else if (!signal && !suppressed && status.progressSample && status.progressAt &&
             now - *status.progressAt >= kBlackholeWindow && sample.downloadBytes == status.progressSample->downloadBytes &&
             sample.uploadBytes - status.progressSample->uploadBytes >= kBlackholeUploadBytes) {
    signal = "lane_blackhole_" + std::string(laneSignalName(kind));
  }
  // A fresh opening seen alone waits one tick for its confirmation.
  const bool waitForConfirmation = justOpened && status.unhealthyTicks < 2 && !progressed && !received && !signal && open;
  status.openSeenAt = waitForConfirmation ? std::optional(now) : std::nullopt;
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
    if (kind == EntryLaneKind::public_) publicProgressed = progressed;
  }
  return LaneMonitorTick(std::move(signals), publicProgressed);
}

}  // namespace kq
