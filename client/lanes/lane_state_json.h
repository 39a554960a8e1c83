#pragma once
// What the two lane artefact state records share: their strict member readers and the failure a
// violated rule raises. Nothing is repaired: a record that breaks a rule is no record. Both are
// written and compared as canonical JSON (client/secure_storage/identity_text.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/message_exception.h"
#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

KQ_STATE_ERROR(LaneStateInvalid);

// The first 16 characters of a digest.
inline std::string sha16(std::string_view digest) { return std::string(digest.substr(0, 16)); }

namespace lane_state {

// Each raises LaneStateInvalid naming the member when it is missing or of another form.
const nlohmann::ordered_json& member(const nlohmann::ordered_json& object, const char* name);
const nlohmann::ordered_json& object(const nlohmann::ordered_json& object, const char* name);
std::int64_t integer(const nlohmann::ordered_json& object, const char* name);
std::string digest(const nlohmann::ordered_json& object, const char* name);
// Absent and null read as none; anything but an integer is invalid.
std::optional<std::int64_t> optionalInteger(const nlohmann::ordered_json& object, const char* name);
std::optional<std::string> optionalText(const nlohmann::ordered_json& object, const char* name);
void requireVersion1(const nlohmann::ordered_json& value);
[[noreturn]] void invalid(const std::string& what);

}  // namespace lane_state

}  // namespace kq
