/*
 * Gives the code that reads, writes and migrates settings one spelling for each stored key. The
 * strings are part of the stored format: with a changed string, values saved earlier read as
 * absent and defaults apply, unless a migration carries them over. The kLegacy keys are such
 * migration sources; SettingsService folds them into their successors while loading.
 */
#pragma once
// Preference keys of the settings store. Every key of the settings subsystem begins with "settings_".

namespace kq::settings_keys {

inline constexpr const char* kLanguage = "settings_language";
inline constexpr const char* kTheme = "settings_theme";
// Holds all five colours as one JSON text, in place of the five separate keys below.
inline constexpr const char* kUserThemeColors = "settings_user_theme_colors_v1";
inline constexpr const char* kLegacyPrimaryColor = "settings_user_primary_color";
inline constexpr const char* kLegacyLightBackgroundColor = "settings_user_light_background_color";
inline constexpr const char* kLegacyLightNavigationColor = "settings_user_light_navigation_color";
inline constexpr const char* kLegacyDarkBackgroundColor = "settings_user_dark_background_color";
inline constexpr const char* kLegacyDarkNavigationColor = "settings_user_dark_navigation_color";
inline constexpr const char* kRouteMode = "settings_route_mode";
inline constexpr const char* kTunnelMode = "settings_tunnel_mode";
inline constexpr const char* kHardCutoverOnSwitch = "settings_hard_cutover_on_switch";
inline constexpr const char* kAutoConnect = "settings_auto_connect";
inline constexpr const char* kKillSwitch = "settings_kill_switch";
inline constexpr const char* kNotifications = "settings_notifications";
inline constexpr const char* kCrashReport = "settings_crash_report";
inline constexpr const char* kAllowIntranetDns = "settings_allow_intranet_dns";
inline constexpr const char* kUdpFailLoud = "settings_udp_fail_loud";
// Absent when no server is set; the service removes the key instead of storing an empty list.
inline constexpr const char* kCustomDnsServers = "settings_custom_dns_servers";
inline constexpr const char* kFavoriteNodes = "settings_favorite_nodes";
inline constexpr const char* kLastUsedNode = "settings_last_used_node";
// A JSON array kept as text, newest record first.
inline constexpr const char* kConnectionHistory = "settings_connection_history_v1";
inline constexpr const char* kLanProxyEnabled = "settings_lan_proxy_enabled";
inline constexpr const char* kEnableSocksProxy = "settings_enable_socks_proxy";
// Its value moves to kEnableSocksProxy at load, unless that key already exists.
inline constexpr const char* kLegacyLocalProxyEnabled = "settings_local_proxy_enabled";
// The two ports are checked against each other when read, so neither key can be judged alone.
inline constexpr const char* kLocalSocksPort = "settings_local_socks_port";
inline constexpr const char* kLocalHttpPort = "settings_local_http_port";
inline constexpr const char* kWindowsPhysicalBounds = "settings_windows_physical_bounds_v1";

}  // namespace kq::settings_keys
