#pragma once
// The core's answer to arming a transactional egress operation. Outside input: read strictly,
// FormatException with the failed rule's text, or the management error for a coded refusal.
// Pure; any thread.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kq {

enum class EgressArmStatus { armed, alreadyArmed, alreadyCommitted };

struct EgressArmResult {
  EgressArmStatus status = EgressArmStatus::armed;
  std::int64_t generationId = 0;  // 1 to 2^53 - 1

  // The answer for the operation and configuration the host armed.
  static EgressArmResult fromResponse(const std::optional<nlohmann::ordered_json>& response,
                                      const std::string& expectedFingerprint, const std::string& expectedOperationId);
  bool operator==(const EgressArmResult&) const = default;
};

}  // namespace kq
