#pragma once
// Whether a proxy setting is ours: it names a loopback host with one of the session's listener
// ports (HTTP or SOCKS). A release or restore changes only settings that pass these tests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/foundation/enums/system_route_enums.h"
#include "client/system_route/windows/win_inet_proxy_record.h"

namespace kq {

using ConnectionBlob = std::vector<std::uint8_t>;

// (host lower-cased, port) of each entry of a WinInet server list ("host:port", optionally
// "scheme=host:port", separated by ";"); entries without an explicit port or that do not parse
// are skipped.
std::vector<std::pair<std::string, int>> parseProxyServerEntries(std::string_view server);
bool isLoopbackProxyHost(std::string_view host);
bool proxyServerTargetsOwnedPort(std::string_view server, int httpPort, int socksPort);
// The proxy bit must be set: a server left behind while the proxy is off is not an active setting.
bool recordTargetsOwnedPort(const WinInetProxyRecord& record, int httpPort, int socksPort);

// The "DefaultConnectionSettings"/"SavedLegacySettings" blobs: change counter at bytes 4-7,
// flags at 8-11, server length at 12-15, the server text from byte 16 (little-endian).
std::optional<std::uint32_t> connectionBlobFlags(const ConnectionBlob& blob);
std::optional<std::string> connectionBlobProxyServer(const ConnectionBlob& blob);
bool connectionBlobTargetsOwnedPort(const ConnectionBlob& blob, int httpPort, int socksPort);
// The blob with direct on and the proxy off (automatic bits kept) and the counter moved on; none
// when the proxy bit is not set.
std::optional<ConnectionBlob> connectionBlobWithProxyDisabled(const ConnectionBlob& blob);

// What a release without a snapshot may do with the LAN's legacy ProxyEnable/ProxyServer.
WindowsLegacyProxyRelease classifyLegacyProxyRelease(int httpPort, std::optional<std::int64_t> proxyEnable,
                                                     std::string_view proxyServer, int socksPort);

// Host of an absolute URL ("scheme://[userinfo@]host[:port]..."), none when it does not parse.
// IPv6 literals are given without their brackets.
struct UrlAuthority {
  std::string host;
  std::optional<int> port;
};
std::optional<UrlAuthority> parseUrlAuthority(std::string_view url);

}  // namespace kq
