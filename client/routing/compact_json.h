#pragma once
// Compact JSON text of a large document, byte for byte what nlohmann's dump() gives (invalid UTF-8
// written as U+FFFD), several times faster for documents made mostly of plain ASCII strings such
// as the routing section's domain lists.
#include <cstddef>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kq {

std::string writeCompactJson(const nlohmann::ordered_json& value);

// An empty object with room for `fields` keys. An ordered object keeps its fields in a vector of
// pairs with a const key, which the vector copies rather than moves when it grows: a big list
// already inside would be copied whole on each growth. Reserve first, then insert.
nlohmann::ordered_json objectWithRoom(std::size_t fields);

}  // namespace kq
