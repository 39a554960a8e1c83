/*
 * Decides whether proxy settings point at our own local listeners, and how to switch them off if
 * they do. Server texts are split into entries, each parsed as a URL authority, and matched by
 * loopback host and port; WinInet records, Connections blobs and legacy registry values all end in
 * that one test. Blobs are read by byte offset, so their length is checked before any field is
 * touched. Input that cannot be parsed counts as not ours.
 */
#include "client/system_route/windows/windows_proxy_ownership.h"

#include <cctype>

#include "client/foundation/text/strings.h"

namespace kq {

namespace {

// Does no bounds check: the caller must know that four bytes exist at this offset. The casts come
// before the shifts so that a high top byte is not shifted into a sign bit.
std::uint32_t readLe32(const ConnectionBlob& blob, std::size_t at) {
  return static_cast<std::uint32_t>(blob[at]) | static_cast<std::uint32_t>(blob[at + 1]) << 8 |
         static_cast<std::uint32_t>(blob[at + 2]) << 16 | static_cast<std::uint32_t>(blob[at + 3]) << 24;
}

void writeLe32(ConnectionBlob& blob, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) blob[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

bool isSchemeText(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

bool isRegNameChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<UrlAuthority> parseUrlAuthority(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || !isSchemeText(url.substr(0, sep))) return std::nullopt;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

  UrlAuthority result;
  std::string_view rest;
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view literal = authority.substr(1, close - 1);
    for (char c : literal)
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    if (literal.find(':') == std::string_view::npos) return std::nullopt;
    // The brackets are dropped, so "[::1]:21081" gives host "::1" and port 21081, the form that
    // the loopback test compares.
    result.host = toLowerAscii(literal);
    rest = authority.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return std::nullopt;
  } else {
    const auto colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    for (char c : host)
      if (!isRegNameChar(c)) return std::nullopt;
    result.host = toLowerAscii(host);
    if (colon != std::string_view::npos) rest = authority.substr(colon);
  }
  if (!rest.empty()) {
    const std::string_view digits = rest.substr(1);
    // Five digits at most keep the sum within an int; 99999 still fits and is refused by the range
    // check below. A bare "host:" is accepted and has no port.
    if (digits.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : digits) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      port = port * 10 + (c - '0');
    }
    if (!digits.empty()) {
      if (port > 65535) return std::nullopt;
      result.port = port;
    }
  }
  return result;
}

std::vector<std::pair<std::string, int>> parseProxyServerEntries(std::string_view server) {
  std::vector<std::pair<std::string, int>> entries;
  std::size_t start = 0;
  while (start <= server.size()) {
    // A missing separator is clamped to the end of the text; the next start is then one past the
    // size, which ends the loop.
    const auto end = std::min(server.find(';', start), server.size());
    std::string part = trimmed(server.substr(start, end - start));
    start = end + 1;
    if (part.empty()) continue;
    if (const auto eq = part.find('='); eq != std::string::npos) part = trimmed(std::string_view(part).substr(eq + 1));
    // The authority parser refuses text without a scheme, so a placeholder is put in front of a
    // plain "host:port".
    if (part.find("://") == std::string::npos) part = "proxy://" + part;
    const auto authority = parseUrlAuthority(part);
    if (!authority || authority->host.empty() || !authority->port) continue;
    entries.emplace_back(authority->host, *authority->port);
  }
  return entries;
}

bool isLoopbackProxyHost(std::string_view host) {
  const std::string lower = toLowerAscii(host);
  return lower == "127.0.0.1" || lower == "localhost" || lower == "::1" || lower == "[::1]";
}

// One matching entry is enough, even beside foreign ones, and either port matches whatever
// protocol the entry was listed for.
bool proxyServerTargetsOwnedPort(std::string_view server, int httpPort, int socksPort) {
  for (const auto& [host, port] : parseProxyServerEntries(server))
    if (isLoopbackProxyHost(host) && (port == httpPort || port == socksPort)) return true;
  return false;
}

// A server text left behind with the proxy bit clear does not count as ours.
bool recordTargetsOwnedPort(const WinInetProxyRecord& record, int httpPort, int socksPort) {
  return (record.flags & kProxyTypeProxy) != 0 && proxyServerTargetsOwnedPort(record.server, httpPort, socksPort);
}

// The code reads flags at offset 8, the server's length at 12 and its text from 16, so anything
// shorter than 16 bytes has no usable header.
std::optional<std::uint32_t> connectionBlobFlags(const ConnectionBlob& blob) {
  if (blob.size() < 16) return std::nullopt;
  return readLe32(blob, 8);
}

std::optional<std::string> connectionBlobProxyServer(const ConnectionBlob& blob) {
  if (blob.size() < 16) return std::nullopt;
  // Held in 64 bits so that adding 16 to a length near the 32-bit limit cannot wrap and pass the
  // size check.
  const std::uint64_t length = readLe32(blob, 12);
  if (length == 0 || blob.size() < 16 + length) return std::nullopt;
  std::string server;
  server.reserve(length);
  // One byte per character: the blob keeps the server as 8-bit text.
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t b = blob[16 + i];
    if (b < 0x80) {
      server.push_back(static_cast<char>(b));
    } else {
      // Bytes from 0x80 up become two UTF-8 bytes: 0xE9 turns into 0xC3 0xA9.
      server.push_back(static_cast<char>(0xC0 | (b >> 6)));
      server.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return server;
}

bool connectionBlobTargetsOwnedPort(const ConnectionBlob& blob, int httpPort, int socksPort) {
  const auto flags = connectionBlobFlags(blob);
  if (!flags || (*flags & kProxyTypeProxy) == 0) return false;
  const auto server = connectionBlobProxyServer(blob);
  return server && !trimmed(*server).empty() && proxyServerTargetsOwnedPort(*server, httpPort, socksPort);
}

// None means there is nothing to write: the blob is too short or its proxy bit is already clear.
// Otherwise a changed copy is returned, with the server text and all later bytes kept.
std::optional<ConnectionBlob> connectionBlobWithProxyDisabled(const ConnectionBlob& blob) {
  const auto flags = connectionBlobFlags(blob);
  if (!flags || (*flags & kProxyTypeProxy) == 0) return std::nullopt;
  ConnectionBlob changed = blob;
  // Both bits lie in the lowest flag byte, so 0x0F becomes 0x0D: proxy off, direct on, automatic
  // bits kept.
  changed[8] = static_cast<std::uint8_t>((changed[8] & 0xFC) | 0x01);
  // The number at offset 4 goes up by one with the change and wraps to 0 after its 32-bit maximum.
  writeLe32(changed, 4, readLe32(blob, 4) + 1u);
  return changed;
}

// With our server in place, an enable value of 1 gives disableOwned, and 0 or an absent value
// gives clearInertOwnedServer. Another number, such as 2, is left alone, as is an empty or foreign
// server whatever the enable value.
WindowsLegacyProxyRelease classifyLegacyProxyRelease(int httpPort, std::optional<std::int64_t> proxyEnable,
                                                     std::string_view proxyServer, int socksPort) {
  if (proxyServer.empty()) return WindowsLegacyProxyRelease::leaveForeign;
  if (!proxyServerTargetsOwnedPort(proxyServer, httpPort, socksPort)) return WindowsLegacyProxyRelease::leaveForeign;
  if (proxyEnable == 1) return WindowsLegacyProxyRelease::disableOwned;
  if (!proxyEnable || *proxyEnable == 0) return WindowsLegacyProxyRelease::clearInertOwnedServer;
  return WindowsLegacyProxyRelease::leaveForeign;
}

}  // namespace kq
