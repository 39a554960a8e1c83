#pragma once
// Compact JSON text of a large document, byte for byte what nlohmann's dump() gives (invalid UTF-8
// written as U+FFFD), several times faster for documents made mostly of plain ASCII strings such
// as the routing section's domain lists.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kq {

std::string writeCompactJson(const nlohmann::ordered_json& value);

}  // namespace kq
