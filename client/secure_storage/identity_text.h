#pragma once
// Text rules that the identity journals, the key operations and the client mutation journal share
// with the panel: identity texts, canonical UUIDs and canonical JSON with its fingerprint. The
// panel computes the same canonical JSON, so its key order and number forms are part of the wire.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kq {

// Not empty, no blank at either end, at most maxBytes of UTF-8, no control characters (U+0000 to
// U+001F, U+007F to U+009F). Invalid UTF-8 is never an identity text.
bool isIdentityText(std::string_view text, std::size_t maxBytes);
// ArgumentError named `field` when the text is not an identity text.
void requireIdentityText(std::string_view text, std::size_t maxBytes, const char* field);

// 36 characters, "-" at 8, 13, 18 and 23, lower-case hex elsewhere.
bool isCanonicalUuid(std::string_view text);
// A random version-4 UUID in the canonical lower-case form.
std::string newUuidV4();

// Maps with their members in ascending order of the keys' UTF-16 code units, lists in order, other
// values in their ordinary JSON text; no white space.
std::string canonicalJson(const nlohmann::ordered_json& value);
// Lower-case hex SHA-256 of the canonical JSON.
std::string canonicalJsonFingerprint(const nlohmann::ordered_json& value);
// The keys of a map in canonical order.
std::vector<std::string> canonicalKeyOrder(const nlohmann::ordered_json& map);

// A 4-byte big-endian length followed by the bytes: one field of a signed transcript.
void appendLengthPrefixed(std::string& out, std::string_view text);

}  // namespace kq
