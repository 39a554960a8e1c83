// The root shell as the entitlement watch's host: the shell's side of its parts, and its start.
#include "client/shell/root_shell/root_shell.h"

#include "client/connection/tunnel.h"
#include "client/nodes/node_refresh.h"

namespace kq {

// Builds the watch's host from a copy of the configured parts. A part that was given is kept, and
// the gaps listed here get the shell's own version. Without a query or a cache no host is made,
// and startEntitlementWatch() then yields no scope. The defaults reach into the shell, so the host
// must not call them once the shell is gone.
void RootShell::makeEntitlementHost() {
  EntitlementWatchHostParts p = parts_.entitlement;
  if (!p.query || !p.cache) return;
  if (!p.clock) p.clock = &clock_;
  if (!p.fences) p.fences = parts_.fences;
  if (!p.mounted) p.mounted = [this] { return mounted(); };
  if (!p.airportId) p.airportId = [this] { return airportId_; };
  if (!p.refreshUserData) p.refreshUserData = [this] { return loadUserData(); };
  if (!p.refreshNodes) {
    p.refreshNodes = [this]() -> QCoro::Task<bool> {
      // Forced, and for the airport in force when the refresh runs; a load that did not fail
      // counts as success even with an empty list.
      const NodeLoadResult result = co_await loadNodes(airportId_, true);
      co_return !result.failed;
    };
  }
  if (!p.teardown) {
    p.teardown = [this](std::function<QCoro::Task<void>()> afterStep) {
      // Read when the teardown runs, so connection_ need not exist yet when the host is made.
      ConnectionMixin* connection = connection_.get();
      return teardownTunnelBounded(
          std::move(afterStep), [connection] { return connection->disconnectAndFinish(); },
          [connection]() -> QCoro::Task<bool> { co_return connection->tunnel().isTunnelActive(); }, *parts_.fences,
          clock_);
    };
  }
  if (!p.clearSubscriptionCache) {
    SubscriptionNodes* subscriptions = parts_.subscriptions;
    p.clearSubscriptionCache = [subscriptions] { return subscriptions->clearCache(false, false); };
  }
  if (!p.presentRevocation) p.presentRevocation = [this](const std::string& message) {
    // Connection and node choice keep the nodes separately, so both are emptied.
    connection_->setNodes({});
    nodeChoice_->clearNodesForRevokedAccess(message);
  };
  if (!p.dispatchError) p.dispatchError = [this](std::exception_ptr error) {
    NodeRefresh::dispatchError(parts_.nodeChoice.onSessionRejected, parts_.nodeChoice.onLogout, error);
  };
  if (!p.log) p.log = parts_.appLog;
  entitlementHost_ = std::make_unique<EntitlementWatchHost>(std::move(p));
}

QCoro::Task<std::optional<ShellWatchScope>> RootShell::startEntitlementWatch() {
  // A start given in the parts replaces the host altogether.
  if (parts_.startEntitlementWatch) co_return co_await parts_.startEntitlementWatch();
  if (!entitlementHost_) co_return std::nullopt;
  const EntitlementWatchStart started = co_await entitlementHost_->start();
  if (!started.ok) co_return std::nullopt;
  ShellWatchScope scope{started.loginGeneration, started.airportId};
  co_return scope;
}

}  // namespace kq
