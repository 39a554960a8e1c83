#pragma once
// The application's start-up body. Its steps run in a fixed order that the rest of the start-up
// relies on: handlers before anything can fail, the prerequisites started (not awaited) before
// the root app exists, the HTTP overrides queued behind the synchronous part. What belongs to
// other parts of the app (the root app, the window manager, the transport warm-up) comes in as
// hooks, so the order itself stays in one place.
#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/shared_task.h"

namespace kq {

class StartupTimeline;

// Completes once the process-wide HTTP overrides are installed, whether or not the HTTP client
// could be prepared. The start-up gate waits for it, bounded.
class HttpReadiness {
 public:
  static HttpReadiness& instance();
  SharedTask<void> ready() const { return completer_.future(); }
  bool isComplete() const { return completer_.isCompleted(); }
  void complete();

 private:
  Completer<void> completer_;
};

struct AppStartupHooks {
  std::function<void()> installBackgroundReasons;
  // The diagnostics' error hooks, the four diagnostic providers and the secure store's event sink.
  std::function<void()> wireDiagnosticHooks;
  std::function<void()> installErrorHandlers;
  std::function<void()> installHttpDefaults;
  std::function<QCoro::Task<void>()> initializeHttpClient;
  std::function<void()> prewarmBuiltInTransport;
  std::function<QCoro::Task<void>()> runPrerequisites;  // required
  // Creates the root app; `prerequisitesReady` completes when the prerequisites have run.
  std::function<void(SharedTask<void> prerequisitesReady)> runApp;
  // Registers a one-shot callback for after the first frame.
  std::function<void(std::function<void()>)> afterFirstFrame;
  std::function<QCoro::Task<void>()> ensureWindowManagerReady;
  std::function<void(SharedTask<void> prerequisitesReady)> postFrameMaintenance;
};

class AppStartup {
 public:
  static constexpr std::chrono::milliseconds kHttpOverridesBudget{2000};

  AppStartup(StartupTimeline& timeline, Clock& clock, AppStartupHooks hooks,
             HttpReadiness& readiness = HttpReadiness::instance());

  // Synchronous; an error of a step propagates and the later steps do not run.
  void runStartup();
  // Runs its body once per process; later calls return at once.
  QCoro::Task<void> installHttpOverrides();
  // Never fails.
  QCoro::Task<void> initHttpOverridesAtStartup();

 private:
  void onFirstFrame();
  std::string elapsedMs() const;

  StartupTimeline& timeline_;
  Clock& clock_;
  AppStartupHooks hooks_;
  HttpReadiness& readiness_;
  std::optional<SharedTask<void>> prerequisites_;
  std::chrono::steady_clock::time_point started_{};
  bool httpOverridesStarted_ = false;
};

}  // namespace kq
