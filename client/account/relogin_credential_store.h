#pragma once
// The saved re-login credentials in the secure entry "auth_session_relogin_credentials". Every
// operation runs in one queue, in the order called, and none raises: store failures are logged
// (by error type only) and read as "nothing saved".
//
// A clear that the store cannot carry out (it is locked, or not ready for protected values) is not
// reported done. The clear stays owed: until it has gone through, load and save answer as if
// nothing were saved, every later operation tries it first, and a timer tries it once the store
// is no longer locked, so credentials meant to be gone are removed on unlock and never used.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/account/relogin_credentials.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/async/serial_queue.h"

namespace kq {

class SecureStorage;

class ReloginCredentialStore {
 public:
  static constexpr const char* kEntry = "auth_session_relogin_credentials";
  // How often an owed clear looks whether the store has been unlocked.
  static constexpr std::chrono::seconds kOwedClearInterval{30};

  ReloginCredentialStore(SecureStorage& store, Clock& clock) : store_(store), clock_(clock) {}
  ReloginCredentialStore(const ReloginCredentialStore&) = delete;
  ReloginCredentialStore& operator=(const ReloginCredentialStore&) = delete;

  // The saved credentials, none when nothing valid is saved, the read fails or a clear is owed.
  QCoro::Task<std::optional<ReloginCredentials>> load();
  // Saves the credentials when, at its turn in the queue, `stillCurrent` holds; true when written.
  QCoro::Task<bool> remember(ReloginCredentials credentials, std::function<bool()> stillCurrent);
  // Re-binds the saved record to `newDigest`, only when it is still the sign-in of `credentials`
  // bound to the session of `credentials`; true when written.
  QCoro::Task<bool> save(ReloginCredentials credentials, std::string newDigest);
  // True once the entry is gone; false when the store kept it (the clear is then owed).
  QCoro::Task<bool> clear();

  bool clearOwed() const { return clearOwed_; }

 private:
  QCoro::Task<std::optional<ReloginCredentials>> loadNow();
  QCoro::Task<bool> rememberNow(ReloginCredentials credentials, std::function<bool()> stillCurrent);
  QCoro::Task<bool> saveNow(ReloginCredentials credentials, std::string newDigest);
  QCoro::Task<bool> clearNow();
  // Inside the queue: settles an owed clear first; true when nothing is owed any more.
  QCoro::Task<bool> settleOwedClear();
  QCoro::Task<void> retryOwedClear();
  void onOwedClearTick();

  SecureStorage& store_;
  Clock& clock_;
  SerialQueue queue_;
  bool clearOwed_ = false;
  bool retrying_ = false;
  TimerHandle owedClearTimer_;
};

}  // namespace kq
