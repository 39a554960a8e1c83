/*
 * Brings the core from an unloaded library to a running set-up, and later switches its file log
 * together with the bridge that copies it. ensureInitialized() sends callers through one shared
 * flight to run(), where only a failed load or a non-zero set-up code gives false; the failures
 * caught around the other steps are logged and the run goes on. initialized_ is the state both
 * public calls look at first, and it turns true in the middle of run(), before the file log is
 * switched.
 */
#include "client/core/core_initializer.h"

#include <nlohmann/json.hpp>

#include <QtCore/QCoreApplication>

#include "client/core/zuvavoroz.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/log/debug_log_session.h"
#include "client/foundation/platform/app_paths.h"

namespace kq {

namespace fs = std::filesystem;

// The lambda fills the defaults before setup_ is built, and setup_ is declared ahead of resolver_,
// so the resolver gets callables that are already set. Hooks without a default here stay empty,
// and run() tests each before calling it.
CoreInitializer::CoreInitializer(CoreInitializerSetup setup)
    : setup_([&] {
        if (!setup.core) setup.core = &ZuvavOroz::instance();
        if (!setup.clock) setup.clock = &Clock::system();
        if (setup.executableDir.empty())
          setup.executableDir = fs::path(QCoreApplication::applicationDirPath().toStdString());
        if (!setup.currentDir) setup.currentDir = [] { return fs::current_path(); };
        if (!setup.appSupportDir) setup.appSupportDir = [] { return appSupportDir(); };
        if (!setup.debugLogActive) setup.debugLogActive = [] { return DebugLogSession::active(); };
        if (!setup.log) setup.log = [](std::string_view line) { appLog(line); };
        return std::move(setup);
      }()),
      resolver_(setup_.appSupportDir, setup_.log) {
  // A bridge passed in is only pointed to and must outlive this object; ownBridge_ stays null in
  // that case.
  if (!setup_.bridge) {
    CoreLogBridgeSetup bridgeSetup;
    bridgeSetup.clock = setup_.clock;
    bridgeSetup.log = setup_.log;
    ownBridge_ = std::make_unique<CoreLogBridge>(std::move(bridgeSetup));
    setup_.bridge = ownBridge_.get();
  }
  bridge_ = setup_.bridge;
  // This default is set in the body because it captures this and uses heldCrashDir_. The object
  // must keep its address, which the deleted copy operations ensure.
  if (!setup_.crashDir) setup_.crashDir = [this] { return coreCrashDir(heldCrashDir_, setup_.appSupportDir); };
}

QCoro::Task<bool> CoreInitializer::ensureInitialized() {
  if (initialized_) co_return true;
  std::function<QCoro::Task<bool>()> action = [this] { return run(); };
  // A caller that arrives while run() is suspended gets that run's result. The action holds this,
  // so the object must live until the run ends.
  QCoro::Task<bool> joined = flight_.run(std::move(action));
  co_return co_await std::move(joined);
}

QCoro::Task<bool> CoreInitializer::run() {
  ZuvavOroz& core = *setup_.core;
  if (!co_await core.initialize()) {
    log("[MirdCore] Failed to load Mird FFI library");
    lastFailureText_ = "Failed to load Mird core library";
    co_return false;
  }

  const fs::path shipped = chooseShippedDataDir(setup_.executableDir, setup_.currentDir);
  // Starting from the shipped folder makes it the fallback: when the mirror raises, the assignment
  // below never happens.
  fs::path dataDir = shipped;
  try {
    dataDir = co_await resolver_.mirrorDataDir(shipped);
  } catch (const std::exception& error) {
    log(std::string("[MirdCore] Failed to mirror data dir to writable location (") + error.what() +
        ") \xE2\x80\x94 falling back to bundled path (core file logging may be disabled on Windows under Program Files)");
  }
  // These are recorded before set-up, so they hold a value even when set-up fails. The bridge
  // needs its path now, since its start() does nothing without one.
  dataDir_ = dataDir;
  coreTextLogPath_ = dataDir / "logs" / "zuvavoroz.log";
  bridge_->setLogPath(coreTextLogPath_);
  log("[MirdCore] Data directory: " + dataDir.string());
  log("[MirdCore] Core log level: warning");
  log("[MirdCore] Core text log file: " + coreTextLogPath_->string());

  if (core.hasSlot("dravi_set_crash_dir")) {
    try {
      int64_t code = core.setCrashDir(setup_.crashDir().string());
      if (code != 0)
        log("[MirdCore] setCrashDir returned " + std::to_string(code) + " \xE2\x80\x94 core crash dumps may be lost");
    } catch (const std::exception& error) {
      log(std::string("[MirdCore] setCrashDir failed: ") + error.what());
    }
  }

  if (setup_.prepareDataDir) {
    try {
      // Awaited to its end before core.setup(), which reads the folder this step fills.
      co_await setup_.prepareDataDir(dataDir);
    } catch (const std::exception& error) {
      log(std::string("[MirdCore] Failed to prepare the core data directory: ") + error.what());
    }
  }

  // The monotonic clock keeps a change of the wall clock out of the duration. core.setup() is a
  // plain call, so this thread waits for it.
  const auto started = setup_.clock->monotonicNow();
  const int64_t code = core.setup(dataDir.string());
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(setup_.clock->monotonicNow() - started).count();
  log("[MirdCore.bench] dravi_setup duration_ms=" + std::to_string(ms) + " result=" + std::to_string(code) +
      " dat_dir=" + dataDir.string());
  if (code != 0) {
    log("[MirdCore] Mird runtime initialization failed");
    lastFailureText_ = "Mird runtime initialization failed";
    co_return false;
  }
  // This must come before syncCoreFileLogging() below: with the flag still false that method would
  // call ensureInitialized() and wait for the very run it is part of.
  initialized_ = true;

  if (core.hasTransactionalEgressAbi() && setup_.configureTransactionalEgress) {
    try {
      co_await setup_.configureTransactionalEgress();
    } catch (const std::exception& error) {
      // The gate is cleared when configuring fails, and initialisation still ends with true.
      if (setup_.clearTransactionalEgressGate) setup_.clearTransactionalEgressGate();
      log(std::string("[MirdCore] Transactional egress configure failed: ") + error.what());
    }
  }

  // With reset on, the bridge begins at the present end of the log file, so text from earlier runs
  // is not copied.
  co_await syncCoreFileLogging(setup_.debugLogActive(), true);

  const std::string version = core.coreVersion();
  log("[MirdCore] Mird core version: " + version);

  std::optional<nlohmann::ordered_json> capabilities;
  if (setup_.refreshCapabilities) capabilities = setup_.refreshCapabilities();
  if (!capabilities) log("[MirdCore] Runtime capability contract FFI is not available");

  if (setup_.attachFlowObservability) {
    bool acknowledger = core.hasSlot("dravi_query_pending_flows") && core.hasSlot("dravi_acknowledge_uploaded_flows");
    setup_.attachFlowObservability(acknowledger, version);
  }
  co_return true;
}

QCoro::Task<void> CoreInitializer::syncCoreFileLogging(bool enabled, bool reset) {
  ZuvavOroz& core = *setup_.core;
  if (!core.loaded() || !core.hasSlot("dravi_set_file_log_enabled")) co_return;
  // Reached when the library is loaded but set-up has not succeeded yet. If the caller wants
  // something other than the session's state, such as off while the session is active, the switch
  // below is still needed.
  if (!initialized_) {
    if (!co_await ensureInitialized()) co_return;
    // Initialisation has just matched the file log to the session's present state.
    if (enabled == setup_.debugLogActive()) co_return;
  }
  try {
    int64_t code = core.setCoreFileLogEnabled(enabled);
    // On a refusal the bridge stays as it was, and a line is logged only if the core gives an
    // error text.
    if (code != 0) {
      std::optional<std::string> error = core.lastError();
      if (error && !error->empty()) log("[MirdCore] Failed to update core file logging: " + *error);
      co_return;
    }
    if (enabled) {
      bridge_->start(reset);
    } else {
      bridge_->stop();
      bridge_->resetPosition();
    }
  } catch (const std::exception& error) {
    log(std::string("[MirdCore] Failed to sync core debug logging state: ") + error.what());
  }
}

}  // namespace kq
