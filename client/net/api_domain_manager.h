#pragma once
// The API domain manager. For now only its built-in base URL list: the origins that the client
// trusts for the airport's bootstrap and, in the legacy transport, tries for panel requests.
#include <string>
#include <string_view>
#include <vector>

namespace kq {

class ApiDomainManager {
 public:
  // The built-in legacy API endpoint, then the entries of the built-in comma-separated list; each
  // trimmed, empty ones dropped, order kept. Built afresh on each call.
  static std::vector<std::string> defaultBaseUrls();
  // The same rule over given values (the build settings in production).
  static std::vector<std::string> defaultBaseUrls(std::string_view legacyEndpoint, std::string_view furtherUrls);
};

}  // namespace kq
