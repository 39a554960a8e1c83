#pragma once
// JSON text of large documents (the bundle journal's envelopes are mostly long plain texts, close
// summaries long UTF-8 ones): the library's own bytes and results, without its per-character work
// on texts that need none.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kq {

// Byte for byte what dump(-1, ' ', false, error_handler_t::replace) gives.
std::string encodeJsonCompact(const nlohmann::ordered_json& value);
// The length of that text, without writing it (what fits in a body of a given size).
std::size_t encodedJsonSize(const nlohmann::ordered_json& value);
// The same bytes appended to `out`, for writers that frame many values in one text.
void appendJsonCompact(std::string& out, const nlohmann::ordered_json& value);
// decodeJson's result; FormatException for every text decodeJson refuses.
nlohmann::ordered_json decodeJsonDocument(std::string_view text);

}  // namespace kq
