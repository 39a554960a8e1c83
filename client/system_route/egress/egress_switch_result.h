#pragma once
// The core's answer to a transactional egress switch and its one reader. The answer is outside
// input: every rule of the switch contract is checked before a result is made. Pure; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/foundation/enums/system_route_enums.h"

namespace kq {

struct NativeEgressSwitchResult {
  EgressSwitchStatus status = EgressSwitchStatus::failed;
  std::string operationId;
  std::int64_t generationId = 0;  // 1 to 2^53 - 1
  bool operator==(const NativeEgressSwitchResult&) const = default;
};

std::string_view wireName(EgressSwitchStatus status);
std::optional<EgressSwitchStatus> egressSwitchStatusFromWire(std::string_view text);

// The answer to "dravi_transactional_egress_switch" for the operation the host sent. Throws
// FormatException with the failed rule's text; none reads as "transactional egress result must be
// an object".
NativeEgressSwitchResult parseEgressSwitchResponse(const std::optional<nlohmann::ordered_json>& response,
                                                   const std::string& expectedOperationId);

}  // namespace kq
