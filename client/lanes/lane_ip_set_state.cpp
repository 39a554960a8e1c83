/*
 * Converts a LaneIpSetState to and from its version 1 JSON form and checks the rules while
 * reading. The desired and the applied set both pass through readDescriptor and writeDescriptor,
 * so they obey the same count and size rules and use the same keys. Equality compares the text
 * built by toJson and canonicalJson, so anything toJson leaves out, such as a descriptor's path,
 * does not make two states differ.
 */
#include "client/lanes/lane_ip_set_state.h"

#include <utility>

#include "client/lanes/lane_state_json.h"
#include "client/secure_storage/identity_text.h"

namespace kq {

using json = nlohmann::ordered_json;
namespace ls = lane_state;

namespace {

// Limits v4 and v6 ranges together, not each family alone.
constexpr std::int64_t kMaxRanges = 5120;

std::optional<LaneIpSetDescriptor> readDescriptor(const json& object) {
  const json& kind = ls::member(object, "kind");
  if (kind == "none") return std::nullopt;
  if (kind != "ip_set") ls::invalid("unknown kind");
  LaneIpSetDescriptor d;
  d.rawSha256 = ls::digest(object, "raw_sha256");
  d.gzSha256 = ls::digest(object, "gz_sha256");
  d.rawBytes = ls::integer(object, "raw_bytes");
  d.v4Count = ls::integer(object, "v4");
  d.v6Count = ls::integer(object, "v6");
  // Each count is bounded by itself before the two are added, so huge numbers in the JSON cannot
  // overflow the sum here or the products below.
  if (d.v4Count < 0 || d.v6Count < 0 || d.v4Count > kMaxRanges || d.v6Count > kMaxRanges ||
      d.v4Count + d.v6Count > kMaxRanges) {
    ls::invalid("range counts");
  }
  // The size follows from the counts: 3 v4 and 2 v6 ranges need 8 * 3 + 32 * 2 + 16 = 104 bytes.
  if (d.rawBytes != 8 * d.v4Count + 32 * d.v6Count + 16) ls::invalid("raw_bytes does not match the counts");
  return d;
}

json writeDescriptor(const std::optional<LaneIpSetDescriptor>& d) {
  if (!d) return json{{"kind", "none"}};
  return json{{"kind", "ip_set"},      {"raw_sha256", d->rawSha256}, {"gz_sha256", d->gzSha256},
              {"raw_bytes", d->rawBytes}, {"v4", d->v4Count},          {"v6", d->v6Count}};
}

}  // namespace

// Works on its by-value parameter, so the caller's descriptor keeps its path.
LaneIpSetDescriptor laneIpSetStateDescriptor(LaneIpSetDescriptor descriptor) {
  descriptor.path.clear();
  return descriptor;
}

LaneIpSetState LaneIpSetState::fromJson(const json& value) {
  ls::requireVersion1(value);
  LaneIpSetState state;
  const json& desired = ls::object(value, "desired");
  state.desired = readDescriptor(desired);
  state.withdrawnAt = ls::optionalInteger(desired, "withdrawn_at");
  if (state.withdrawnAt && state.desired) ls::invalid("withdrawn_at beside an IP set");
  const json& applied = ls::member(value, "applied");
  if (!applied.is_null()) {
    if (!applied.is_object()) ls::invalid("applied is not an object");
    // An applied object of kind "none" still yields a value with its ready_at; only a JSON null
    // leaves state.applied empty.
    state.applied = LaneIpSetApplied{readDescriptor(applied), ls::integer(applied, "ready_at")};
  }
  state.version = ls::optionalText(value, "version");
  state.confirmedAt = ls::integer(value, "confirmed_at");
  return state;
}

json LaneIpSetState::toJson() const {
  json desiredJson = writeDescriptor(desired);
  // fromJson rejects withdrawn_at beside an IP set, so it is written only when nothing is desired.
  if (!desired && withdrawnAt) desiredJson["withdrawn_at"] = *withdrawnAt;
  json appliedJson = nullptr;
  if (applied) {
    appliedJson = writeDescriptor(applied->descriptor);
    appliedJson["ready_at"] = applied->readyAt;
  }
  return json{{"v", 1},
              {"desired", std::move(desiredJson)},
              {"applied", std::move(appliedJson)},
              {"version", version ? json(*version) : json(nullptr)},
              {"confirmed_at", confirmedAt}};
}

std::string LaneIpSetState::toJsonText() const { return canonicalJson(toJson()); }

// Fields are replaced independently: patching desired leaves withdrawnAt as it was.
LaneIpSetState LaneIpSetState::copyWith(const LaneIpSetStatePatch& patch) const {
  LaneIpSetState copy = *this;
  if (patch.desired) copy.desired = *patch.desired;
  if (patch.withdrawnAt) copy.withdrawnAt = *patch.withdrawnAt;
  if (patch.applied) copy.applied = *patch.applied;
  if (patch.version) copy.version = *patch.version;
  if (patch.confirmedAt) copy.confirmedAt = *patch.confirmedAt;
  return copy;
}

}  // namespace kq
