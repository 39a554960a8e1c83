/*
 * Runs a renewal in two stages: run() loads the identity and claims its key in keysInFlight_, then
 * attempt() checks the selection and the stored time, records a new time and sends the request.
 * One key string serves both the in-memory set, which stops overlapping runs, and the preferences,
 * which stop early repeats. Failures while loading or sending are swallowed; just a session-ending
 * answer has a further effect, through the callback.
 */
#include "client/account/session_refresher.h"

#include "client/account/saved_session_verification.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/foundation/text/sha256_text.h"
#include "client/panel/provider_selection.h"

namespace kq {

namespace {

constexpr std::int64_t kIntervalMs = std::chrono::duration_cast<std::chrono::milliseconds>(SessionRefresher::kInterval).count();

// An exception_ptr can only be inspected by rethrowing it. Code 2002 alone is not enough;
// isSessionEndedError must agree. Other exception types give false.
bool sessionEndedBy(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const EncryptedHttpException& e) {
    return e.code() == 2002 && isSessionEndedError(error);
  } catch (...) {
  }
  return false;
}

}  // namespace

std::string sessionRefreshAttemptKey(const SessionRefreshIdentity& identity) {
  // The JSON quoting keeps the parts apart, so "a","bc" and "ab","c" give different keys.
  // loginGeneration is left out: a new login with the same token shares the attempt time.
  const nlohmann::ordered_json parts = {identity.airportId, identity.deviceId, identity.sessionToken};
  return std::string(kSessionRefreshAttemptPrefix) + sha256Hex(parts.dump());
}

SessionRefresher::SessionRefresher(SessionRefresherParts parts) : parts_(std::move(parts)) {
  if (!parts_.clock) parts_.clock = &Clock::system();
}

QCoro::Task<void> SessionRefresher::run(std::function<bool()> guard,
                                        std::function<QCoro::Task<void>()> onSessionEnded) {
  std::optional<SessionRefreshIdentity> identity;
  try {
    if (!guard()) co_return;
    identity = co_await parts_.loadIdentity();
  } catch (...) {
    co_return;
  }
  if (!identity || identity->airportId.empty() || identity->deviceId.empty() || identity->sessionToken.empty() ||
      !guard())
    co_return;
  std::string key = sessionRefreshAttemptKey(*identity);
  if (!keysInFlight_.insert(key).second) co_return;
  try {
    // Swallowing a failure lets the erase below run; a key left in the set would block later runs
    // for this session.
    co_await attempt(guard, onSessionEnded, *identity, key);
  } catch (...) {
  }
  keysInFlight_.erase(key);
}

QCoro::Task<void> SessionRefresher::attempt(std::function<bool()> guard,
                                            std::function<QCoro::Task<void>()> onSessionEnded,
                                            SessionRefreshIdentity identity, std::string key) {
  const std::optional<nlohmann::ordered_json> selection = co_await parts_.loadSelection(identity);
  if (!selection || !ProviderSelection::allowsV3Mutation("session.refresh", &*selection) || !guard()) co_return;

  PreferencesStore& prefs = parts_.preferences();
  const std::optional<std::int64_t> last = prefs.getInt(key);
  if (!guard()) co_return;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(parts_.clock->now().time_since_epoch()).count();
  // Exactly 12 hours, 43,200,000 ms, is enough for a new attempt; one millisecond less is not.
  if (last && now - *last < kIntervalMs) co_return;  // a time in the future counts as recent, too
  if (!prefs.setInt(key, now)) co_return;
  pruneStaleAttempts(prefs, key, now);
  if (!guard()) {
    // Nothing was sent, so the time must not hold back the next run. An earlier value had already
    // passed the interval, so removing it loses nothing.
    prefs.remove(key);
    co_return;
  }

  // Kept for after the handler, because co_await is not allowed inside a catch block.
  std::exception_ptr failure;
  try {
    const nlohmann::ordered_json answer = co_await parts_.sendRefresh(identity, *selection);
    const auto refreshed = answer.find("refreshed");
    const auto expires = answer.find("expires_in_s");
    if (parts_.resultHook && refreshed != answer.end() && refreshed->is_boolean() && expires != answer.end() &&
        expires->is_number_integer())
      parts_.resultHook(refreshed->get<bool>(), expires->get<std::int64_t>());
  } catch (...) {
    failure = std::current_exception();
  }
  // Every other failure keeps the attempt time: the next try comes after the interval.
  if (failure && sessionEndedBy(failure) && guard() && onSessionEnded) co_await onSessionEnded();
}

void SessionRefresher::pruneStaleAttempts(PreferencesStore& prefs, const std::string& keep, std::int64_t nowMs) {
  for (const std::string& other : prefs.keys()) {
    if (other == keep || other.rfind(kSessionRefreshAttemptPrefix, 0) != 0) continue;
    std::optional<std::int64_t> at;
    try {
      at = prefs.getInt(other);
    } catch (...) {
      continue;
    }
    if (at && nowMs - *at >= kIntervalMs) prefs.remove(other);
  }
}

}  // namespace kq
