#pragma once
// Whether a saved session is still trusted: one bounded `user.info` request with at most one retry
// inside a fixed budget, and when the panel cannot be reached, the offline trust of 72 hours after
// the last successful validation. A network failure never rejects a session; only a
// session-ending panel answer does, and only once its teardown is confirmed. UI thread only.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/account/session/session_end_errors.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/enums/account_enums.h"

namespace kq {

inline constexpr std::chrono::hours kOfflineTrustWindow{72};

struct OfflineTrustReading {
  OfflineTrustState state = OfflineTrustState::absent;
  std::optional<std::chrono::milliseconds> age;  // none when absent or unreadable
};

// Reads "auth_last_validated_at" through `read` (none: absent; a throw: unreadable). A time in
// the future or older than 72 hours has expired.
OfflineTrustReading readOfflineTrust(const std::function<std::optional<std::int64_t>()>& read, Clock& clock);
bool isOfflineTrustValid(const std::function<std::optional<std::int64_t>()>& read, Clock& clock);

struct SavedSessionCheck {
  bool authenticated = false;
  bool verifyInBackground = false;
  bool unverified = false;
  bool superseded = false;
  // The check for an outcome of the verification, and the detail of "auth.session.verify.done".
  static SavedSessionCheck of(SavedSessionVerification outcome);
  static const char* doneDetail(SavedSessionVerification outcome);
};

enum class SavedSessionAttempt { accepted, rejected, inconclusive, superseded };

using MarkFunction = std::function<void(const std::string& stage, const std::string& detail)>;
using DebugFunction = std::function<void(const std::string& line)>;

// One request under its time-out, its outcome read from its failure; marks under `name`.
QCoro::Task<SavedSessionAttempt> attemptSavedSessionRequest(bool isRetry, std::string name,
                                                            std::function<QCoro::Task<void>()> request,
                                                            MarkFunction mark, DebugFunction debug,
                                                            std::chrono::milliseconds timeout, Clock& clock);

struct SavedSessionRun {
  std::function<QCoro::Task<void>()> request;
  std::function<bool()> guard;
  std::chrono::milliseconds attemptTimeout{5000};
  bool retryAllowed = true;
  std::optional<std::chrono::milliseconds> retryTimeout;  // none: the budget leaves no retry
  // The offline-trust reader; absent when offline trust is not used.
  std::function<OfflineTrustReading()> offlineTrust;
  // The teardown of a rejected session: true done, false not confirmed, none already running.
  std::function<QCoro::Task<std::optional<bool>>()> onRejected;
  MarkFunction mark;
  DebugFunction debug;
  std::string traceName = "auth.session.request";
};

QCoro::Task<SavedSessionVerification> runSavedSessionVerification(SavedSessionRun run, Clock& clock);

}  // namespace kq
