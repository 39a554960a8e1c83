#pragma once
// Build settings of the panel API. Release values are deployment data; tests inject their own
// through the constructors.
#include <string_view>

namespace kq::panel_settings {

// Wire name of the client bootstrap transport mode this program is built for.
inline constexpr std::string_view kClientBootstrapTransportMode = "v3-required";

}  // namespace kq::panel_settings
