#pragma once
// Readers of networksetup output (outside input: any text must parse or fail with the app's own
// exceptions).
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kq {

// One service's SOCKS, web or secure web proxy as "-get...proxy" prints it.
struct MacProxyState {
  std::string service;
  bool enabled = false;
  std::optional<std::string> server;
  std::optional<std::int64_t> port;  // none unless read and a number
  bool operator==(const MacProxyState&) const = default;
};

struct MacAutoProxyState {
  std::string service;
  bool pacEnabled = false;
  std::string pacUrl;
  bool discoveryEnabled = false;
  bool operator==(const MacAutoProxyState&) const = default;
};

// The service names of "-listallnetworkservices"; disabled ones (marked "*") only when asked.
std::vector<std::string> macNetworkServices(std::string_view output, bool includeDisabled);

// "Enabled:", "Server:" and "Port:" lines.
MacProxyState parseMacProxyState(std::string service, std::string_view output);

// The domains of "-getproxybypassdomains": its non-empty lines; none for "There aren't any ...".
std::vector<std::string> parseMacBypassDomains(std::string_view output);

// "-getautoproxyurl" and "-getproxyautodiscovery" output; FormatException "Cannot read macOS
// automatic proxy switches" when a line is missing.
MacAutoProxyState parseMacAutoProxy(std::string service, std::string_view autoProxyUrlOutput,
                                    std::string_view discoveryOutput);

}  // namespace kq
