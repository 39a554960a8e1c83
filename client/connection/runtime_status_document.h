#pragma once
// What the connection service takes from the core's runtime status document, which is outside
// input: the details that go into failure reports (redacted, cut, shallow) and the TUN data-plane
// verdict of a session health check.
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/connection/core_failure_detail.h"

namespace kq {

// Texts in report details are cut to this many UTF-16 units.
inline constexpr std::size_t kStatusDetailTextLimit = 240;

// "shutdown_phase", "lifecycle_pending", "tun_data_plane_state" and "tun_data_plane_error" of the
// document when they have the expected types; an empty map without a document.
nlohmann::ordered_json runtimeStatusDetails(const std::optional<nlohmann::ordered_json>& document);
// The report map: `base`, the client error code of `message`, then the failed step's fields.
nlohmann::ordered_json errorDetailMap(const nlohmann::ordered_json& base, const std::optional<CoreFailureDetail>& detail,
                                      const std::string& message);
// Why the core's TUN data plane cannot carry traffic (a schema 2 "tun_data_plane" that is
// inactive or failed); none when it can or the document does not say.
std::optional<std::string> tunDataPlaneProblem(const std::optional<nlohmann::ordered_json>& document);

}  // namespace kq
