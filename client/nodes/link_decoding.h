#pragma once
// The decoding steps every share-link parser, the body dispatcher and the clash reader share.
// Strict where a wrong reading would build a wrong node (base64, UTF-8, escapes), tolerant where
// one bad piece must not lose the others (the query map).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kq {

// Standard or URL-safe base64 (the two may mix), padding required, strict UTF-8 result.
std::optional<std::string> decodeBase64Strict(std::string_view text);
// "-" to "+", "_" to "/", "=" appended to a multiple of 4, then decodeBase64Strict. Not trimmed.
// Throws FormatException.
std::string decodeBase64Url(std::string_view text);
// decodeBase64Url of the trimmed text, none instead of an error.
std::optional<std::string> optionalBase64Text(std::string_view text);

// Percent-decoding; "+" stays "+". None for a malformed escape or bytes that are not UTF-8.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace = false);
// percentDecode, or the input unchanged when it does not decode.
std::string tryDecodeUri(std::string_view text);
// The node name of a link fragment: the parser's default for an empty fragment.
std::string fragmentName(std::string_view fragment, std::string_view defaultName);

// The query of a link as an object of texts: pieces split at "&" and their first "=", form
// decoded; a piece that does not decode is left out; a later key replaces an earlier one.
nlohmann::ordered_json tolerantQueryMap(std::string_view query);
// Decoded JSON of any kind; none for absent, blank or invalid text.
std::optional<nlohmann::ordered_json> optionalJsonValue(const std::optional<std::string>& text);
// A list: trimmed text forms joined with ","; another value: its trimmed text; none when empty.
std::optional<std::string> joinedText(const nlohmann::ordered_json& value);
// The caps of a "kqCaps" query value (a JSON array of texts), normalised as node caps.
nlohmann::ordered_json capsFromQueryValue(const std::optional<std::string>& text);

// The value of the first of `keys` present in a text map (a query map), or none.
std::optional<std::string> firstPresent(const nlohmann::ordered_json& map, std::initializer_list<std::string_view> keys);
// firstPresent, none also for an empty value.
std::optional<std::string> firstNotEmpty(const nlohmann::ordered_json& map, std::initializer_list<std::string_view> keys);

}  // namespace kq
