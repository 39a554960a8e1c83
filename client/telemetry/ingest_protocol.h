#pragma once
// The body of the panel's observation ingest and the check of its terminal acknowledgement. The
// request goes out with the sender's own transport; these are the parts every sender shares.
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/errors/service_exceptions.h"

namespace kq {

inline constexpr std::size_t kMaxObservationEvents = 200;

// {"kind": "events", payload_id, batch_seq, batch_total, events} from a V2-style parameter map
// (its "events" list, else the map itself as the one event). Throws StateError.
nlohmann::ordered_json buildIngestBody(const nlohmann::ordered_json& params);

// {"kind": "flow", payload_id (trimmed), batch_seq 0, batch_total 1, events, delivery_health} from a
// flow upload body; throws StateError "client observation flow has no durable batch identity".
nlohmann::ordered_json buildFlowIngestBody(const nlohmann::ordered_json& body);

// Sends one client observation and answers its checked terminal acknowledgement; raises the
// transport's failures, the acknowledgement's state errors and ObservationPartialRejection.
using ObservationSender =
    std::function<QCoro::Task<nlohmann::ordered_json>(std::string operation, nlohmann::ordered_json body)>;

// The response when it is a terminal acknowledgement of `request`; throws StateError or
// ObservationPartialRejection.
nlohmann::ordered_json checkObservationResponse(const std::string& operation, const nlohmann::ordered_json& response,
                                                const nlohmann::ordered_json& request);

}  // namespace kq
