#pragma once
// MirdCore, the connection service. For now it holds what the core's set-up needs: initialisation
// with the data directory mirror, the core's file log and its bridge into appLog, and the kept
// capability document. Connect, switch and disconnect come with the connection subsystem.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/core/core_initializer.h"
#include "client/core/core_log_bridge.h"
#include "client/routing/geo/core_capabilities.h"

namespace kq {

struct MirdCoreSetup {
  CoreInitializerSetup init;          // its core, clock and log are shared with the parts below
  CoreLogBridgeSetup bridge;
  CoreCapabilitiesSetup capabilities;
};

class MirdCore {
 public:
  explicit MirdCore(MirdCoreSetup setup = {});
  static MirdCore& instance();
  MirdCore(const MirdCore&) = delete;
  MirdCore& operator=(const MirdCore&) = delete;

  QCoro::Task<bool> ensureInitialized() { return initializer_.ensureInitialized(); }
  QCoro::Task<void> syncCoreFileLogging(bool enabled, bool reset) { return initializer_.syncCoreFileLogging(enabled, reset); }
  void startCoreLogBridge(bool reset) { bridge_.start(reset); }
  void stopCoreLogBridge() { bridge_.stop(); }
  QCoro::Task<void> bridgeCoreLogBacklog() { return bridge_.bridgeBacklog(); }
  std::optional<nlohmann::ordered_json> refreshCapabilities(bool log = false, bool fallbackToCached = true) {
    return capabilities_.refreshCapabilities(log, fallbackToCached);
  }

  bool coreInitialized() const { return initializer_.initialized(); }
  const std::string& lastFailureText() const { return initializer_.lastFailureText(); }
  const std::optional<std::filesystem::path>& coreTextLogPath() const { return initializer_.coreTextLogPath(); }
  const CoreCapabilities& capabilities() const { return capabilities_; }

 private:
  struct Wired {};
  MirdCore(MirdCoreSetup setup, Wired);
  static MirdCoreSetup wired(MirdCoreSetup setup);

  CoreLogBridge bridge_;
  CoreCapabilities capabilities_;
  CoreInitializer initializer_;
};

}  // namespace kq
