#pragma once
// The connectivity state of the machine: what kinds of network it is on right now. The manager's
// connectivity test, the liveness offline policy and the diagnostic pack read it, as the results
// themselves or condensed into one network type label.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/foundation/async/observable.h"

namespace kq {

enum class ConnectivityResult { bluetooth, wifi, ethernet, mobile, none, vpn, other };

class Connectivity {
 public:
  virtual ~Connectivity() = default;
  // The current results, never empty; throws when the platform cannot tell (callers apply their
  // own rule then, e.g. "not offline"). Call on the UI thread.
  virtual std::vector<ConnectivityResult> checkConnectivity() = 0;
  // Calls `changed` on every change the platform reports while the subscription lives; throws
  // when the platform reports none.
  virtual Subscription watch(std::function<void()> changed) = 0;

  // The platform's provider.
  static Connectivity& system();
};

// Every change with the results then; a platform without change reports, or a check that fails,
// goes to `onError` instead.
Subscription watchConnectivity(Connectivity& connectivity, std::function<void(std::vector<ConnectivityResult>)> onChange,
                               std::function<void(const std::string&)> onError);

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
