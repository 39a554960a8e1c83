#pragma once
// The Internet Settings registry values as the proxy code handles them: one value as a
// RegistryValueState map {"exists", "type", "data"}, the raw bytes the registry gives, and the
// sets of the five legacy proxy values (a "value set", keyed by value name).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/system_route/windows/win_inet_proxy_record.h"

namespace kq {

inline constexpr std::uint32_t kHkeyCurrentUser = 0x80000001u;
inline constexpr std::string_view kInternetSettingsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr std::string_view kInternetSettingsConnectionsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
inline constexpr std::string_view kRegExeInternetSettingsKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;

inline constexpr std::string_view kProxyEnable = "ProxyEnable";
inline constexpr std::string_view kProxyServer = "ProxyServer";
inline constexpr std::string_view kProxyOverride = "ProxyOverride";
inline constexpr std::string_view kAutoConfigUrl = "AutoConfigURL";
inline constexpr std::string_view kAutoDetect = "AutoDetect";
// The five legacy values in the order a capture stores them.
inline constexpr std::array<std::string_view, 5> kLegacyProxyValueNames{kProxyEnable, kProxyServer, kProxyOverride,
                                                                        kAutoConfigUrl, kAutoDetect};
inline constexpr std::array<std::string_view, 2> kConnectionBlobNames{"DefaultConnectionSettings",
                                                                      "SavedLegacySettings"};

using RegistryValueState = nlohmann::ordered_json;
using RegistryValueSet = nlohmann::ordered_json;

RegistryValueState absentRegistryValue();
RegistryValueState registryValue(std::string_view type, std::string_view data);

// What the registry binding reads: the value's type and bytes.
struct RawRegistryValue {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;

  // Types 1 and 2 only: little-endian UTF-16 with trailing NUL units dropped.
  std::optional<std::string> asText() const;
  // Type 4 with exactly four bytes only.
  std::optional<std::uint32_t> asDword() const;
};

// UTF-16LE bytes to UTF-8 (unpaired surrogates become U+FFFD), and back with one NUL unit at the end.
std::string utf16LeToUtf8(const std::uint8_t* bytes, std::size_t units);
std::vector<std::uint8_t> utf8ToUtf16LeWithNul(std::string_view text);

// Trimmed; "0x"/"0X" hexadecimal, else decimal; none when empty or unparsable.
std::optional<std::int64_t> parseDwordText(std::optional<std::string_view> text);
// The text form of a stored "data" member (texts as they are, numbers in decimal, absent: none).
std::optional<std::int64_t> parseDwordData(const nlohmann::ordered_json& data);
// The /d argument of "reg add": a REG_DWORD "0x.." in decimal ("0" when unparsable), else unchanged.
std::string regExeDwordData(std::string_view type, std::string_view data);

// Value-set operations.
RegistryValueState registryValueEntry(const RegistryValueSet& values, std::string_view name);
std::string registryValueText(const RegistryValueSet& values, std::string_view name);
bool registryValueEquals(const RegistryValueState& a, const RegistryValueState& b);
RegistryValueSet registryImageOfRecord(const WinInetProxyRecord& record);
WinInetProxyRecord recordFromRegistryValues(const RegistryValueSet& values);
std::string snapshotProxyServer(const RegistryValueSet& values);
bool snapshotTargetsOwnedPort(const RegistryValueSet& values, int httpPort, int socksPort);
// Our own proxy is never given back as the user's: when the stored ProxyServer is ours, the copy
// has the proxy off, no ProxyServer and our bypass entries taken out of ProxyOverride.
RegistryValueSet sanitiseWindowsSnapshot(const RegistryValueSet& values, int httpPort,
                                         const std::vector<std::string>& apiBaseUrls, int socksPort);

// The connection records of a snapshot: its "connections" list (one bad element fails the read
// with the record reader's FormatException), or else one LAN record from its registry values.
std::vector<WinInetProxyRecord> snapshotConnectionRecords(const nlohmann::ordered_json& snapshot);
// The snapshot form of a live record: released when it is ours, else unchanged.
WinInetProxyRecord snapshotFormOfRecord(const WinInetProxyRecord& live, int httpPort, int socksPort);
// The applied form: our server, the merged bypass of `bypassSource`, no automatic configuration.
WinInetProxyRecord appliedFormOfRecord(const WinInetProxyRecord& live, int httpPort, std::string_view bypassSource,
                                       const std::vector<std::string>& apiBaseUrls);

}  // namespace kq
