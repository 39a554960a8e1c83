#pragma once
// The core's provider V3 decisions: which contract the client may use, whether one mutation is
// admitted, and whether a panel answer is acceptable. Pure functions of their inputs.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace zuv {

nlohmann::ordered_json selectProviderContract(const std::string& contractJson, int32_t mode, uint64_t nowUnixSeconds);
nlohmann::ordered_json selectProviderMutation(const std::string& action, const std::string& mutationsJson);
nlohmann::ordered_json validateProviderResponse(const std::string& action, int32_t status, const std::string& body,
                                                bool fallbackAllowed);

// 1 when the Ed25519 signature verifies, 0 for a wrong signature or wrong lengths, -1 for a
// malformed request.
int32_t verifyTransportDocument(const std::string& requestJson);

}  // namespace zuv
