/*
 * Reads members of a JSON record strictly, throwing LaneStateInvalid at the first broken rule. The
 * required readers go through member, which tells a missing key from a wrong form, and failures
 * leave through invalid, which does not return. The optional readers look the key up first,
 * because for them absence is an answer.
 */
#include "client/lanes/lane_state_json.h"

#include "client/lanes/lane_descriptors.h"

namespace kq {

using json = nlohmann::ordered_json;

namespace lane_state {

void invalid(const std::string& what) { throw LaneStateInvalid(what); }

const json& member(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) invalid(std::string("missing ") + name);
  return *it;
}

const json& object(const json& value, const char* name) {
  const json& found = member(value, name);
  if (!found.is_object()) invalid(std::string(name) + " is not an object");
  return found;
}

std::int64_t integer(const json& object, const char* name) {
  const json& found = member(object, name);
  if (!found.is_number_integer()) invalid(std::string(name) + " is not an integer");
  // The JSON library holds large positive integers as unsigned, so 9223372036854775808 passes the
  // integer test and would turn negative in the conversion below. INT64_MAX itself is accepted.
  if (found.is_number_unsigned() && found.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    invalid(std::string(name) + " is out of range");
  }
  return found.get<std::int64_t>();
}

std::string digest(const json& object, const char* name) {
  const json& found = member(object, name);
  if (!isLowerHexDigest(found)) invalid(std::string(name) + " is not a digest");
  return found.get<std::string>();
}

std::optional<std::int64_t> optionalInteger(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return integer(object, name);
}

std::optional<std::string> optionalText(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) invalid(std::string(name) + " is not a text");
  return it->get<std::string>();
}

void requireVersion1(const json& value) {
  if (!value.is_object()) invalid("not an object");
  const json& v = member(value, "v");
  // The form is tested before the value because the conversion would cut 1.5 down to 1.
  if (!v.is_number_integer() || v.get<std::int64_t>() != 1) invalid("v is not 1");
}

}  // namespace lane_state

}  // namespace kq
