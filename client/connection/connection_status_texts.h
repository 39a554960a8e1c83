#pragma once
// What the shell's connection presentations say under the status, in the table's locale (English
// without a table), and which presentation a change of the pending cleanup asks for. The connect
// and disconnect flows of ConnectionMixin apply these; the home screen and the tray only read the
// result (status, text, busy).
#include <string>
#include <string_view>
#include <vector>

#include "client/foundation/enums/connection_enums.h"
#include "client/foundation/enums/settings_enums.h"
#include "client/foundation/enums/shell_enums.h"

namespace kq {

class AppLocalizations;

class ConnectionStatusTexts {
 public:
  explicit ConnectionStatusTexts(const AppLocalizations* texts) : texts_(texts) {}

  bool chinese() const;
  std::string connecting() const;                               // "Connecting..."
  std::string connectingTo(std::string_view nodeName) const;   // "Connecting... <node>..."
  std::string connected() const;
  std::string connectedTo(std::string_view nodeName, RouteMode routeMode) const;  // "Connected <node> (Rule)"
  std::string disconnecting() const;                            // "Disconnect..."
  std::string disconnected() const;
  std::string waitingForPorts(const std::vector<int>& ports) const;
  std::string installingNetworkDriver() const;
  // A switch that kept the previous session: superseded by a newer one, or the node's preflight failed.
  std::string switchSuperseded() const;
  std::string switchPreflightFailed() const;
  std::string subscriptionExpired() const;
  std::string trafficExhausted() const;
  std::string noServers() const;

 private:
  const AppLocalizations* texts_;
};

// The presentation for a change of the manager's pending cleanup: with a cleanup, reconnecting while
// a connect of the shell runs, else disconnecting; once it settled, the held-back disconnect
// completes when nothing connects and the shell still shows disconnecting.
CleanupPendingUiAction cleanupPendingUiAction(bool cleanupPending, bool connectInFlight, ShellStatus status);

}  // namespace kq
