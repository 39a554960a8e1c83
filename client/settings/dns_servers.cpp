#include "client/settings/dns_servers.h"

#include <arpa/inet.h>

#include <regex>

#include "client/foundation/text/strings.h"

namespace kq {

bool isValidDnsServerAddress(const std::string& entry) {
  static const std::regex ipv4(
      R"(^(25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])(\.(25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])){3}$)");
  if (std::regex_match(entry, ipv4)) return true;
  // A character class alone would accept ":::" or "1:2:3:4:5:6:7:8:9"; the resolver would then
  // hand the core an address it cannot use.
  in6_addr addr{};
  return entry.find(':') != std::string::npos && inet_pton(AF_INET6, entry.c_str(), &addr) == 1;
}

std::optional<std::string> firstInvalidDnsServer(const std::vector<std::string>& entries) {
  for (const auto& raw : entries) {
    auto entry = trimmed(raw);
    if (!entry.empty() && !isValidDnsServerAddress(entry)) return entry;
  }
  return std::nullopt;
}

}  // namespace kq
