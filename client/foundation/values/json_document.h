#pragma once
// JSON text of large documents (the bundle journal's envelopes are mostly long plain texts, close
// summaries long UTF-8 ones): the library's own bytes and results, without its per-character work
// on texts that need none.
#include <cstddef>
#include <functional>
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

// Where a reader takes its text from, piece by piece: copies up to `room` bytes to `into` and
// answers how many, 0 at the end. What it throws goes through.
using JsonTextSource = std::function<std::size_t(char* into, std::size_t room)>;

// decodeJsonDocument's result over the text `source` gives. Only a window holding the token being
// read is kept, not the whole text (a file of megabytes is not held twice while it is decoded).
nlohmann::ordered_json decodeJsonDocument(const JsonTextSource& source);

// A reader's hand in a top-level map's lists: their elements (thousands of rows) are handed over
// as they are read instead of being kept in the document.
struct JsonListStream {
  // Asked as the list of a top-level member begins: true streams its elements, and the member is
  // kept as an empty list. Asked again for a repeated key (its last value is the one that holds).
  std::function<bool(const std::string& key)> streams;
  // Each element of a streamed list, valid during the call only: the next one is read into it.
  std::function<void(const std::string& key, const nlohmann::ordered_json& element)> element;
};

// decodeJsonDocument's result, with the lists `lists` streams handed over. On a refusal the
// elements handed over so far belong to no document.
nlohmann::ordered_json decodeJsonDocument(std::string_view text, const JsonListStream& lists);

}  // namespace kq
