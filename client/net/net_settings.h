#pragma once
// Build settings of the network transport. Release values are deployment data; tests inject their
// own through the constructors.
#include <string_view>
#include <utility>

namespace kq::net_settings {

// "AIRPORT_" + 12 upper-case hexadecimal digits.
inline constexpr std::string_view kDefaultAirportId = "AIRPORT_00000000000A";
// Its host (and sub-domains) are the pinned hosts.
inline constexpr std::string_view kDefaultApiEndpoint = "https://api.tessoran.example";
// The legacy transport's API endpoint and the further built-in API base URLs (comma-separated);
// together they are the default base URLs that the airport's bootstrap may be served from.
inline constexpr std::string_view kLegacyApiEndpoint = "https://legacy-api.tessoran.example";
inline constexpr std::string_view kDefaultApiBaseUrls =
    "https://api1.tessoran.example,https://api2.tessoran.example,https://api3.tessoran.example,"
    "https://api4.tessoran.example,https://api5.tessoran.example,https://api6.tessoran.example,"
    "https://api7.tessoran.example,https://api8.tessoran.example,https://api9.tessoran.example,"
    "https://api10.tessoran.example,https://api11.tessoran.example";
inline constexpr std::string_view kUserAgent = "bramo/1.2.52 (linux)";
// Derived device ids known to be shared by many machines (deployment data), with their labels.
inline constexpr std::pair<std::string_view, std::string_view> kCollidedDeviceIds[] = {
    {"460831712a1368e61032fec5ef9f2d84", "A"},
    {"73aa835e0285914532e637b4ced40905", "B"},
    {"4a19684e5765a1a2b4af719f2778eefd", "C1"},
    {"38d4228a11465d6803739439c0c288e7", "C2"},
    {"d1066fa6bfaeacea5ed67a8dd8caf9fb", "C3"},
    {"cda8d9b790ddda2c7e79ad6b969d935a", "S2"},
};
// The platform this build runs on, as documents and the panel name it.
#ifdef _WIN32
inline constexpr std::string_view kPlatformName = "windows";
#else
inline constexpr std::string_view kPlatformName = "linux";
#endif

}  // namespace kq::net_settings
