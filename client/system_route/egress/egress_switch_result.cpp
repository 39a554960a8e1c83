/*
 * Turns the core's JSON answer to an egress switch into a NativeEgressSwitchResult, or throws
 * FormatException at the first broken rule. parseEgressSwitchResponse works inwards from the
 * envelope to the result's fields, then returns to the envelope, because what that must hold
 * depends on the status. Both status name lookups read one table, so the two directions agree.
 */
#include "client/system_route/egress/egress_switch_result.h"

#include <array>
#include <utility>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/system_route/egress/egress_management_responses.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// A new status needs a row here and a larger array size; without the row wireName gives "failed"
// and the parser rejects its text.
constexpr std::array<std::pair<EgressSwitchStatus, std::string_view>, 5> kStatusWire{{
    {EgressSwitchStatus::committed, "committed"},
    {EgressSwitchStatus::failed, "failed"},
    {EgressSwitchStatus::superseded, "superseded"},
    {EgressSwitchStatus::committedButNotPersisted, "committed_but_not_persisted"},
    {EgressSwitchStatus::dataPlaneUnavailable, "data_plane_unavailable"},
}};

[[noreturn]] void failSwitch(const char* message) { throw FormatException(message); }

bool isNonBlankText(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !trimView(it->get_ref<const std::string&>()).empty();
}

}  // namespace

std::string_view wireName(EgressSwitchStatus status) {
  for (const auto& [value, wire] : kStatusWire)
    if (value == status) return wire;
  return "failed";
}

std::optional<EgressSwitchStatus> egressSwitchStatusFromWire(std::string_view text) {
  for (const auto& [value, wire] : kStatusWire)
    if (wire == text) return value;
  return std::nullopt;
}

NativeEgressSwitchResult parseEgressSwitchResponse(const std::optional<Json>& response,
                                                   const std::string& expectedOperationId) {
  if (!response || !response->is_object()) failSwitch("transactional egress result must be an object");
  const Json& envelope = *response;
  auto resultIt = envelope.find("result");
  if (resultIt == envelope.end() || !resultIt->is_object()) failSwitch("transactional egress response is missing result object");
  const Json& result = *resultIt;
  // Size three plus three distinct names means exactly these fields, so an extra one is refused.
  // The const operator[] reads below rely on this, as they require the key to exist.
  if (result.size() != 3 || !result.contains("status") || !result.contains("operation_id") ||
      !result.contains("generation_id")) {
    failSwitch("transactional egress result fields do not match schema");
  }
  const Json& operation = result["operation_id"];
  // An empty id is refused even if expectedOperationId is empty too.
  if (!operation.is_string() || operation.get_ref<const std::string&>().empty() ||
      operation.get_ref<const std::string&>() != expectedOperationId) {
    failSwitch("transactional egress result operation_id mismatch");
  }
  const std::optional<std::int64_t> generation = egressGenerationOf(result["generation_id"]);
  if (!generation) failSwitch("transactional egress result generation_id must be a positive JSON-safe int");
  const Json& statusValue = result["status"];
  const std::optional<EgressSwitchStatus> status =
      statusValue.is_string() ? egressSwitchStatusFromWire(statusValue.get_ref<const std::string&>()) : std::nullopt;
  if (!status) failSwitch("transactional egress result has unknown status");
  const bool needsError = *status == EgressSwitchStatus::failed || *status == EgressSwitchStatus::committedButNotPersisted ||
                          *status == EgressSwitchStatus::dataPlaneUnavailable;
  // committedButNotPersisted is in both groups: it needs an error text and yet may not carry ok
  // false. failed and dataPlaneUnavailable need the text but accept any ok.
  const bool refusesOkFalse = *status == EgressSwitchStatus::committed || *status == EgressSwitchStatus::superseded ||
                              *status == EgressSwitchStatus::committedButNotPersisted;
  auto ok = envelope.find("ok");
  // A missing or non-boolean ok does not count as false. So committed passes without ok, but
  // {"ok": false} beside it throws.
  const bool okFalse = ok != envelope.end() && ok->is_boolean() && !ok->get<bool>();
  if ((needsError && !isNonBlankText(envelope, "error")) || (refusesOkFalse && okFalse)) {
    failSwitch("transactional egress response envelope does not match status schema");
  }
  return {*status, operation.get<std::string>(), *generation};
}

}  // namespace kq
