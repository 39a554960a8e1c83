#pragma once
// The application lifecycle as the window reports it, and the screen states that follow it: the
// root shell refreshes at most every 45 s on return and pauses the entry pool while away, the
// support chat stops and restarts its 3 s poll, the start-up gate re-checks the session on return.
// Each observer registers itself when created and leaves when destroyed. UI thread only.
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <QtCore/qnamespace.h>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/net/app_lifecycle_source.h"

namespace kq {

class EntryPool;

// Qt's application state as a lifecycle state: active is resumed, suspended is paused.
AppLifecycleState lifecycleStateOf(Qt::ApplicationState state);

// The process's lifecycle source, fed by the desktop window with each state change.
class AppLifecycleBroadcast : public AppLifecycleSource {
 public:
  static AppLifecycleBroadcast& instance();

  void registerObserver(AppLifecycleObserver& observer) override { observers_.insert(&observer); }
  void removeObserver(AppLifecycleObserver& observer) { observers_.erase(&observer); }
  void report(AppLifecycleState state);
  // None before the first report.
  std::optional<AppLifecycleState> current() const { return current_; }

 private:
  std::set<AppLifecycleObserver*> observers_;
  std::optional<AppLifecycleState> current_;
};

// An observer that is registered for as long as it lives.
class ScopedLifecycleObserver : public AppLifecycleObserver {
 public:
  explicit ScopedLifecycleObserver(AppLifecycleBroadcast& source) : source_(source) { source_.registerObserver(*this); }
  ~ScopedLifecycleObserver() override { source_.removeObserver(*this); }
  ScopedLifecycleObserver(const ScopedLifecycleObserver&) = delete;
  ScopedLifecycleObserver& operator=(const ScopedLifecycleObserver&) = delete;

 protected:
  AppLifecycleBroadcast& source_;
};

struct RootShellLifecycleHost {
  std::function<QCoro::Task<void>()> requestRefresh;
  std::function<bool()> initialTunnelCheckDone;
  std::function<bool()> shown;
  EntryPool* entryPool = nullptr;
  std::function<void(bool)> setCoreForeground;  // the core host's foreground flag
};

class RootShellLifecycle : public ScopedLifecycleObserver {
 public:
  static constexpr std::chrono::milliseconds kRefreshSpacing{45000};

  RootShellLifecycle(AppLifecycleBroadcast& source, Clock& clock, RootShellLifecycleHost host);
  ~RootShellLifecycle() override;

  void onAppLifecycleChanged(AppLifecycleState state) override;
  // Refreshes unless one runs or the last began less than 45 s ago. A failure goes on to the
  // global handler; the running mark is cleared either way.
  void throttledRefresh();
  // Starts the entry pool's foreground monitoring once the initial tunnel check is done, while the
  // shell is shown and the window is in front (or has not reported yet).
  void startForegroundOnce();

  bool throttleRunning() const { return *running_; }
  bool foregroundStarted() const { return foregroundStarted_; }

 private:
  Clock& clock_;
  RootShellLifecycleHost host_;
  std::shared_ptr<bool> running_ = std::make_shared<bool>(false);  // outlives this while a refresh runs
  std::optional<std::chrono::steady_clock::time_point> lastRefresh_;
  bool foregroundStarted_ = false;
};

struct ChatLifecycleHost {
  std::function<std::string()> sessionStatus;
  std::function<std::optional<std::string>()> sessionId;
  std::function<void()> pollOnce;
};

class ChatPollLifecycle : public ScopedLifecycleObserver {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{3000};

  ChatPollLifecycle(AppLifecycleBroadcast& source, Clock& clock, ChatLifecycleHost host);
  void onAppLifecycleChanged(AppLifecycleState state) override;
  bool polling() const { return timer_.active(); }

 private:
  Clock& clock_;
  ChatLifecycleHost host_;
  TimerHandle timer_;
};

struct AuthGateLifecycleHost {
  // Shown, signed in, not checking the session and with its other busy flags clear.
  std::function<bool()> mayRecheck;
  // Hands a session-refresh attempt bound to the current login generation and airport id to the
  // re-login scheduler.
  std::function<void()> scheduleSessionRefresh;
};

class AuthGateLifecycle : public ScopedLifecycleObserver {
 public:
  AuthGateLifecycle(AppLifecycleBroadcast& source, AuthGateLifecycleHost host)
      : ScopedLifecycleObserver(source), host_(std::move(host)) {}
  void onAppLifecycleChanged(AppLifecycleState state) override;

 private:
  AuthGateLifecycleHost host_;
};

}  // namespace kq
