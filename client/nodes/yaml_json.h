#pragma once
// YAML text to JSON values for the clash-style readers: exactly one document; maps (keys as their
// text form), lists, texts, integers, floats, booleans and null under the YAML 1.2 core schema.
// Aliases are expanded, so the reader bounds what a hostile document can make: nesting depth and
// the number of values built (aliases included) are both limited.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kq {

struct YamlLimits {
  std::size_t maxDepth = 64;
  // Values built per input byte, plus a fixed allowance for small documents with aliases.
  std::size_t valuesPerByte = 1;
  std::size_t extraValues = 100'000;
};

// The document's root (null for an empty stream). Throws FormatException for malformed YAML, more
// than one document ("Only expected one document."), or a document beyond the limits.
nlohmann::ordered_json loadYamlDocument(std::string_view text, const YamlLimits& limits = {});

}  // namespace kq
