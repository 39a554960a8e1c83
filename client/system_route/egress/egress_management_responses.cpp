/*
 * Builds the JSON texts sent to the core's egress management calls and turns its answers into
 * typed results. Each fromResponse reader first unwraps the envelope, then requires an exact set
 * of keys, then checks the values, so later steps may index keys without looking for them again.
 * The first check that fails decides the exception text, which makes the order of the checks part
 * of the behaviour. Nothing is kept between calls except constant regexes.
 */
#include "client/system_route/egress/egress_management_responses.h"

#include <initializer_list>
#include <regex>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/system_route/egress/egress_scopes.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kProtocolScope = "xray_outbound@1";
// The ceiling is 2^53 - 1 and is itself allowed: 9007199254740991 passes and 9007199254740992 is
// refused.
constexpr std::int64_t kMaxGeneration = 9007199254740991;
constexpr const char* kSchemaMismatch = "egress management fields do not match schema";

[[noreturn]] void failResponse(const std::string& message) { throw FormatException(message); }

// Equal size plus every key present leaves no room for an extra key, provided the listed keys are
// distinct. Readers rely on this before using operator[] on a const object, which has no defined
// result for a missing key.
bool hasExactly(const Json& object, std::initializer_list<std::string_view> keys) {
  if (object.size() != keys.size()) return false;
  for (std::string_view key : keys)
    if (!object.contains(key)) return false;
  return true;
}

// A missing key or a value of another type gives false instead of an exception; get_ref would
// throw on a non-string, so is_string has to come first.
bool isText(const Json& object, std::string_view key, std::string_view expected) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// regex_match must consume the whole string, so a valid fingerprint followed by a newline is
// refused.
bool matches(const Json& value, const std::regex& pattern) {
  return value.is_string() && std::regex_match(value.get_ref<const std::string&>(), pattern);
}

// The local static compiles the regex once, on first use, and C++ makes that initialisation
// thread-safe.
const std::regex& fingerprintPattern() {
  static const std::regex pattern("^hmac-sha256:[0-9a-f]{64}$");
  return pattern;
}

// The envelope is read before the keys are compared, so a coded error from the core surfaces as
// EgressManagementError and not as a schema mismatch.
Json resultWithKeys(const std::optional<Json>& response, std::initializer_list<std::string_view> keys) {
  Json result = parseEgressManagementEnvelope(response);
  if (!hasExactly(result, keys)) failResponse(kSchemaMismatch);
  return result;
}

}  // namespace

std::string_view wireName(EgressAckDisposition disposition) {
  return disposition == EgressAckDisposition::applied ? "applied" : "discarded";
}

std::optional<std::int64_t> egressGenerationOf(const Json& value) {
  std::int64_t generation = 0;
  // Unsigned is tested first because is_number_integer is true for unsigned values too. Comparing
  // as uint64 before the cast keeps a value above the int64 range from turning negative.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxGeneration)) return std::nullopt;
    generation = static_cast<std::int64_t>(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    generation = value.get<std::int64_t>();
  } else {
    // Floats such as 7.0, booleans and texts end here, even when they look like whole numbers.
    return std::nullopt;
  }
  if (generation < 1 || generation > kMaxGeneration) return std::nullopt;
  return generation;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the text; moving a line changes the bytes sent.
std::string egressConfigureRequest(const EgressIdentity& identity) {
  Json request = Json::object();
  request["schema_version"] = 1;
  request["contract"] = kEgressHostContract;
  request["scope_id"] = identity.scopeId;
  request["protocol_scope"] = kProtocolScope;
  request["preflight_profile"] = kEgressPreflightProfile;
  return request.dump();
}

std::string egressAckRequest(const EgressAckRequest& ack) {
  Json request = Json::object();
  request["schema_version"] = 1;
  request["scope_id"] = ack.scopeId;
  request["operation_id"] = ack.operationId;
  request["generation_id"] = ack.generationId;
  request["config_fingerprint"] = ack.configFingerprint;
  request["protocol_scope"] = kProtocolScope;
  request["disposition"] = wireName(ack.disposition);
  return request.dump();
}

std::string egressIdentityRequest(const Json& outboundSet) {
  // The checks run left to right: front() may be called only on a list that is known not to be
  // empty.
  if (!outboundSet.is_array() || outboundSet.empty() || !outboundSet.front().is_object()) {
    failResponse("egress outbound set is empty");
  }
  return outboundSet.front().dump();
}

Json parseEgressManagementEnvelope(const std::optional<Json>& response) {
  if (!response || !response->is_object()) failResponse("egress management response must be an object");
  const Json& envelope = *response;
  auto ok = envelope.find("ok");
  // Only a boolean false selects the error form. A missing "ok", or one of another type such as
  // "false" in quotes, goes on to the success checks and fails there.
  if (ok != envelope.end() && ok->is_boolean() && !ok->get<bool>()) {
    if (!hasExactly(envelope, {"ok", "error_code", "error"})) failResponse(kSchemaMismatch);
    const Json& code = envelope["error_code"];
    // The code must be a known one and the error text a string, but only the code travels on in
    // the exception; the text is dropped.
    if (code.is_string() && isTransactionalEgressErrorCode(code.get_ref<const std::string&>()) &&
        envelope["error"].is_string()) {
      throw EgressManagementError(code.get<std::string>());
    }
    failResponse("invalid egress management error");
  }
  if (!hasExactly(envelope, {"ok", "result"})) failResponse(kSchemaMismatch);
  // The key check above has proved that "ok" exists, so the iterator can be dereferenced here.
  // {"ok":1,"result":{}} has the right keys and is stopped by this type check.
  if (!ok->is_boolean() || !envelope["result"].is_object()) failResponse("invalid egress management success envelope");
  return envelope["result"];
}

EgressConfigureResult EgressConfigureResult::fromResponse(const std::optional<Json>& response) {
  const Json result = resultWithKeys(response, {"status", "contract", "protocol_scope", "switch_ready", "recovery_required"});
  // Both flags must be booleans, but either value passes and neither is kept: the returned struct
  // has no fields, so success just means that nothing was thrown.
  if (!isText(result, "status", "configured") || !isText(result, "contract", kEgressHostContract) ||
      !isText(result, "protocol_scope", kProtocolScope) || !result["switch_ready"].is_boolean() ||
      !result["recovery_required"].is_boolean()) {
    failResponse("invalid egress configure result");
  }
  return {};
}

EgressIdentityResult EgressIdentityResult::fromResponse(const std::optional<Json>& response) {
  const Json result = resultWithKeys(response, {"schema_version", "protocol_scope", "config_fingerprint"});
  const Json& version = result["schema_version"];
  // The integer test comes before the comparison so that 1.0 is refused and not converted to 1.
  if (!(version.is_number_integer() && version.get<std::int64_t>() == 1) ||
      !isText(result, "protocol_scope", kProtocolScope)) {
    failResponse("unsupported egress identity schema");
  }
  if (!matches(result["config_fingerprint"], fingerprintPattern())) failResponse("invalid egress config_fingerprint");
  return {result["config_fingerprint"].get<std::string>()};
}

EgressAckResult EgressAckResult::fromResponse(const std::optional<Json>& response, std::int64_t expectedGeneration,
                                              const std::string& expectedOperationId) {
  const Json result = resultWithKeys(response, {"status", "operation_id", "generation_id"});
  if (!isText(result, "status", "acknowledged") || !isText(result, "operation_id", expectedOperationId)) {
    failResponse("egress ack identity mismatch");
  }
  // Validity is judged before equality, which gives two different texts: with 7 expected, 0
  // reports an invalid generation_id and 8 reports an identity mismatch.
  const std::optional<std::int64_t> generation = egressGenerationOf(result["generation_id"]);
  if (!generation) failResponse("invalid egress generation_id");
  if (*generation != expectedGeneration) failResponse("egress ack identity mismatch");
  return {};
}

EgressRecoveryStatus EgressRecoveryStatus::fromResponse(const std::optional<Json>& response) {
  const Json result = parseEgressManagementEnvelope(response);
  auto status = result.find("status");
  // A missing or non-string status becomes an empty name, which matches no known form and ends as
  // an unknown status.
  const std::string name = status != result.end() && status->is_string() ? status->get<std::string>() : std::string();
  EgressRecoveryStatus recovery;
  if (name == "clean") {
    // Extra keys are a schema fault like in every other result; a wrong flag is this form's own.
    if (!hasExactly(result, {"status", "switch_ready"})) failResponse(kSchemaMismatch);
    if (!result["switch_ready"].is_boolean()) failResponse("invalid clean recovery result");
    return recovery;
  }
  // The status is settled before the keys are compared because it decides which key set applies;
  // {"status":"armed"} therefore reports an unknown status, not a schema mismatch.
  if (name != "prepared" && name != "committed") failResponse("unknown egress recovery status");
  if (!hasExactly(result, {"status", "scope_id", "operation_id", "generation_id", "config_fingerprint",
                           "protocol_scope", "required_action"})) {
    failResponse(kSchemaMismatch);
  }
  // Each phase allows one action: prepared goes with "discard" and committed with "replay". A
  // crossed pair is refused even though both words are known.
  const bool prepared = name == "prepared";
  if (!isText(result, "protocol_scope", kProtocolScope) ||
      !isText(result, "required_action", prepared ? "discard" : "replay")) {
    failResponse("invalid egress recovery action");
  }
  static const std::regex scopePattern("^sha256:[0-9a-f]{64}$");
  static const std::regex operationPattern("^[A-Za-z0-9_.:-]{1,128}$");
  if (!matches(result["scope_id"], scopePattern)) failResponse("invalid egress scope_id");
  if (!matches(result["operation_id"], operationPattern)) failResponse("invalid egress operation_id");
  const std::optional<std::int64_t> generation = egressGenerationOf(result["generation_id"]);
  if (!generation) failResponse("invalid egress generation_id");
  if (!matches(result["config_fingerprint"], fingerprintPattern())) failResponse("invalid egress config_fingerprint");
  // The fields are filled only after every check has passed, so a caller gets a complete record or
  // an exception.
  recovery.phase = prepared ? TransactionalEgressRecoveryPhase::prepared : TransactionalEgressRecoveryPhase::committed;
  recovery.scopeId = result["scope_id"].get<std::string>();
  recovery.operationId = result["operation_id"].get<std::string>();
  recovery.generationId = *generation;
  recovery.configFingerprint = result["config_fingerprint"].get<std::string>();
  return recovery;
}

}  // namespace kq
