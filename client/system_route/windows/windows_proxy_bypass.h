#pragma once
// The bypass list of our proxy: what we add (local names, connectivity checks, private ranges,
// the control-plane hosts), how a user's list is merged with it and how ours is taken out again.
#include <string>
#include <string_view>
#include <vector>

namespace kq {

// "<local>", "localhost", "127.*", the connectivity-check hosts of the build, the private and
// special ranges, then the host of each API base URL not yet listed (case-insensitive).
std::vector<std::string> defaultProxyBypass(const std::vector<std::string>& apiBaseUrls);
// Trimmed; "<...>" kept; "host:port" becomes "host"; anything with two or more ":" (IPv6) is
// dropped as the empty text.
std::string normaliseBypassEntry(std::string_view entry);
// The user's entries (normalised, first occurrence without letter case) followed by the default
// entries not yet present; joined with ";".
std::string mergeProxyBypass(std::string_view existing, const std::vector<std::string>& apiBaseUrls);
// The text without the default entries and without repeats; the user's own entries keep their order.
std::string stripOwnedBypass(std::string_view bypass, const std::vector<std::string>& apiBaseUrls);

// Splits at ";" keeping empty parts.
std::vector<std::string_view> splitSemicolons(std::string_view text);

}  // namespace kq
