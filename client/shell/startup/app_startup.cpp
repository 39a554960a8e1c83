#include "client/shell/startup/app_startup.h"

#include <QtCore/QMetaObject>
#include <QtCore/QCoreApplication>

#include "client/foundation/async/detached.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/log/console_gate.h"
#include "client/shell/startup/startup_timeline.h"

namespace kq {

namespace {

void debugLine(const std::string& text) { appLog(text); }

}  // namespace

HttpReadiness& HttpReadiness::instance() {
  static auto* readiness = new HttpReadiness;
  return *readiness;
}

void HttpReadiness::complete() {
  if (!completer_.isCompleted()) completer_.complete();
}

AppStartup::AppStartup(StartupTimeline& timeline, Clock& clock, AppStartupHooks hooks, HttpReadiness& readiness)
    : timeline_(timeline), clock_(clock), hooks_(std::move(hooks)), readiness_(readiness) {}

std::string AppStartup::elapsedMs() const {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonicNow() - started_).count());
}

void AppStartup::runStartup() {
  // First of all: while a debug-log session runs, its lines are sealed, and none may also reach
  // the console or a file the launcher sends it to in clear; Qt's messages pass only during one.
  setDebugPrint({});
  installConsoleGate();
  started_ = clock_.monotonicNow();
  timeline_.begin();
  timeline_.mark("main.enter");
  // The Qt application object exists before the library is entered.
  timeline_.mark("plomtar.binding.ready");
  if (hooks_.installBackgroundReasons) hooks_.installBackgroundReasons();
  if (hooks_.wireDiagnosticHooks) hooks_.wireDiagnosticHooks();
  debugLine("[Main] T=" + elapsedMs() + "ms ensureInitialized done");
  if (hooks_.installErrorHandlers) hooks_.installErrorHandlers();
  timeline_.mark("startup.error_handlers.ready");

  timeline_.mark("http_overrides.init.schedule");
  // Queued: it starts only once this synchronous body has returned.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [this] { spawnDetached(initHttpOverridesAtStartup(), "http overrides"); },
      Qt::QueuedConnection);
  if (hooks_.prewarmBuiltInTransport) hooks_.prewarmBuiltInTransport();

  // Its first synchronous steps run here, before the root app exists.
  prerequisites_.emplace(hooks_.runPrerequisites());
  if (hooks_.runApp) hooks_.runApp(*prerequisites_);
  timeline_.mark("plomtar.run_app");
  debugLine("[Main] T=" + elapsedMs() + "ms runApp done");
  if (hooks_.afterFirstFrame) hooks_.afterFirstFrame([this] { onFirstFrame(); });
}

void AppStartup::onFirstFrame() {
  debugLine("[Main] T=" + elapsedMs() + "ms first frame rendered");
  timeline_.mark("plomtar.first_frame");
  if (hooks_.ensureWindowManagerReady) {
    auto prepare = [](std::function<QCoro::Task<void>()> ensure) -> QCoro::Task<void> {
      try {
        co_await ensure();
      } catch (...) {
        debugLine("[Main] Early desktop frame preparation failed: " + errorText(std::current_exception()));
      }
    };
    spawnDetached(prepare(hooks_.ensureWindowManagerReady), "desktop frame preparation");
  }
  if (hooks_.postFrameMaintenance) hooks_.postFrameMaintenance(*prerequisites_);
}

QCoro::Task<void> AppStartup::initHttpOverridesAtStartup() {
  std::exception_ptr failure;
  try {
    // A budget overrun leaves the installation running; it still completes the readiness later.
    SharedTask<void> install(installHttpOverrides());
    co_await withTimeout(install, kHttpOverridesBudget, clock_);
    timeline_.mark("http_overrides.init.ready");
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const std::string text = errorText(failure);
    debugLine("[Main] HTTP overrides init error: " + text);
    timeline_.mark("http_overrides.init.error", text);
  }
}

QCoro::Task<void> AppStartup::installHttpOverrides() {
  if (httpOverridesStarted_) co_return;
  httpOverridesStarted_ = true;
  if (hooks_.installHttpDefaults) hooks_.installHttpDefaults();
  debugLine("[HttpOverrides] Global HTTP overrides initialized");
  std::exception_ptr failure;
  try {
    if (hooks_.initializeHttpClient) co_await hooks_.initializeHttpClient();
    debugLine("[HttpOverrides] Rhttp client initialized with custom DNS support");
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    debugLine("[HttpOverrides] Failed to initialize rhttp: " + errorText(failure));
    debugLine("[HttpOverrides] Falling back to standard HTTP client");
  }
  readiness_.complete();
}

}  // namespace kq
