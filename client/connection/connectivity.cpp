/*
 * Turns what Qt reports about the network, plus a scan of the interfaces for a running VPN, into a
 * list of results, and condenses such a list into one label. The system provider maps Qt's enums
 * to this module's own, so the rules in connectivityResultsOf and networkTypeLabel work on plain
 * values without Qt. A change report carries no state: watchConnectivity runs a new check for each
 * one and passes on either the results or the error text.
 */
#include "client/connection/connectivity.h"

#include <algorithm>
#include <mutex>

#include <QNetworkInformation>
#include <QNetworkInterface>

#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

namespace {

bool contains(const std::vector<ConnectivityResult>& results, ConnectivityResult r) {
  return std::find(results.begin(), results.end(), r) != results.end();
}

// A tunnel interface that exists but is not both up and running does not count, so a leftover tun0
// does not make the machine look connected through a VPN.
bool anyVpnInterfaceUp() {
  for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces()) {
    const auto flags = nic.flags();
    if (flags.testFlag(QNetworkInterface::IsUp) && flags.testFlag(QNetworkInterface::IsRunning) &&
        !flags.testFlag(QNetworkInterface::IsLoopBack) && isVpnInterfaceName(nic.name().toStdString()))
      return true;
  }
  return false;
}

// The reachability and transport medium of the system's network manager, over QNetworkInformation's
// "networkmanager" backend. Without such a backend (containers, CI) the state is unknown and the
// check fails, so callers apply their own rule.
class SystemConnectivity final : public Connectivity {
 public:
  std::vector<ConnectivityResult> checkConnectivity() override {
    const QNetworkInformation* info = backend();
    if (!info) throw StateError("connectivity state is not available on this system");
    return connectivityResultsOf(reachabilityOf(info->reachability()), mediumOf(info->transportMedium()),
                                 anyVpnInterfaceUp());
  }

  Subscription watch(std::function<void()> changed) override {
    QNetworkInformation* info = backend();
    if (!info) throw StateError("connectivity changes are not reported on this system");
    // Both signals share this callback, so a change that alters reachability and medium together
    // can report twice; receivers should tolerate repeats.
    auto onChange = [changed] { changed(); };
    const auto a = QObject::connect(info, &QNetworkInformation::reachabilityChanged, info, onChange);
    const auto b = QObject::connect(info, &QNetworkInformation::transportMediumChanged, info, onChange);
    // The closure keeps copies of both connection handles, so ending the subscription removes
    // exactly these two and leaves other watchers connected.
    return Subscription([a, b] {
      QObject::disconnect(a);
      QObject::disconnect(b);
    });
  }

 private:
  QNetworkInformation* backend() {
    // The backend is loaded at most once per provider. A failed load is remembered too, so later
    // calls keep getting null.
    std::call_once(loaded_, [this] {
      backend_ = QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability |
                                                            QNetworkInformation::Feature::TransportMedium);
    });
    return backend_ ? QNetworkInformation::instance() : nullptr;
  }

  static LinkReachability reachabilityOf(QNetworkInformation::Reachability r) {
    switch (r) {
      case QNetworkInformation::Reachability::Unknown: return LinkReachability::unknown;
      case QNetworkInformation::Reachability::Disconnected: return LinkReachability::disconnected;
      // Local and site-only reachability land here as well: a network without internet access
      // still counts as connected.
      default: return LinkReachability::connected;
    }
  }
  static LinkMedium mediumOf(QNetworkInformation::TransportMedium m) {
    switch (m) {
      case QNetworkInformation::TransportMedium::Ethernet: return LinkMedium::ethernet;
      case QNetworkInformation::TransportMedium::WiFi: return LinkMedium::wifi;
      case QNetworkInformation::TransportMedium::Cellular: return LinkMedium::cellular;
      case QNetworkInformation::TransportMedium::Bluetooth: return LinkMedium::bluetooth;
      default: return LinkMedium::unknown;
    }
  }

  std::once_flag loaded_;
  bool backend_ = false;
};

}  // namespace

Connectivity& Connectivity::system() {
  static SystemConnectivity connectivity;
  return connectivity;
}

// The callbacks are copied into the watcher, but the connectivity object is held by reference and
// must outlive the subscription.
Subscription watchConnectivity(Connectivity& connectivity, std::function<void(std::vector<ConnectivityResult>)> onChange,
                               std::function<void(const std::string&)> onError) {
  try {
    return connectivity.watch([&connectivity, onChange, onError] {
      std::vector<ConnectivityResult> results;
      try {
        results = connectivity.checkConnectivity();
      } catch (...) {
        onError(errorText(std::current_exception()));
        return;
      }
      // Called outside the try, so an exception thrown by onChange is not mistaken for a failed
      // check and sent to onError.
      onChange(std::move(results));
    });
  } catch (...) {
    onError(errorText(std::current_exception()));
    // The caller gets an empty subscription, so it can store the result the same way whether or
    // not watching worked.
    return {};
  }
}

std::vector<ConnectivityResult> connectivityResultsOf(LinkReachability reachability, LinkMedium medium, bool vpnUp) {
  std::vector<ConnectivityResult> results;
  if (vpnUp) results.push_back(ConnectivityResult::vpn);
  // Only a definite disconnect ends here; unknown reachability goes on to the medium, so unknown
  // with cellular gives mobile.
  if (reachability == LinkReachability::disconnected) {
    results.push_back(ConnectivityResult::none);
    return results;
  }
  switch (medium) {
    case LinkMedium::wifi: results.push_back(ConnectivityResult::wifi); break;
    case LinkMedium::ethernet: results.push_back(ConnectivityResult::ethernet); break;
    case LinkMedium::cellular: results.push_back(ConnectivityResult::mobile); break;
    case LinkMedium::bluetooth: results.push_back(ConnectivityResult::bluetooth); break;
    case LinkMedium::unknown:
      // Keeps the list from being empty when the medium is unknown. With a VPN up the list already
      // holds vpn and nothing is added.
      if (!vpnUp) results.push_back(ConnectivityResult::other);
      break;
  }
  return results;
}

bool isVpnInterfaceName(const std::string& name) {
  // rfind with position 0 tests the prefix only: "tun0" matches, "utun" does not.
  return name.rfind("tun", 0) == 0 || name.rfind("wg", 0) == 0 || name.rfind("ppp", 0) == 0;
}

std::string networkTypeLabel(const std::vector<ConnectivityResult>& results) {
  std::vector<ConnectivityResult> withoutVpn;
  for (const auto r : results)
    if (r != ConnectivityResult::vpn) withoutVpn.push_back(r);
  // The order of these checks sets the priority, not the order of the list: {mobile, wifi} gives
  // "wifi".
  if (contains(withoutVpn, ConnectivityResult::wifi)) return "wifi";
  if (contains(withoutVpn, ConnectivityResult::ethernet)) return "ethernet";
  if (contains(withoutVpn, ConnectivityResult::mobile)) return "cellular";
  // all_of is true for an empty list, so an empty list and one holding only none both reach the
  // last line. There {vpn, none} gives "other" and {none} gives "none".
  const bool onlyNone = std::all_of(withoutVpn.begin(), withoutVpn.end(),
                                    [](ConnectivityResult r) { return r == ConnectivityResult::none; });
  if (!withoutVpn.empty() && !onlyNone) return "other";
  return contains(results, ConnectivityResult::vpn) ? "other" : "none";
}

}  // namespace kq
