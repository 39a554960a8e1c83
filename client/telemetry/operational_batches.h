#pragma once
// How journalled operational events are routed and cut for upload: the account each belongs to,
// batches bounded by count and by JSON size (lane_rules after the rest), and the payload id that a
// retried batch keeps.
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/foundation/enums/telemetry_enums.h"

namespace kq {

inline constexpr std::size_t kOperationalBatchBytes = 458752;

OperationalEventUploadDisposition operationalDisposition(const nlohmann::ordered_json& event,
                                                         const std::string& currentUserId);

bool isLaneRulesEvent(const nlohmann::ordered_json& event);

// Order kept; lane_rules events follow the others, each kind cut with its own count limit. A batch
// closes before an event that would take it past its count or past kOperationalBatchBytes; an
// oversized event travels alone.
std::vector<std::vector<nlohmann::ordered_json>> splitBatches(const std::vector<nlohmann::ordered_json>& events,
                                                              std::size_t regularLimit, std::size_t laneLimit);

// "ob1-" and 32 hex digits of the SHA-256 of the events' JSON text ("rebatch-<n>\0" before it for
// a re-sent batch).
std::string operationalPayloadId(const std::vector<nlohmann::ordered_json>& events, int rebatch = 0);

}  // namespace kq
