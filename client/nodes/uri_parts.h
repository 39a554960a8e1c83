#pragma once
// A generic URI (RFC 3986) split into its components as written. Qt's and other URL classes
// normalise (decode user info, re-encode queries, fold hosts), which the share-link formats must
// not do, so links are split here and each parser decodes what it needs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kq {

struct UriParts {
  std::string scheme;                 // as written
  bool hasAuthority = false;          // "//" followed the scheme
  std::optional<std::string> userInfo;  // raw, before the last "@" of the authority
  std::string host;                   // raw; an IPv6 literal without its brackets
  bool ipLiteral = false;             // the host was written in brackets
  std::optional<int> port;            // none when absent or empty
  std::string path;                   // raw
  std::optional<std::string> query;   // raw, without "?"
  std::optional<std::string> fragment;  // raw, without "#"

  // Path segments, percent-decoded where they decode; a leading "/" makes no empty first segment.
  std::vector<std::string> pathSegments() const;
  // The text form again, from the (possibly changed) components.
  std::string toString() const;
};

// None when the text is not a URI: no valid scheme, an unclosed or misplaced IPv6 bracket, a port
// that is not decimal digits or does not fit an int, or a control character.
std::optional<UriParts> parseUri(std::string_view text);

}  // namespace kq
