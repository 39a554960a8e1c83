#pragma once
// The connectivity state of the machine: what kinds of network it is on right now. The manager's
// connectivity test, the liveness offline policy and the diagnostic pack read it, as the results
// themselves or condensed into one network type label.
#include <memory>
#include <string>
#include <vector>

namespace kq {

enum class ConnectivityResult { bluetooth, wifi, ethernet, mobile, none, vpn, other };

class Connectivity {
 public:
  virtual ~Connectivity() = default;
  // The current results, never empty; throws when the platform cannot tell (callers apply their
  // own rule then, e.g. "not offline"). Call on the UI thread.
  virtual std::vector<ConnectivityResult> checkConnectivity() = 0;

  // The platform's provider.
  static Connectivity& system();
};

// "wifi", "ethernet", "cellular", "other" or "none". A VPN alone counts as "other", so a machine
// whose only link is a tunnel is not reported offline.
std::string networkTypeLabel(const std::vector<ConnectivityResult>& results);

// What the platform reports, condensed into results: a VPN interface comes first; an offline state
// gives "none" (after the VPN, when one is up).
enum class LinkReachability { unknown, disconnected, connected };
enum class LinkMedium { unknown, ethernet, wifi, cellular, bluetooth };
std::vector<ConnectivityResult> connectivityResultsOf(LinkReachability reachability, LinkMedium medium, bool vpnUp);
// tun*, wg* and ppp* interfaces carry a VPN.
bool isVpnInterfaceName(const std::string& name);

}  // namespace kq
