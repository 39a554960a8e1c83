/*
 * Holds the state behind the debug-log page: tap counters, a mirror of the logger's active flag,
 * and the text to show. Control runs from the taps to checkCode(), which pairs a grant with the
 * scope captured before the request, then through enableAfterDialog() to enableDebugMode(), which
 * hands the token to the SecureLogger. setUp() must run first, since its subscription to the
 * logger's flag is what updates debugMode_ and starts or stops the refresh timer. Coroutines keep
 * a weak_ptr to alive_ and test it after a suspension, before they touch a member again.
 */
#include "client/support/debug_access.h"

#include <ctime>
#include <utility>
#include <vector>

#include <qcoro/qcorotimer.h>

#include "client/foundation/async/detached.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/text/text_units.h"
#include "client/telemetry/secure_logger.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

std::string withoutPrefix(std::string text, std::string_view prefix) {
  if (std::string_view(text).substr(0, prefix.size()) == prefix) text = trimmed(std::string_view(text).substr(prefix.size()));
  return text;
}

std::string withoutFirst(std::string text, std::string_view part) {
  if (const auto at = text.find(part); at != std::string::npos) text.erase(at, part.size());
  return text;
}

// Local date, a blank and the time of day with milliseconds.
std::string localTimeText(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis < 0 ? millis + 1000 : millis));
  return std::string(text) + fraction;
}

std::string modeText(DebugLogTransportMode mode) {
  switch (mode) {
    case DebugLogTransportMode::legacyRemote: return "app logs + runtime core bridge + remote debug tail";
    case DebugLogTransportMode::localOnly: return "app logs + runtime core bridge";
    case DebugLogTransportMode::unavailable: return "unavailable";
  }
  return "unavailable";
}

}  // namespace

// Rethrows the error to choose the text by its type. Handlers are tried from the top, so the
// specific types stand above std::exception.
std::string describeTwoFactorError(std::exception_ptr error, bool chinese) {
  std::string text;
  try {
    if (error) std::rethrow_exception(error);
  } catch (const ArgumentError&) {
    return chinese ? "请输入 6 位验证码" : "Enter the 6-digit code.";
  } catch (const EncryptedHttpException& e) {
    // Both prefixes are tried in turn: " Invalid parameters: too many tries " is shown as "too
    // many tries".
    text = withoutPrefix(withoutPrefix(trimmed(e.message()), "Invalid parameters: "), "EncryptedHttpException: ");
  } catch (const StateError& e) {
    text = trimmed("Bad state: " + e.message());
  } catch (const std::exception& e) {
    text = trimmed(withoutFirst(e.what(), "Exception: "));
  } catch (...) {
  }
  // The text is still empty for a null error, for an exception that no typed handler took, or for
  // a message that was only blanks.
  if (text.empty()) return chinese ? "2FA 验证失败" : "2FA verification failed.";
  return text;
}

DebugAccess::DebugAccess(DebugAccessParts parts, bool chinese, std::function<bool()> shown)
    : parts_(std::move(parts)),
      logger_(parts_.logger ? parts_.logger : &SecureLogger::instance()),
      clock_(parts_.clock ? *parts_.clock : Clock::system()),
      chinese_(chinese),
      shown_(std::move(shown)) {
  logText_ = statusText();
  debugMode_ = logger_->active();
}

// Expires the weak pointers of suspended coroutines and of the scope check given to the logger, so
// that they stop before using this object.
DebugAccess::~DebugAccess() { alive_.reset(); }

std::string DebugAccess::pick(std::string_view zh, std::string_view en) const {
  return std::string(chinese_ ? zh : en);
}

void DebugAccess::changed() {
  if (onChanged) onChanged();
}

void DebugAccess::setUp() {
  if (setUp_) return;
  setUp_ = true;
  debugMode_ = logger_->active();
  const std::string& published = logger_->logText().value();
  logText_ = published.empty() ? statusText() : published;
  flagFollow_ = logger_->debugModeFlag().subscribe([this](bool on) {
    // Set first, because startAutoRefresh() returns without loading while debugMode_ is false.
    debugMode_ = on;
    // A load from before the flip may still be suspended; clearing its mark lets the immediate
    // load of startAutoRefresh() run.
    logsLoading_ = false;
    logText_ = statusText();
    if (on) {
      startAutoRefresh();
    } else {
      refreshTimer_.cancel();
    }
    changed();
  });
  textFollow_ = logger_->logText().subscribe([this](const std::string& text) {
    // loadLogs() stores the text in logText_ before publishing it, so its own publication ends
    // here without a second onChanged. An empty text leaves the current one in place.
    if (text.empty() || text == logText_) return;
    logText_ = text;
    changed();
  });
  if (debugMode_) startAutoRefresh();
}

DebugAccess::Tap DebugAccess::onTitleTap() {
  if (debugMode_ || titleTaps_ >= 5) return {};
  // Four taps stay silent; the fifth takes the count from 4 to 5 and on to 6, which opens the
  // subtitle stage and makes further title taps do nothing until a reset.
  if (++titleTaps_ < 5) return {};
  subtitleTaps_ = 0;
  titleTaps_ = 6;
  return {pick("继续点击副标题 3 次以验证调试权限", "Tap the subtitle 3 times to verify debug access."), false};
}

DebugAccess::Tap DebugAccess::onSubtitleTap() {
  if (debugMode_ || titleTaps_ < 5) return {};
  if (++subtitleTaps_ >= 3) {
    titleTaps_ = 0;
    subtitleTaps_ = 0;
    return {std::nullopt, true};
  }
  const std::string left = std::to_string(3 - subtitleTaps_);
  return {chinese_ ? "还需点击副标题 " + left + " 次" : left + " more tap(s)", false};
}

GrantScope DebugAccess::captureScope() const { return parts_.currentScope(); }

bool DebugAccess::scopeMatches(const GrantScope& scope) const {
  try {
    const GrantScope now = parts_.currentScope();
    if (now.airportId != scope.airportId || now.accountGeneration != scope.accountGeneration) return false;
    // The device is compared only if it was known when the scope was captured: a scope without one
    // still matches after a device id appears.
    return !scope.deviceId || scope.deviceId->empty() || now.deviceId == scope.deviceId;
  } catch (...) {
    return false;
  }
}

void DebugAccess::requireScope(const GrantScope& scope) const {
  if (!scopeMatches(scope)) throw StateError("debug grant scope changed; retry 2FA");
}

QCoro::Task<std::optional<DebugAccess::Verdict>> DebugAccess::checkCode(std::string code,
                                                                      std::function<bool()> dialogGone) {
  const bool chinese = chinese_;
  const std::string entered = trimmed(code);
  // Only the length after trimming is tested, in UTF-16 units: " 123456 " passes, "12345" is
  // refused without a request.
  if (utf16Length(entered) != 6) co_return Verdict{pick("请输入 6 位验证码", "Enter the 6-digit code."), {}, {}};
  // Captured before the await, so that a switch of account or airport during the request can be
  // noticed on return.
  const GrantScope scope = captureScope();
  const std::weak_ptr<bool> alive = alive_;
  std::optional<TwoFactorGrant> grant;
  std::exception_ptr failure;
  try {
    grant = co_await parts_.verifyTwoFactor(entered);
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired() || (dialogGone && dialogGone())) co_return std::nullopt;
  if (failure) co_return Verdict{describeTwoFactorError(failure, chinese), {}, {}};
  if (!scopeMatches(scope))
    co_return Verdict{pick("账户或机场已切换，请重新验证", "Account or airport changed; verify again."), {}, {}};
  if (!grant->usable()) co_return Verdict{pick("验证码错误或已过期", "The code is invalid or expired."), {}, {}};
  co_return Verdict{std::nullopt, grant, scope};
}

QCoro::Task<bool> DebugAccess::enableAfterDialog(TwoFactorGrant grant, GrantScope scope) {
  const std::weak_ptr<bool> alive = alive_;
  if (!grant.usable() || !shown_() || !scopeMatches(scope)) co_return false;
  co_await QCoro::sleepFor(0ms);  // the dialog's close runs first
  // Repeated after the pause, since the page can close or the scope can move during it. `alive` is
  // tested first, as the other two read members.
  if (alive.expired() || !shown_() || !scopeMatches(scope)) co_return false;
  co_await enableDebugMode(grant, scope);
  co_return !alive.expired() && shown_() && scopeMatches(scope);
}

QCoro::Task<void> DebugAccess::enableDebugMode(TwoFactorGrant grant, GrantScope scope) {
  requireScope(scope);
  if (parts_.mode == DebugLogTransportMode::unavailable) throw StateError("invalid client transport mode");
  if (!grant.usable()) throw StateError("invalid or expired debug token grant");
  if (!grant.debugToken || grant.debugToken->empty() || !grant.ttl) throw StateError("missing debug token grant");
  if (!grant.remaining(clock_.now())) throw StateError("debug token expired before enable (clock skew or delayed dialog)");
  const auto left = grant.remaining(clock_.now());
  if (!left) throw StateError("debug token expired before local logging enable");
  const std::weak_ptr<bool> alive = alive_;
  // The logger may call this after the object is gone; testing `alive` first keeps `this` from
  // being used then.
  SecureLogger::ScopeCheck check = [alive, this, scope] { return !alive.expired() && scopeMatches(scope); };
  SecureLogger& logger = *logger_;
  // The session lasts for the remaining time, not simply for the ttl: a token with ten minutes
  // left and a ttl of 3600 s gives ten minutes.
  co_await logger.enableFromToken(*grant.debugToken, *left, check);
  if (alive.expired()) co_return;
  requireScope(scope);
  startAutoRefresh();
}

void DebugAccess::disableDebugMode() {
  refreshTimer_.cancel();
  // debugMode_ is left alone here; the flag subscription made in setUp() clears it.
  logger_->disableDebugLogging();
  titleTaps_ = 0;
  subtitleTaps_ = 0;
  changed();
}

std::optional<std::string> DebugAccess::currentLogPath() const {
  if (auto path = logger_->currentLogPath()) return path->string();
  return std::nullopt;
}

std::string DebugAccess::statusText() const {
  if (!logger_->active())
    return pick("调试日志当前处于锁定状态。完成隐藏手势和 2FA 验证后,才会开始记录。",
                "Debug logging is locked. Logs start only after the hidden gesture and 2FA verification succeed.");
  const auto expires = logger_->expiresAt();
  return "Log file: " + currentLogPath().value_or("(pending)") + "\nMode: " + modeText(parts_.mode) +
         "\nEncrypted: AES-GCM per record\nExpires: " + (expires ? localTimeText(*expires) : pick("未知", "unknown"));
}

QCoro::Task<void> DebugAccess::loadLogs() {
  if (logsLoading_) co_return;
  const std::weak_ptr<bool> alive = alive_;
  logsLoading_ = true;
  changed();
  SecureLogger& logger = *logger_;
  // The epoch and the path are fixed before the awaits, so the result can be matched to the
  // session it was read from.
  const std::uint64_t epoch = logger.sessionEpoch();
  const std::optional<std::string> path = currentLogPath();
  std::exception_ptr failure;
  try {
    if (!logger.active()) {
      logText_ = statusText();
    } else {
      std::vector<std::string> parts;
      if (path) {
        const std::string app = co_await logger.readAppLogTail();
        if (!trimView(app).empty()) parts.push_back("== App logs ==\n" + app);
      }
      if (alive.expired()) co_return;
      if (parts_.readErrorJournalTail) {
        const std::string journal = co_await parts_.readErrorJournalTail();
        if (!trimView(journal).empty()) parts.push_back("== Error journal (always-on) ==\n" + journal);
      }
      if (alive.expired()) co_return;
      if (parts_.mode == DebugLogTransportMode::unavailable) throw StateError("invalid client transport mode");
      if (parts.empty()) parts.push_back(pick("(暂无本地日志内容)", "(no local log content yet)"));
      // A session that ended or was replaced during the reads has its text dropped, even if
      // another one is active now.
      if (logger.active() && logger.sessionEpoch() == epoch) {
        std::string joined;
        for (const std::string& part : parts) joined += (joined.empty() ? "" : "\n\n") + part;
        std::string text = trimmed(joined);
        if (path) text = "Log file: " + *path + "\n\n" + text;
        logText_ = text;
        logger.logText().set(text);
      }
    }
  } catch (...) {
    // Kept until the loading mark is cleared; otherwise one failed read would block later loads.
    failure = std::current_exception();
  }
  if (alive.expired()) co_return;
  logsLoading_ = false;
  changed();
  if (failure) std::rethrow_exception(failure);
}

void DebugAccess::startAutoRefresh() {
  // enableDebugMode() and the flag subscription both call this, so the old timer goes first and
  // only one remains.
  refreshTimer_.cancel();
  if (!debugMode_ || !logger_->active()) return;
  auto load = [this] {
    // Tested at each tick: the timer runs on while the page is hidden, and loading resumes when it
    // is shown again.
    if (shown_() && !logsLoading_) spawnDetached(loadLogs(), "debug log refresh");
  };
  load();
  refreshTimer_ = clock_.periodic(kRefreshInterval, load);
}

QCoro::Task<void> DebugAccess::clearDebugLog() {
  const std::optional<std::string> path = currentLogPath();
  if (!path) {
    logText_ = statusText();
    changed();
    co_return;
  }
  const std::weak_ptr<bool> alive = alive_;
  // Owns a copy of the path and nothing of this object, so the worker can finish after the page
  // has gone.
  auto empty = [file = *path] {
    try {
      writeTextFile(file, "", WriteMode::write);
    } catch (...) {
      // a file that cannot be emptied keeps its sealed lines; nothing to tell
    }
  };
  co_await runOnWorker(std::move(empty), "kq-debug-log");
  if (alive.expired() || !shown_()) co_return;
  logText_ = "Log file: " + *path + "\n\n(cleared)";
  changed();
}

}  // namespace kq
