#pragma once
// The encrypted debug-log session that a 2FA grant opens: a fresh random key in memory only, the
// debug token, the session's log file and its expiry. While it is active every appLog line is
// sealed under the key into the file; at expiry, a disable, an account change or a new session the
// key is zeroed and dropped, so lines of an ended session can no longer be read by anyone.
//
// `enableGeneration` lets an enable that was overtaken (cancelled, or a newer one started) stop at
// its next check; `sessionEpoch` lets a log read that began under one session publish nothing once
// it ended. The debug token is never logged. UI thread only; the file work runs on workers.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/observable.h"
#include "client/foundation/enums/telemetry_enums.h"

namespace kq {

class SecureLogger {
 public:
  using Time = std::chrono::system_clock::time_point;
  // Answers whether the grant's scope (airport, account, device) still holds; a throw counts as no.
  using ScopeCheck = std::function<bool()>;
  // The debug log file (debugLogFile's normal variant); with `create` the folder and file are made.
  using LogFileSource = std::function<std::optional<std::filesystem::path>(bool create)>;

  static constexpr std::uintmax_t kAppLogTailBytes = 196'608;

  explicit SecureLogger(Clock& clock = Clock::system(), LogFileSource logFile = {});
  SecureLogger(const SecureLogger&) = delete;
  SecureLogger& operator=(const SecureLogger&) = delete;
  static SecureLogger& instance();

  // Opens a session for the token for at most `duration` and never past the token's expiry.
  // ArgumentError "debug_token is invalid" / "debug logging duration must be positive"; StateError
  // "debug token expired" when the token's expiry is not in the future.
  QCoro::Task<void> enableFromToken(std::string token, std::chrono::milliseconds duration, ScopeCheck scopeCheck);
  // Ends any previous session, empties the log file and starts the new one, unless `generation`
  // was overtaken or the scope moved meanwhile. StateError "debug token expired before logging
  // enable" when the token expired during the file work.
  QCoro::Task<void> startSession(Time tokenExpiry, std::string token, std::chrono::milliseconds duration,
                                 std::uint64_t generation, ScopeCheck scopeCheck);

  // Ends the session: with bumpGeneration an enable in flight stops at its next check; with
  // turnOff the debug-mode flag goes off.
  void end(bool turnOff, bool bumpGeneration);
  void disableDebugLogging() { end(true, true); }
  // Before the login generation rises: an enable in flight is cancelled and a 2FA session ends.
  void endForLoginChange();

  bool active() const;
  std::optional<DebugLogSessionType> sessionType() const { return sessionType_; }
  std::optional<Time> expiresAt() const { return expiresAt_; }
  const std::optional<std::string>& debugToken() const { return debugToken_; }
  std::uint64_t sessionEpoch() const { return sessionEpoch_; }
  std::uint64_t enableGeneration() const { return enableGeneration_; }
  bool enablePending() const { return pendingEnableType_.has_value(); }
  // The session's log file as the resolver names it, without creating it; none when it cannot.
  std::optional<std::filesystem::path> currentLogPath() const;

  // True while a session is active.
  ObservableValue<bool>& debugModeFlag() { return debugModeFlag_; }
  // The last text the log viewer produced; empty after a session ends.
  ObservableValue<std::string>& logText() { return logText_; }

  // The opened lines of the newest 192 KiB of the session's log; empty without a session, for a
  // missing file or on any failure.
  QCoro::Task<std::string> readAppLogTail() const;

 private:
  Clock& clock_;
  LogFileSource logFile_;
  std::optional<std::string> debugToken_;
  std::optional<DebugLogSessionType> sessionType_;
  std::optional<std::filesystem::path> file_;
  std::optional<Time> expiresAt_;
  TimerHandle expiryTimer_;
  std::uint64_t sessionEpoch_ = 0;
  std::uint64_t enableGeneration_ = 0;
  std::optional<DebugLogSessionType> pendingEnableType_;
  ObservableValue<bool> debugModeFlag_{false};
  ObservableValue<std::string> logText_;
};

}  // namespace kq
