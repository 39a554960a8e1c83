#pragma once
// The parts of an http(s) URI the client needs, parsed at the Qt boundary. Hosts are lower case
// (IPv6 literals without brackets); path and query stay percent-encoded as sent.
#include <optional>
#include <string>

namespace kq {

struct HttpUri {
  std::string scheme;
  std::string host;
  std::optional<int> port;  // explicit port only
  std::string path;
  std::optional<std::string> query;
  // Never sent; kept so that routes can refuse URIs that carry them.
  std::optional<std::string> userInfo;
  std::optional<std::string> fragment;

  // Throws FormatException for text that is not an absolute URI.
  static HttpUri parse(const std::string& text);
  HttpUri resolve(const std::string& reference) const;
  int effectivePort() const { return port.value_or(scheme == "https" ? 443 : 80); }
  std::string toString() const;
};

}  // namespace kq
