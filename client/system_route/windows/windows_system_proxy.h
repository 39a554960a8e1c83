#pragma once
// The Windows system proxy: the five legacy Internet Settings values (registry, reg.exe when the
// binding fails) and the WinInet settings of the LAN and every RAS entry. Captures what the user
// had, applies ours with rollback and read-back, releases only what is still ours, restores the
// snapshot per connection while the live setting is still the applied one, and observes the live
// settings for the watchdog. Runs on the UI thread, one operation at a time (the system-route
// queue serialises them); WinInet calls go to short-lived workers.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/enums/system_route_enums.h"
#include "client/system_route/system_command.h"
#include "client/system_route/system_proxy_ops.h"
#include "client/system_route/windows/registry_value_state.h"
#include "client/system_route/windows/win_inet_operations.h"
#include "client/system_route/windows/windows_registry.h"

namespace kq {

struct WindowsProxyServices {
  std::shared_ptr<WindowsRegistry> registry;
  WinInetOperationsPtr wininet;
  SystemCommandRunner runCommand;  // reg.exe; the bounded runner when empty
  Clock* clock = &Clock::system();
  // The built-in default API base URLs: their hosts are always bypassed.
  std::vector<std::string> apiBaseUrls;
  // Starts an error journal entry (tag, message) without waiting for it.
  std::function<void(const std::string& tag, const std::string& message)> journal;
};

class WindowsSystemProxy {
 public:
  explicit WindowsSystemProxy(WindowsProxyServices services);

  // The connection manager's current listener ports (defaults 21081 and 21080).
  void setListeners(LocalProxyListeners listeners) { listeners_ = listeners; }
  LocalProxyListeners listeners() const { return listeners_; }
  const std::vector<WinInetProxyRecord>& appliedConnections() const { return applied_; }
  bool connectionsIncomplete() const { return connectionsIncomplete_; }
  void clearAppliedConnections() { applied_.clear(); }
  const std::vector<std::string>& apiBaseUrls() const { return services_.apiBaseUrls; }

  // One value of the Internet Settings key as a RegistryValueState; reg.exe when the binding fails.
  QCoro::Task<RegistryValueState> readInternetSettingsValue(std::string name);
  // Makes the value match the state (written, or deleted when it does not exist).
  QCoro::Task<void> writeInternetSettingsValue(std::string name, RegistryValueState state);

  // The five values; with connections also "connections" (snapshot forms), "connectionsIncomplete"
  // and "appliedConnections". Not sanitised. Fails when a value or the LAN record cannot be read.
  QCoro::Task<RegistryValueSet> captureWindowsProxyValues(bool withConnections = false);

  QCoro::Task<void> writeWinInetConnection(WinInetProxyRecord record);
  // Never fails: a failed notice is logged and journalled under "proxy-refresh".
  QCoro::Task<void> refreshWinInetClients();

  // enable: apply from the stored snapshot ("snapshot"."windows"; none when no record is
  // stored) and verify. Disable: releaseOwnedWindowsProxy with the current ports.
  QCoro::Task<void> setWindowsRoute(bool enable, std::optional<nlohmann::ordered_json> storedSnapshot = std::nullopt);
  QCoro::Task<void> verifyWindowsProxyApplied(std::string expectedBypass, std::string expectedServer,
                                              std::optional<std::string> writeFailure);
  QCoro::Task<std::vector<std::string>> compareWinInetConnections(std::vector<WinInetProxyRecord> expected);
  QCoro::Task<void> writeAndVerifyWinInetConnection(WinInetProxyRecord record);
  // True when the legacy proxy was on, ours, and is now switched off. No port: nothing happens.
  QCoro::Task<bool> releaseOwnedWindowsProxy(std::optional<int> httpPort, int socksPort);
  QCoro::Task<void> clearOwnedConnectionBlobs(std::optional<int> httpPort, int socksPort);
  QCoro::Task<void> verifyWindowsProxyReleased(int httpPort, int socksPort);

  // The Windows branch of the restore: the "windows" member of a stored "snapshot" object,
  // sanitised with the owner's ports, then restoreWindowsProxy. FormatException when unreadable.
  QCoro::Task<void> restoreWindowsSnapshot(nlohmann::ordered_json snapshot, int httpPort, int socksPort);
  QCoro::Task<void> restoreWindowsProxy(RegistryValueSet sanitised, int httpPort, int socksPort);
  QCoro::Task<void> applyLegacyRestorePlan(RegistryValueSet planned, RegistryValueSet liveAtPlanning,
                                           std::optional<WinInetProxyRecord> writtenLan);

  // healthy / mismatch against what this session applied; unknown when nothing was applied.
  // Fails when a read fails.
  QCoro::Task<SystemProxyObservation> observeSystemProxy();

 private:
  QCoro::Task<RegistryValueSet> readValues(std::vector<std::string_view> names);
  QCoro::Task<void> writeValuesIgnoringFailures(RegistryValueSet values);
  QCoro::Task<void> applyWindowsRoute(std::optional<nlohmann::ordered_json> storedSnapshot);
  std::optional<RawRegistryValue> readBlob(std::string_view name);

  WindowsProxyServices services_;
  LocalProxyListeners listeners_{21081, 21080};
  std::vector<WinInetProxyRecord> applied_;
  bool connectionsIncomplete_ = false;
};

// The worker side of the observation: mismatch when a current RAS entry has no applied record or
// the live record of the LAN or of a current RAS entry differs from the applied one.
SystemProxyObservation compareLiveConnections(WinInetOperations& ops, const std::vector<WinInetProxyRecord>& applied);

}  // namespace kq
