/*
 * Turns port text into a number and finds new ports for listeners that hit a conflict. The
 * settings are only read; storing the returned pair is left to the caller.
 */
#include "client/settings/local_proxy_ports.h"

#include <charconv>

#include "client/foundation/text/strings.h"
#include "client/settings/lan_proxy_creds.h"
#include "client/settings/settings_service.h"

namespace kq {

std::optional<int> parsePortText(const std::string& text) {
  auto t = trimView(text);
  int value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // A number too large for int sets ec, and trailing text leaves end short of the last character.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  if (value < kMinLocalPort || value > kMaxLocalPort) return std::nullopt;
  return value;
}

QCoro::Task<std::optional<std::pair<int, int>>> findReplacementPorts(SettingsService& settings,
                                                                     const FreePortFinder& findFreePort,
                                                                     std::vector<int> conflictingPorts,
                                                                     std::optional<LanProxyCreds> lanCreds) {
  int socks = settings.localSocksPort();
  int http = settings.localHttpPort();
  const bool lanExposed = settings.lanProxyEnabled() && lanCreds && !lanCreds->user.empty() && !lanCreds->pass.empty();
  // Both current ports are reserved from the start and each find is added, so a replacement cannot
  // collide with the other listener.
  std::set<int> reserved{socks, http};
  std::set<int> seen;
  for (int port : conflictingPorts) {
    if (!seen.insert(port).second) continue;
    const bool isSocks = port == socks;
    // Ports that belong to neither listener are ignored.
    if (!isSocks && port != http) continue;
    FreePortQuery query{port, reserved, lanExposed, isSocks && settings.enableSocksProxy() && !lanExposed};
    auto found = co_await findFreePort(query);
    // One failed search drops the whole result, including a replacement already found.
    if (!found) co_return std::nullopt;
    reserved.insert(*found);
    (isSocks ? socks : http) = *found;
  }
  co_return std::make_pair(socks, http);
}

}  // namespace kq
