/*
 * Opens, expires and closes a sealed logging session, and reads its log back. enableFromToken
 * validates the token and takes a new generation; startSession ends the old session, empties the
 * file on a worker and, if nothing overtook it, creates the key and hands it to DebugLogSession.
 * Closing goes through end, whether it comes from the timer, a disable, a login change or the next
 * session. After the wait for the worker the generation and scope are checked again, because other
 * calls may have run on the UI thread meanwhile.
 */
#include "client/telemetry/secure_logger.h"

#include <algorithm>
#include <array>
#include <exception>

#include <openssl/crypto.h>

#include "client/foundation/async/worker.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/log/debug_log_session.h"
#include "client/foundation/log/sealed_line.h"
#include "client/foundation/log/sealed_tail.h"
#include "client/foundation/text/iso_time.h"
#include "client/foundation/text/strings.h"
#include "client/telemetry/debug_grant.h"

namespace kq {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kWorkerName = "kq-debug-log";

// An empty check counts as no, just like one that throws, so a session cannot start without a
// scope that was confirmed.
bool holds(const SecureLogger::ScopeCheck& check) {
  try {
    return check && check();
  } catch (...) {
    return false;
  }
}

std::chrono::milliseconds millisUntil(SecureLogger::Time later, SecureLogger::Time now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(later - now);
}

}  // namespace

SecureLogger::SecureLogger(Clock& clock, LogFileSource logFile) : clock_(clock), logFile_(std::move(logFile)) {
  if (!logFile_) logFile_ = [](bool create) { return debugLogFile(create, false); };
}

SecureLogger& SecureLogger::instance() {
  static auto* logger = new SecureLogger;  // never destroyed: appLog may run during exit
  return *logger;
}

// Both parts are needed: DebugLogSession is shared and may hold a session begun elsewhere, or may
// have ended while sessionType_ is still set.
bool SecureLogger::active() const { return sessionType_.has_value() && DebugLogSession::active(); }

std::optional<fs::path> SecureLogger::currentLogPath() const {
  try {
    return logFile_(false);
  } catch (...) {
    return std::nullopt;
  }
}

QCoro::Task<void> SecureLogger::enableFromToken(std::string token, std::chrono::milliseconds duration,
                                                ScopeCheck scopeCheck) {
  if (!isDebugToken(token)) throw ArgumentError("debug_token is invalid");
  if (duration <= 0ms) throw ArgumentError("debug logging duration must be positive");
  const auto expiry = debugTokenExpiry(token);
  const Time now = clock_.now();
  // A token whose expiry cannot be read is treated as expired.
  if (!expiry || *expiry <= now) throw StateError("debug token expired");
  // Taking a new number overtakes an enable still waiting for its worker; it will see the
  // difference and stop.
  const std::uint64_t generation = ++enableGeneration_;
  pendingEnableType_ = DebugLogSessionType::airportTwoFactor;
  // The exception is held back so that the pending mark is cleared on success and failure alike
  // before the caller sees the error.
  std::exception_ptr failure;
  try {
    if (generation == enableGeneration_ && holds(scopeCheck))
      co_await startSession(*expiry, trimmed(token), std::min(duration, millisUntil(*expiry, now)), generation,
                            scopeCheck);
  } catch (...) {
    failure = std::current_exception();
  }
  // An overtaken enable must leave the mark alone, since it may now belong to a newer one.
  if (generation == enableGeneration_) pendingEnableType_.reset();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> SecureLogger::startSession(Time tokenExpiry, std::string token, std::chrono::milliseconds duration,
                                             std::uint64_t generation, ScopeCheck scopeCheck) {
  // The generation is not raised here, as that would cancel the very enable that is running.
  end(false, false);
  if (generation != enableGeneration_) co_return;
  // A new session starts on an empty file: what an earlier key sealed is unreadable anyway.
  const LogFileSource resolve = logFile_;
  // The lambda holds its own copy of the resolver and not this, because it runs on a worker while
  // the members belong to the UI thread.
  auto prepare = [resolve]() -> std::optional<fs::path> {
    try {
      auto path = resolve(true);
      if (path) writeTextFile(*path, "", WriteMode::write);
      return path;
    } catch (...) {
      return std::nullopt;
    }
  };
  // An empty result does not stop the session: it starts without a file, and reading the tail
  // needs one.
  const std::optional<fs::path> file = co_await runOnWorker(std::move(prepare), kWorkerName);
  if (generation != enableGeneration_ || !holds(scopeCheck)) co_return;
  // The file work took time, so the clock is read again. With 10 min left on the token at first
  // and 5 s spent here, a one-hour request is cut to 9 min 55 s. If the token has run out, the
  // previous session is already gone.
  const Time now = clock_.now();
  if (tokenExpiry <= now) throw StateError("debug token expired before logging enable");
  duration = std::min(duration, millisUntil(tokenExpiry, now));

  std::vector<std::uint8_t> random = secureRandomBytes(kSealKeyBytes);
  std::array<std::uint8_t, kSealKeyBytes> key{};
  std::copy(random.begin(), random.end(), key.begin());
  // Wiped with OPENSSL_cleanse because a plain fill of memory that is not read again may be
  // optimised away.
  OPENSSL_cleanse(random.data(), random.size());
  const Time expiresAt = std::min(now + duration, tokenExpiry);
  file_ = file;
  debugToken_ = std::move(token);
  sessionType_ = DebugLogSessionType::airportTwoFactor;
  // The epoch rises at the start and again at the end, so a reader that noted it can tell that its
  // session is over.
  ++sessionEpoch_;
  expiresAt_ = expiresAt;
  DebugLogSession::begin(key, file, DebugLogSessionType::airportTwoFactor, expiresAt);
  OPENSSL_cleanse(key.data(), key.size());
  // The timer goes through disableDebugLogging, so expiry also cancels an enable in flight and
  // turns the flag off.
  expiryTimer_ = clock_.singleShot(std::max(millisUntil(expiresAt, now), 0ms), [this] { disableDebugLogging(); });
  // Logged before the flag's listeners run: the first load they start already finds the line.
  appLog("[SecureLogger] Encrypted debug logging enabled until " + formatIsoUtc(expiresAt));
  debugModeFlag_.set(true);
}

void SecureLogger::end(bool turnOff, bool bumpGeneration) {
  if (bumpGeneration) {
    ++enableGeneration_;
    pendingEnableType_.reset();
  }
  expiryTimer_.cancel();
  expiresAt_.reset();
  // Only a session of its own: a local diagnostic session someone else began stays.
  if (sessionType_) {
    ++sessionEpoch_;
    DebugLogSession::end();
  }
  debugToken_.reset();
  sessionType_.reset();
  file_.reset();
  logText_.set(std::string());
  if (turnOff) debugModeFlag_.set(false);
}

// The two cases are separate because a new enable may be pending while an older session is still
// active. The generation rises only for a pending enable, so end is told not to raise it again.
void SecureLogger::endForLoginChange() {
  if (pendingEnableType_ == DebugLogSessionType::airportTwoFactor) {
    ++enableGeneration_;
    pendingEnableType_.reset();
  }
  if (sessionType_ == DebugLogSessionType::airportTwoFactor) end(true, false);
}

QCoro::Task<std::string> SecureLogger::readAppLogTail() const {
  if (!active()) co_return std::string();
  // The key and path are copied before the wait, so the read works on one session's data even if
  // that session ends meanwhile. A caller that must not show such text can compare sessionEpoch
  // before and after.
  DebugLogSessionState session = DebugLogSession::snapshot();
  if (!session.key || !session.logFile) co_return std::string();
  auto read = [key = *session.key, file = *session.logFile]() mutable -> std::string {
    std::string text;
    try {
      std::error_code error;
      // On an error file_size returns the largest possible value, which passes the test for more
      // than zero, so the error code must be checked too.
      if (fs::file_size(file, error) > 0 && !error) text = openSealedLines(readNewestBytes(file, kAppLogTailBytes), key);
    } catch (...) {
      text.clear();
    }
    OPENSSL_cleanse(key.data(), key.size());
    return text;
  };
  // The worker's lambda has its own copy of the key by now and wipes it after reading; this wipes
  // the one in the snapshot before the wait.
  OPENSSL_cleanse(session.key->data(), session.key->size());
  std::string text = co_await runOnWorker(std::move(read), kWorkerName);
  co_return text;
}

}  // namespace kq
