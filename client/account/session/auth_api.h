#pragma once
// The account reads of the panel API's account facade: the signed-in user's data object
// ("user.info"), fenced by the login generation of the session data cache so that an answer that
// arrives after a sign-out, a re-login or an account switch is discarded instead of being kept for
// the wrong account, and shared among the concurrent readers of one generation. Other subsystems
// add their stateless account actions to the AuthApi namespace beside their own code. UI thread
// only.
#include <cstdint>
#include <functional>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/in_flight_future.h"
#include "client/foundation/async/observable.h"

namespace kq {

class ActionClient;
class SessionDataCache;

namespace AuthApi {

// The validated sessions of this process: the login generation of every accepted user data object
// of the process's account reads, emitted as it comes (the same generation again is a new event).
ObservableValue<std::int64_t>& sessionValidationEvents();

class AccountReads {
 public:
  // Called with the generation of every accepted, non-empty user data object: the session counts as
  // validated from then on. Nothing by default.
  using SessionValidated = std::function<void(std::int64_t generation)>;

  AccountReads(ActionClient& actions, SessionDataCache& cache) : actions_(actions), cache_(cache) {}
  AccountReads(const AccountReads&) = delete;
  AccountReads& operator=(const AccountReads&) = delete;
  // Over the process-wide action client and session data cache.
  static AccountReads& instance();

  void setSessionValidatedHook(SessionValidated hook) { sessionValidated_ = std::move(hook); }

  // "user.info" for `generation`: the user data object. SessionGenerationChangedError when the
  // generation moved during the request, FormatException for an answer out of shape; either way
  // nothing is stored. A non-empty object is stored in the cache and validates the session; an
  // empty one does neither. Other failures of the request pass unchanged.
  QCoro::Task<nlohmann::ordered_json> fetchUserInfo(std::int64_t generation);
  // The user data object of the current generation; concurrent callers of one generation share one
  // request and its value or error. A new generation starts a request of its own even while an
  // older one runs.
  QCoro::Task<nlohmann::ordered_json> loadUserInfoShared();

 private:
  ActionClient& actions_;
  SessionDataCache& cache_;
  SessionValidated sessionValidated_;
  InFlightFuture<nlohmann::ordered_json> userInfoLoad_;
  std::int64_t userInfoLoadGeneration_ = 0;
};

}  // namespace AuthApi
}  // namespace kq
