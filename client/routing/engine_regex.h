#pragma once
// Whether a "regexp:" pattern is one the core's regex engine (RE2 syntax, as Go's regexp reads it)
// will compile. The core refuses to start on a pattern it cannot compile, so one such line from a
// rule subscription would block every connection; the parsers skip it instead. The check is
// structural: balanced groups and classes, and none of the constructs of other regex flavours
// that RE2 lacks (look-around, back-references, atomic groups, possessive or stacked repeats,
// "(?<name>", "\Z", counts over 1000).
#include <string_view>

namespace kq {

bool isEngineRegex(std::string_view pattern);

}  // namespace kq
