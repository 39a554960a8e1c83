#pragma once
// The periodic renewal of a signed-in session with the client mutation "session.refresh": at most
// once every 12 hours per (airport, device, session token). The attempt time is written to the
// preferences before the request, so a failing request is not repeated within the 12 hours either;
// only a session-ending answer leads anywhere, and only to the gate's re-verification. The guard is
// tested again after every wait. UI thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"

namespace kq {

class PreferencesStore;

struct SessionRefreshIdentity {
  std::string airportId;
  std::string deviceId;
  std::string sessionToken;
  std::int64_t loginGeneration = 0;
};

inline constexpr std::string_view kSessionRefreshAttemptPrefix = "session_refresh_attempt_v1_";

// The prefix and the SHA-256 of the compact JSON array [airport id, device id, session token]; also
// the preference key of the last attempt (milliseconds since the epoch).
std::string sessionRefreshAttemptKey(const SessionRefreshIdentity& identity);

struct SessionRefresherParts {
  std::function<QCoro::Task<std::optional<SessionRefreshIdentity>>()> loadIdentity;
  // The provider selection the mutation is sent through; none without an airport configuration.
  std::function<QCoro::Task<std::optional<nlohmann::ordered_json>>(SessionRefreshIdentity identity)> loadSelection;
  // "session.refresh" with empty parameters for the identity's login generation; the answer's data.
  std::function<QCoro::Task<nlohmann::ordered_json>(SessionRefreshIdentity identity, nlohmann::ordered_json selection)>
      sendRefresh;
  std::function<PreferencesStore&()> preferences;
  Clock* clock = nullptr;
  std::function<void(bool refreshed, std::int64_t expiresInSeconds)> resultHook = {};
};

class SessionRefresher {
 public:
  static constexpr std::chrono::hours kInterval{12};

  explicit SessionRefresher(SessionRefresherParts parts);
  // Over the process's airport, session, key, store and panel services.
  static SessionRefresher& instance();
  SessionRefresher(const SessionRefresher&) = delete;
  SessionRefresher& operator=(const SessionRefresher&) = delete;

  // Never throws. `onSessionEnded` runs (awaited) when the panel answers that the session ended
  // and the guard still holds.
  QCoro::Task<void> run(std::function<bool()> guard, std::function<QCoro::Task<void>()> onSessionEnded);

  bool inFlight(const std::string& key) const { return keysInFlight_.count(key) != 0; }

 private:
  QCoro::Task<void> attempt(std::function<bool()> guard, std::function<QCoro::Task<void>()> onSessionEnded,
                            SessionRefreshIdentity identity, std::string key);
  // Drops the attempt times of other sessions that are past the interval, so the keys of old
  // sessions do not pile up in the preferences.
  static void pruneStaleAttempts(PreferencesStore& prefs, const std::string& keep, std::int64_t nowMs);

  SessionRefresherParts parts_;
  std::set<std::string> keysInFlight_;
};

}  // namespace kq
