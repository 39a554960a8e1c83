#pragma once
// Build settings of the network transport. Release values are deployment data; tests inject their
// own through the constructors.
#include <string_view>

namespace kq::net_settings {

// "AIRPORT_" + 12 upper-case hexadecimal digits.
inline constexpr std::string_view kDefaultAirportId = "AIRPORT_00000000000A";
// Its host (and sub-domains) are the pinned hosts.
inline constexpr std::string_view kDefaultApiEndpoint = "https://api.tessoran.example";
inline constexpr std::string_view kUserAgent = "bramo/1.2.52 (linux)";

}  // namespace kq::net_settings
