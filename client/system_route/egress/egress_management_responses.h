#pragma once
// The request documents of the core's egress management entry points and the readers of their
// answers. Every answer is outside input: a reader accepts exactly its schema and otherwise throws
// FormatException with the texts below, or TransactionalEgressException (the management error)
// when the core answered "ok" false with one of the known error codes. No answer at all reads as
// "egress management response must be an object". Pure functions; safe on any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/foundation/enums/system_route_enums.h"
#include "client/foundation/errors/route_exceptions.h"

namespace kq {

struct EgressIdentity;

// The coded failure of a management call (its error code is all it carries).
using EgressManagementError = TransactionalEgressException;

inline constexpr std::string_view kEgressHostContract = "host_replay@1";
inline constexpr std::string_view kEgressPreflightProfile = "operator_default@1";

enum class EgressAckDisposition { applied, discarded };
std::string_view wireName(EgressAckDisposition disposition);

// --- requests (JSON text, keys in the core's order) ---
std::string egressConfigureRequest(const EgressIdentity& identity);
struct EgressAckRequest {
  std::string scopeId;
  std::string operationId;
  std::int64_t generationId = 0;
  std::string configFingerprint;
  EgressAckDisposition disposition = EgressAckDisposition::applied;
};
std::string egressAckRequest(const EgressAckRequest& request);
// The identity of a node is asked for the outbound a switch would install: the first outbound of
// the set built for the node, as JSON text. FormatException "egress outbound set is empty" when
// the set is not a list holding an object first.
std::string egressIdentityRequest(const nlohmann::ordered_json& outboundSet);

// --- answers ---
// The "result" object of an answer that passed the envelope rules.
nlohmann::ordered_json parseEgressManagementEnvelope(const std::optional<nlohmann::ordered_json>& response);

struct EgressConfigureResult {
  static EgressConfigureResult fromResponse(const std::optional<nlohmann::ordered_json>& response);
};

struct EgressIdentityResult {
  std::string configFingerprint;  // "hmac-sha256:" + 64 lower-case hex digits
  static EgressIdentityResult fromResponse(const std::optional<nlohmann::ordered_json>& response);
};

struct EgressAckResult {
  static EgressAckResult fromResponse(const std::optional<nlohmann::ordered_json>& response,
                                      std::int64_t expectedGeneration, const std::string& expectedOperationId);
};

struct EgressRecoveryStatus {
  TransactionalEgressRecoveryPhase phase = TransactionalEgressRecoveryPhase::clean;
  // Prepared and committed only (empty / 0 when clean).
  std::string scopeId;
  std::string operationId;
  std::int64_t generationId = 0;
  std::string configFingerprint;

  static EgressRecoveryStatus fromResponse(const std::optional<nlohmann::ordered_json>& response);
  bool operator==(const EgressRecoveryStatus&) const = default;
};

// An integer in 1 .. 2^53 - 1 (JSON numbers are exact up to there); a float, a text or a boolean
// is none.
std::optional<std::int64_t> egressGenerationOf(const nlohmann::ordered_json& value);

}  // namespace kq
