#pragma once
// The tools page's way into a debug-log session: the hidden gesture (five title taps, then three
// subtitle taps), the 2FA check with the scope it was asked in, turning the session on and off, and
// the client-logs text (the session's own log and the error journal, refreshed every 5 s while the
// page is shown). The page draws what this holds and calls back `onChanged`. The 2FA code and the
// debug token are never logged. UI thread only.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/observable.h"
#include "client/foundation/enums/telemetry_enums.h"
#include "client/telemetry/debug_grant.h"

namespace kq {

class SecureLogger;

// Who asked for a grant: the airport, the login generation and the device at the time the code
// was sent. A grant is used only while all three still hold.
struct GrantScope {
  std::string airportId;
  std::int64_t accountGeneration = 0;
  std::optional<std::string> deviceId;
};

struct DebugAccessParts {
  SecureLogger* logger = nullptr;  // SecureLogger::instance() when unset
  Clock* clock = nullptr;          // the system clock when unset
  // The current airport id (the built-in default when none is chosen), login generation and
  // device id; a throw counts as a moved scope.
  std::function<GrantScope()> currentScope;
  // "airport.2fa_verify" for the code.
  std::function<QCoro::Task<TwoFactorGrant>(std::string code)> verifyTwoFactor;
  // The always-on error journal's opened tail.
  std::function<QCoro::Task<std::string>()> readErrorJournalTail;
  // This build talks V3 only: the session logs locally and no remote tail is asked for.
  DebugLogTransportMode mode = DebugLogTransportMode::localOnly;
};

// The text a 2FA or enable failure shows.
std::string describeTwoFactorError(std::exception_ptr error, bool chinese);

class DebugAccess {
 public:
  static constexpr std::chrono::seconds kRefreshInterval{5};

  // What a tap asks of the page: a toast and/or the 2FA dialog.
  struct Tap {
    std::optional<std::string> toast;
    bool openDialog = false;
    bool operator==(const Tap&) const = default;
  };
  // The dialog's answer to a code: an error to show under the field, or the grant and its scope.
  struct Verdict {
    std::optional<std::string> error;
    std::optional<TwoFactorGrant> grant;
    GrantScope scope;
  };

  // `shown` tells whether the page is on screen; loads and refreshes run only then.
  DebugAccess(DebugAccessParts parts, bool chinese, std::function<bool()> shown);
  ~DebugAccess();
  DebugAccess(const DebugAccess&) = delete;
  DebugAccess& operator=(const DebugAccess&) = delete;

  // Follows the session's flag and published text; starts the refresh when a session is active.
  void setUp();
  std::function<void()> onChanged;

  Tap onTitleTap();
  Tap onSubtitleTap();
  int titleTaps() const { return titleTaps_; }
  int subtitleTaps() const { return subtitleTaps_; }

  GrantScope captureScope() const;
  bool scopeMatches(const GrantScope& scope) const;
  // The dialog's check of a code. `dialogGone` is asked after the panel answered: a gone dialog
  // gets no verdict (none).
  QCoro::Task<std::optional<Verdict>> checkCode(std::string code, std::function<bool()> dialogGone);
  // After the dialog closed with a grant: one turn of the event loop, then the enable when page and
  // scope still hold. Answers whether the session was turned on.
  QCoro::Task<bool> enableAfterDialog(TwoFactorGrant grant, GrantScope scope);
  // Turns the session on for the grant; StateError with the reason otherwise.
  QCoro::Task<void> enableDebugMode(TwoFactorGrant grant, GrantScope scope);
  void disableDebugMode();
  // Reads the logs into `logText`; skipped while a load runs.
  QCoro::Task<void> loadLogs();
  void startAutoRefresh();
  // Empties the session's log file.
  QCoro::Task<void> clearDebugLog();

  bool debugMode() const { return debugMode_; }
  bool logsLoading() const { return logsLoading_; }
  const std::string& logText() const { return logText_; }
  std::string statusText() const;
  std::optional<std::string> currentLogPath() const;
  SecureLogger& logger() const { return *logger_; }
  bool chinese() const { return chinese_; }

 private:
  std::string pick(std::string_view zh, std::string_view en) const;
  void changed();
  void requireScope(const GrantScope& scope) const;

  DebugAccessParts parts_;
  SecureLogger* logger_;
  Clock& clock_;
  bool chinese_;
  std::function<bool()> shown_;
  int titleTaps_ = 0;
  int subtitleTaps_ = 0;
  bool debugMode_ = false;
  bool logsLoading_ = false;
  bool setUp_ = false;
  std::string logText_;
  TimerHandle refreshTimer_;
  Subscription flagFollow_;
  Subscription textFollow_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kq
