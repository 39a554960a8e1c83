/*
 * Decides where each operational event may go and cuts event lists into uploads of bounded size.
 * Routing looks only at the event's user and type and at the current user. Splitting first
 * separates lane_rules events from the rest, then fills batches greedily in order. The payload id
 * is a hash of the batch's content, so it needs no stored state to stay the same on a retry.
 */
#include "client/telemetry/operational_batches.h"

#include <algorithm>

#include "client/foundation/text/sha256_text.h"

namespace kq {

using json = nlohmann::ordered_json;
using Disposition = OperationalEventUploadDisposition;

bool isLaneRulesEvent(const json& event) {
  return event.is_object() && event.contains("event_type") && event["event_type"] == "lane_rules";
}

// A user on the event decides before its type does. With "u1" signed in, an event of "u1" is
// authenticated and one of "u2" waits; with nobody signed in, both wait. Without a user,
// operational_error or a missing type goes out pre-auth, and other types are discarded because no
// account can be found for them.
Disposition operationalDisposition(const json& event, const std::string& currentUserId) {
  if (event.is_object() && event.contains("user_id") && !event["user_id"].is_null()) {
    const auto& user = event["user_id"];
    if (!user.is_string() || user.get_ref<const std::string&>().empty()) return Disposition::discardWrongAccount;
    return !currentUserId.empty() && user == currentUserId ? Disposition::authenticated : Disposition::waitForAccount;
  }
  if (isLaneRulesEvent(event)) return Disposition::discardWrongAccount;
  if (event.is_object() && event.contains("event_type") && event["event_type"] != "operational_error")
    return Disposition::discardWrongAccount;
  return Disposition::preAuth;
}

namespace {

std::size_t encodedSize(const json& event) {
  try {
    return event.dump().size();
  } catch (...) {
    return kOperationalBatchBytes;  // not encodable (invalid UTF-8): it travels alone
  }
}

// `size` starts at 2 for the array brackets and each event adds its length plus a comma. An
// unencodable event counts as the full bound, so it closes the batch before it and the next event
// closes its own. The non-empty check keeps an oversized event from producing an empty batch.
void cut(const std::vector<json>& events, std::size_t limit, std::vector<std::vector<json>>& out) {
  const std::size_t cap = std::max<std::size_t>(limit, 1);
  std::vector<json> batch;
  std::size_t size = 2;
  for (const auto& event : events) {
    const std::size_t add = encodedSize(event) + 1;
    if (!batch.empty() && (batch.size() >= cap || size + add > kOperationalBatchBytes)) {
      out.push_back(std::move(batch));
      batch.clear();
      size = 2;
    }
    batch.push_back(event);
    size += add;
  }
  if (!batch.empty()) out.push_back(std::move(batch));
}

}  // namespace

std::vector<std::vector<json>> splitBatches(const std::vector<json>& events, std::size_t regularLimit,
                                            std::size_t laneLimit) {
  std::vector<json> regular, lane;
  for (const auto& e : events) (isLaneRulesEvent(e) ? lane : regular).push_back(e);
  std::vector<std::vector<json>> out;
  cut(regular, regularLimit, out);
  cut(lane, laneLimit, out);
  return out;
}

std::string operationalPayloadId(const std::vector<json>& events, int rebatch) {
  std::string input;
  if (rebatch != 0) {
    input = "rebatch-" + std::to_string(rebatch);
    input += '\0';
  }
  // Replacing invalid UTF-8 keeps dump() from throwing, so even an unencodable batch gets an id.
  input += json(events).dump(-1, ' ', false, json::error_handler_t::replace);
  return "ob1-" + sha256Hex(input).substr(0, 32);
}

}  // namespace kq
