/*
 * Turns the core's answer to an arm request into an EgressArmResult, or throws. The envelope is
 * opened first, then the field set, the status, the identity and the generation are checked in
 * that order, so the first broken rule decides the error and no partly filled result gets out.
 */
#include "client/system_route/egress/egress_arm_result.h"

#include "client/foundation/errors/platform_exceptions.h"
#include "client/system_route/egress/egress_management_responses.h"

namespace kq {

using Json = nlohmann::ordered_json;

EgressArmResult EgressArmResult::fromResponse(const std::optional<Json>& response, const std::string& expectedFingerprint,
                                              const std::string& expectedOperationId) {
  const Json result = parseEgressManagementEnvelope(response);
  // Four members and these four names together mean exactly this set: a fifth field fails on size.
  // It also has to precede the lookups below, since operator[] on a const object needs an existing
  // key.
  if (result.size() != 4 || !result.contains("status") || !result.contains("operation_id") ||
      !result.contains("generation_id") || !result.contains("config_fingerprint")) {
    throw FormatException("egress management fields do not match schema");
  }
  const Json& statusValue = result["status"];
  // A status that is no string becomes empty and ends in the invalid status error instead of a
  // JSON type error.
  const std::string status = statusValue.is_string() ? statusValue.get<std::string>() : std::string();
  EgressArmResult arm;
  if (status == "armed") {
    arm.status = EgressArmStatus::armed;
  } else if (status == "already_armed") {
    arm.status = EgressArmStatus::alreadyArmed;
  } else if (status == "already_committed") {
    arm.status = EgressArmStatus::alreadyCommitted;
  } else {
    throw FormatException("invalid egress arm status");
  }
  const Json& operation = result["operation_id"];
  const Json& fingerprint = result["config_fingerprint"];
  // is_string comes first because get_ref throws its own type error on other values.
  if (!operation.is_string() || operation.get_ref<const std::string&>() != expectedOperationId ||
      !fingerprint.is_string() || fingerprint.get_ref<const std::string&>() != expectedFingerprint) {
    throw FormatException("egress arm identity mismatch");
  }
  const std::optional<std::int64_t> generation = egressGenerationOf(result["generation_id"]);
  if (!generation) throw FormatException("invalid egress generation_id");
  arm.generationId = *generation;
  return arm;
}

}  // namespace kq
