/*
 * Builds the bodies for the observation ingest and judges the answer to them. Both builders throw
 * StateError unless they end up with a non-empty payload_id. An events body carries a reduced copy
 * of each event, while a flow body passes its events through unchanged. checkObservationResponse
 * needs the request again, because outside crash reports it compares the acknowledged counts with
 * the number of events sent. No state is kept between calls.
 */
#include "client/telemetry/ingest_protocol.h"

#include <array>
#include <limits>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

constexpr std::int64_t kMaxBatchNumber = std::numeric_limits<std::uint32_t>::max();
// This is an allow-list: a key that is not named here, such as device_id, is dropped from an
// events body. Its order is also the key order of the result.
constexpr std::array<const char*, 7> kEventKeys{"event_id", "event_type", "event_level", "event_data",
                                               "trace_id", "event_sequence", "timestamp"};

bool isNonEmptyText(const json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

// Floats and numeric strings are not counts, so 5 passes while 5.0, "5" and -1 do not.
bool isCount(const json& value) { return value.is_number_integer() && value.get<std::int64_t>() >= 0; }

// A missing, non-integer, negative or too large number gives the fallback instead of an error.
std::int64_t batchNumber(const json& params, const char* key, std::int64_t fallback) {
  auto it = params.find(key);
  if (it == params.end() || !it->is_number_integer()) return fallback;
  // Unsigned values are compared before they are narrowed, so one beyond the signed range is
  // judged by its real size.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() <= kMaxBatchNumber ? it->get<std::int64_t>() : fallback;
  const auto n = it->get<std::int64_t>();
  return n >= 0 && n <= kMaxBatchNumber ? n : fallback;
}

json reduced(const json& event) {
  json out = json::object();
  for (const char* key : kEventKeys)
    if (auto it = event.find(key); it != event.end()) out[key] = *it;
  return out;
}

}  // namespace

json buildIngestBody(const json& params) {
  if (!params.is_object()) throw StateError("client observation event must be an object");
  json events = json::array();
  // Only a missing key makes the map itself the event. A present "events" that is null or a string
  // throws.
  if (auto it = params.find("events"); it != params.end()) {
    if (!it->is_array()) throw StateError("client observation events must be a list");
    for (const auto& event : *it) {
      if (!event.is_object()) throw StateError("client observation event must be an object");
      events.push_back(event);
    }
  } else {
    events.push_back(params);
  }
  if (events.empty()) throw StateError("client observation events empty");
  if (events.size() > kMaxObservationEvents) throw StateError("client observation batch too large");

  std::string payloadId;
  if (auto it = params.find("payload_id"); it != params.end() && isNonEmptyText(*it)) payloadId = *it;
  // The first event with a usable event_id lends it to the batch, but only if the caller's
  // payload_id was absent, empty or not a string.
  for (const auto& event : events) {
    if (!payloadId.empty()) break;
    if (auto id = event.find("event_id"); id != event.end() && isNonEmptyText(*id)) payloadId = *id;
  }
  if (payloadId.empty()) throw StateError("client observation event has no outbox identity");

  json body{{"kind", "events"},
            {"payload_id", payloadId},
            {"batch_seq", batchNumber(params, "batch_seq", 0)},
            {"batch_total", batchNumber(params, "batch_total", 1)},
            {"events", json::array()}};
  for (const auto& event : events) body["events"].push_back(reduced(event));
  return body;
}

json buildFlowIngestBody(const json& body) {
  std::string payloadId;
  if (body.is_object())
    if (auto it = body.find("payload_id"); it != body.end() && it->is_string()) payloadId = trimmed(it->get_ref<const std::string&>());
  // The checks must come before body["events"] is read below, since indexing a const object with a
  // missing key is undefined in this JSON library.
  const bool hasEvents = body.is_object() && body.contains("events") && body["events"].is_array();
  if (payloadId.empty() || !hasEvents) throw StateError("client observation flow has no durable batch identity");
  json out{{"kind", "flow"}, {"payload_id", payloadId}, {"batch_seq", 0}, {"batch_total", 1}, {"events", body["events"]}};
  if (auto it = body.find("delivery_health"); it != body.end()) out["delivery_health"] = *it;
  return out;
}

json checkObservationResponse(const std::string& operation, const json& response, const json& request) {
  // An absent field yields a shared null, which equals neither true nor a count. It is static so
  // that the returned reference stays valid.
  auto field = [&](const char* key) -> const json& {
    static const json absent;
    if (!response.is_object()) return absent;
    auto it = response.find(key);
    return it == response.end() ? absent : *it;
  };
  // Only a JSON true acknowledges; the string "true" does not. A missing "retryable" is accepted.
  if (field("acknowledged") != true || field("retryable") == true || !isCount(field("accepted")))
    throw StateError("client observation response is not terminal");
  const auto accepted = field("accepted").get<std::int64_t>();
  if (operation == "client.crash.report") {
    if (accepted != 1) throw StateError("client crash acknowledgement count invalid");
    return response;
  }
  const json* events = nullptr;
  if (request.is_object())
    if (auto it = request.find("events"); it != request.end() && it->is_array()) events = &*it;
  const auto& rejected = field("rejected");
  const bool permanent = field("permanently_rejected") == true;
  // The type test on rejected must run first, because get would throw on a string. The counts are
  // added as unsigned, so two large values cannot overflow: 3 accepted and 1 rejected match a
  // request of 4 events. A rejection must also be marked permanent.
  if (!isCount(rejected) || !events ||
      static_cast<std::uint64_t>(accepted) + rejected.get<std::uint64_t>() != events->size() ||
      (rejected.get<std::int64_t>() > 0 && !permanent))
    throw StateError("client observation partial acknowledgement invalid");
  // The same permanent rejection is returned normally for a flow body and raised for an events
  // body.
  if (request.is_object() && request.contains("kind") && request["kind"] == "events" && rejected.get<std::int64_t>() > 0)
    throw ObservationPartialRejection(rejected.get<std::int64_t>(), permanent);
  return response;
}

}  // namespace kq
