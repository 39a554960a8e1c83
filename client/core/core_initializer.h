#pragma once
// Core initialisation, run before the first engine start of the process (the connection service
// forwards its ensureInitialized and syncCoreFileLogging here): load the library, mirror the
// shipped data directory into the writable "dravi-rt" folder, give the core its crash directory,
// set it up with the data directory, switch its file log with the debug log, and record its
// version and capabilities. Concurrent callers join one run; a failed load or set-up leaves the
// core uninitialised, so the next call tries again (the mirror then skips what already matches).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <qcoro/qcorotask.h>

#include "client/core/core_log_bridge.h"
#include "client/core/core_path_resolver.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/async/single_flight.h"

namespace kq {

class ZuvavOroz;

struct CoreInitializerSetup {
  ZuvavOroz* core = nullptr;            // default ZuvavOroz::instance()
  CoreLogBridge* bridge = nullptr;      // the connection service's bridge; default: one of its own
  Clock* clock = nullptr;               // default Clock::system()
  std::filesystem::path executableDir;  // default: the running executable's folder
  std::function<std::filesystem::path()> currentDir;     // default std::filesystem::current_path
  std::function<std::filesystem::path()> appSupportDir;  // default appSupportDir(); may throw
  std::function<bool()> debugLogActive;                  // default DebugLogSession::active
  // The crash dump folder; default coreCrashDir over a copy held here.
  std::function<std::filesystem::path()> crashDir;
  // Steps that belong to other services; each is skipped while unset.
  // Writes what the core reads from its data folder at set-up (the bundle trust key); raises on
  // failure, which is logged while the set-up goes on.
  std::function<QCoro::Task<void>(std::filesystem::path dataDir)> prepareDataDir;
  // Derives the egress identity and configures the core's transactional egress; raises on failure.
  std::function<QCoro::Task<void>()> configureTransactionalEgress;
  std::function<void()> clearTransactionalEgressGate;
  // The capability refresh with logging on; none when the core offers no capability document.
  std::function<std::optional<nlohmann::ordered_json>()> refreshCapabilities;
  // Starts the flow uploader (not awaited); withAcknowledger when the core has both flow calls.
  std::function<void(bool withAcknowledger, const std::string& coreVersion)> attachFlowObservability;
  std::function<void(std::string_view)> log;  // default appLog
};

class CoreInitializer {
 public:
  explicit CoreInitializer(CoreInitializerSetup setup = {});
  CoreInitializer(const CoreInitializer&) = delete;
  CoreInitializer& operator=(const CoreInitializer&) = delete;

  // True when the core is loaded and set up; false with lastFailureText() set otherwise.
  QCoro::Task<bool> ensureInitialized();
  // Switches the core's file log and the log bridge; logs failures, raises nothing.
  QCoro::Task<void> syncCoreFileLogging(bool enabled, bool reset);

  bool initialized() const { return initialized_; }
  const std::string& lastFailureText() const { return lastFailureText_; }
  const std::optional<std::filesystem::path>& dataDir() const { return dataDir_; }
  // <data directory>/logs/zuvavoroz.log once initialisation has chosen the data directory.
  const std::optional<std::filesystem::path>& coreTextLogPath() const { return coreTextLogPath_; }
  CoreLogBridge& bridge() { return *bridge_; }
  // The flow uploader's start, filled by the telemetry wiring after construction.
  void setAttachFlowObservability(std::function<void(bool withAcknowledger, const std::string& coreVersion)> attach) {
    setup_.attachFlowObservability = std::move(attach);
  }

 private:
  QCoro::Task<bool> run();
  void log(const std::string& line) const { setup_.log(line); }

  CoreInitializerSetup setup_;
  std::unique_ptr<CoreLogBridge> ownBridge_;
  CoreLogBridge* bridge_ = nullptr;
  CorePathResolver resolver_;
  std::optional<std::filesystem::path> heldCrashDir_;
  SingleFlightTask<bool> flight_;
  bool initialized_ = false;
  std::string lastFailureText_;
  std::optional<std::filesystem::path> dataDir_;
  std::optional<std::filesystem::path> coreTextLogPath_;
};

}  // namespace kq
