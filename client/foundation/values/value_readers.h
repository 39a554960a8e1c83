#pragma once
// Readers that take one option value of a node or a panel answer the way every importer and every
// builder reads it. The share-link parsers, the clash-entry reader and the outbound builders all go
// through these, so a node's options mean the same whichever path produced them.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kq {

// Blank code points: tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000 and U+FEFF. Rule texts and node options trim exactly these.
bool isBlankCodePoint(char32_t c);
// Removes blank code points at both ends (UTF-8 aware; invalid bytes are never blank).
std::string_view trimBlank(std::string_view text);

// null stays none; a text is returned unchanged; integers in decimal, booleans as true/false,
// other numbers in their shortest round-trip form ("3.0" for an integral double), lists and maps as
// compact JSON.
std::optional<std::string> toStringOrNull(const nlohmann::ordered_json& value);
// toStringOrNull, trimmed; none when that is none or empty.
std::optional<std::string> nonEmptyTrimmedString(const nlohmann::ordered_json& value);
// An integer unchanged; another finite number truncated toward zero (none outside the signed
// 64-bit range, none when not finite); a text as an integer literal (optional sign, decimal digits
// or 0x-prefixed hexadecimal, blanks around ignored); anything else none.
std::optional<std::int64_t> toIntOrNull(const nlohmann::ordered_json& value);
// The object itself (not a copy) when the value is an object, else nullptr. Object keys of the
// document model are always texts, so no key conversion is ever needed.
const nlohmann::ordered_json* asStringKeyedMap(const nlohmann::ordered_json& value);
// Lower-cased, not trimmed: "1", "true", "yes", "on" give true; "0", "false", "no", "off" false;
// anything else (and none) gives none.
std::optional<bool> parseLooseBool(const std::optional<std::string>& text);
// parseLooseBool of toStringOrNull of the value.
std::optional<bool> parseLooseBool(const nlohmann::ordered_json& value);
// Decodes JSON text; throws FormatException on text that is not JSON or nests deeper than
// kMaxJsonDepth levels.
nlohmann::ordered_json decodeJson(std::string_view text);
// How deep outside documents may nest, so that whoever walks one recursively keeps its stack.
inline constexpr int kMaxJsonDepth = 512;
// True when lists and maps inside `value` nest more than `levels` deep (a scalar has depth 0).
bool nestsDeeperThan(const nlohmann::ordered_json& value, int levels);

// The value under `key` when `map` is an object that has it; a shared null otherwise.
const nlohmann::ordered_json& valueAt(const nlohmann::ordered_json& map, std::string_view key);
// The first value among `keys` of `map` that is present and not null; a shared null otherwise.
const nlohmann::ordered_json& firstNonNull(const nlohmann::ordered_json& map, std::initializer_list<std::string_view> keys);
// The first present, non-null value among `keys` of `map` as a text; none when there is none.
// Throws FormatException ("<document>: <first key> is not a text") for a value of another type.
std::optional<std::string> optionalTextAt(const nlohmann::ordered_json& map,
                                          std::initializer_list<std::string_view> keys, std::string_view document);
// The first value among `keys` of `map` that is an object, else nullptr.
const nlohmann::ordered_json* firstMap(const nlohmann::ordered_json& map, std::initializer_list<std::string_view> keys);
// True when `map` holds the boolean true under `key` (the text "true" does not count).
bool isFlagSet(const nlohmann::ordered_json& map, std::string_view key);

// A list: the text form of each entry, trimmed, empty entries dropped. Any other value: its text
// form split at commas, each part trimmed, empty parts dropped. None (and an empty result) gives none.
std::optional<std::vector<std::string>> parseAlpnList(const nlohmann::ordered_json& value);
// A text split at commas, parts trimmed, empty parts dropped (possibly an empty list).
std::vector<std::string> splitTrimmedCommaList(std::string_view text);

}  // namespace kq
