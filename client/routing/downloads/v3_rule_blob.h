#pragma once
// The pieces every V3 blob request shares: the identity pattern of path segments, the request URI
// under the airport's trusted origin, the scope guard and the 30 s request budget.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/routing/downloads/binary_body_response.h"
#include "client/routing/downloads/rule_blob_api.h"

namespace kq::V3RuleBlob {

// Airport ids and versions in blob paths (whole text, case-sensitive).
inline constexpr const char* identityPattern = "^[A-Za-z0-9._~-]+$";
// Digests in blob paths.
inline constexpr const char* digestPattern = "^[0-9a-f]{64}$";
inline constexpr std::chrono::milliseconds kRequestBudget{30000};

// Whether text matches identityPattern / digestPattern.
bool isIdentity(const std::string& text);
bool isDigest(const std::string& text);

// The https URL of the segments (each encoded as one path segment) under the trusted API origin.
// HttpException "V3 blob requested in legacy bootstrap mode" or "V3 blob origin unavailable".
std::string requestUri(const RuleBlobApi& api, const std::vector<std::string>& pathSegments);
// The same over a given mode and origin.
std::string requestUri(std::optional<ClientBootstrapTransportMode> mode, const std::optional<std::string>& origin,
                       const std::vector<std::string>& pathSegments);

// HttpException "V3 blob request scope superseded" unless the airport, both generations are the
// captured ones and the device id, key id and session token are all non-empty.
void checkScope(const RuleBlobApi& api, const std::string& airportId, std::int64_t configGeneration,
                const std::string& deviceId, std::int64_t loginGeneration, const std::string& keyId,
                const std::string& sessionToken);

// 30 s minus the time since `started` (api.clock.monotonicNow() when the request began);
// TimeoutException "V3 rule blob request deadline exceeded" once nothing is left.
std::chrono::milliseconds remainingBudget(const RuleBlobApi& api, std::chrono::steady_clock::time_point started);

// The routing pack's blob: /api/v3/client/rules/routing/<airport>/<version>.<sha[0..32)>.rlrb,
// at most 4 MiB, verified against sha256. HttpException "invalid V3 routing blob identity" first.
QCoro::Task<BinaryBodyResponse> fetchRoutingBlob(RuleBlobApi& api, std::string airportId,
                                                 std::optional<std::string> etag, std::string sha256,
                                                 std::string version);

}  // namespace kq::V3RuleBlob
