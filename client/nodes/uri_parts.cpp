/*
 * Splits text into URI components without decoding them and joins them again. parseUri takes the
 * scheme up to the first colon, then cuts off the fragment, the query and, after "//", the
 * authority, so a later search sees only what is left. toString puts the same pieces back in
 * order, and pathSegments decodes only when asked.
 */
#include "client/nodes/uri_parts.h"

#include <charconv>
#include <limits>

#include "client/nodes/link_decoding.h"

namespace kq {
namespace {

bool isSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::optional<UriParts> parseUri(std::string_view text) {
  for (char c : text) {
    // Without the cast, bytes from 0x80 up, such as UTF-8 text, would be negative where char is
    // signed and be refused here.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  }
  UriParts uri;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(text[i], i == 0)) return std::nullopt;
  }
  uri.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  // The fragment goes before the query because a "?" after "#" belongs to the fragment: "a:b#c?d"
  // gives the fragment "c?d" and no query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    uri.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    uri.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    uri.hasAuthority = true;
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    uri.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
    // The last "@" ends the user info, so "a@b@host" gives the user info "a@b" and the host
    // "host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      uri.userInfo = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    std::string_view portText;
    bool hasPortColon = false;
    // A bracketed host has colons of its own, so the port is looked for only after "]":
    // "[::1]:443" gives "::1" and "443", while "[::1]x" is refused.
    if (!authority.empty() && authority.front() == '[') {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      uri.host = std::string(authority.substr(1, close - 1));
      uri.ipLiteral = true;
      const auto after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        hasPortColon = true;
        portText = after.substr(1);
      }
      // Only the characters are checked, not the form of the address; a zone suffix with "%" is
      // refused.
      for (char c : uri.host) {
        const bool ok = std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        if (!ok) return std::nullopt;
      }
    } else {
      const auto portColon = authority.find(':');
      uri.host = std::string(authority.substr(0, portColon));
      if (portColon != std::string_view::npos) {
        hasPortColon = true;
        portText = authority.substr(portColon + 1);
      }
      if (uri.host.find_first_of("[]") != std::string::npos) return std::nullopt;
    }
    // "host:" has a colon but no digits and counts as having no port, so toString writes it back
    // without the colon.
    if (hasPortColon && !portText.empty()) {
      int port = 0;
      const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
      // from_chars stops at the first non-digit, so the end check is what refuses "80a". It also
      // accepts a minus sign, hence the separate test.
      if (ec != std::errc() || end != portText.data() + portText.size() || portText.front() == '-' ||
          portText.front() == '+') {
        return std::nullopt;
      }
      uri.port = port;
    }
  } else {
    uri.path = std::string(rest);
  }
  return uri;
}

std::vector<std::string> UriParts::pathSegments() const {
  std::vector<std::string> segments;
  if (path.empty()) return segments;
  std::string_view p(path);
  if (p.front() == '/') p.remove_prefix(1);
  if (p.empty()) return segments;
  // Only the one leading slash is dropped; inner and trailing empty segments stay. "/a//b/" gives
  // "a", "", "b", "".
  while (true) {
    const auto slash = p.find('/');
    segments.push_back(tryDecodeUri(p.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return segments;
}

std::string UriParts::toString() const {
  std::string out;
  out.append(scheme).append(":");
  if (hasAuthority) {
    out.append("//");
    if (userInfo) out.append(*userInfo).append("@");
    if (ipLiteral) {
      out.append("[").append(host).append("]");
    } else {
      out.append(host);
    }
    if (port) out.append(":").append(std::to_string(*port));
  }
  out.append(path);
  if (query) out.append("?").append(*query);
  if (fragment) out.append("#").append(*fragment);
  return out;
}

}  // namespace kq
