#pragma once
// One Internet connection's WinInet proxy settings (the LAN or a RAS phonebook entry) and the
// records the apply and the restore derive from a live one.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kq {

inline constexpr std::uint32_t kProxyTypeDirect = 1;
inline constexpr std::uint32_t kProxyTypeProxy = 2;
inline constexpr std::uint32_t kProxyTypeAutoProxyUrl = 4;
inline constexpr std::uint32_t kProxyTypeAutoDetect = 8;
inline constexpr std::uint32_t kProxyTypeAutoMask = kProxyTypeAutoProxyUrl | kProxyTypeAutoDetect;

struct WinInetProxyRecord {
  std::optional<std::string> connection;  // none for the LAN, else the RAS entry name as enumerated
  std::uint32_t flags = kProxyTypeDirect;
  std::string server;
  std::string bypass;
  std::string autoUrl;

  bool isLan() const { return !connection.has_value(); }

  // {"connection": text or null, "flags", "server", "bypass", "autoUrl"} in that order.
  nlohmann::ordered_json toJson() const;
  // Stored records are outside input: throws FormatException "Incomplete WinInet proxy snapshot"
  // (a member missing or of the wrong kind) or "Invalid WinInet proxy snapshot" (out of range,
  // U+0000 inside a text, an empty connection name).
  static WinInetProxyRecord fromJson(const nlohmann::ordered_json& json);

  // The server list is compared without letter case; everything else exactly.
  friend bool operator==(const WinInetProxyRecord& a, const WinInetProxyRecord& b);
};

// The record with our proxy taken out: proxy bit cleared, direct set, no server.
WinInetProxyRecord releasedRecord(const WinInetProxyRecord& record);
// What the apply writes: direct and proxy, "127.0.0.1:<port>", the given bypass, no automatic
// configuration.
WinInetProxyRecord appliedRecord(const WinInetProxyRecord& record, int httpPort, const std::string& bypass);

}  // namespace kq
