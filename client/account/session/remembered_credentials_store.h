#pragma once
// The e-mail address and password remembered for the sign-in form. The e-mail and the flags live in
// the preferences store, the password in the secure store; "remember_me" is the commit flag: it is
// set to false before anything changes and back to true only after every value was written and
// read back from disk, so a save that stops half-way leaves nothing to be filled in.
//
// Operations run one at a time in call order, whatever the previous one's outcome, so a load never
// sees half of a save. A change that fails and cannot even put "remember_me" back to false leaves
// the store unsettled: loads yield nothing for the rest of the process run, unless a later
// operation settles it.
//
// A password that must be forgotten (after a password change) but that the secure store would not
// delete stays owed: the preference "remember_password_drop_pending" records it, so that neither a
// restart nor a failing store loses it. While it is owed no load hands out a password; every load
// tries the removal again first (the sign-in screen loads on every visit), and a save, which
// replaces or forgets the password anyway, settles it. Nothing here logs an address or a password.
// UI thread only.
#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/serial_queue.h"

namespace kq {

class PreferencesStore;
class SecureStorage;

struct RememberedCredentials {
  std::string email;                    // may be empty
  std::optional<std::string> password;  // none: not remembered
  bool operator==(const RememberedCredentials&) const = default;
};

class RememberedCredentialsStore {
 public:
  static constexpr const char* kRememberMe = "remember_me";
  static constexpr const char* kEmail = "remember_email";
  static constexpr const char* kPasswordUnavailable = "remember_password_unavailable";
  static constexpr const char* kOlderPassword = "remember_password";
  static constexpr const char* kSecurePassword = "auth_remembered_password";
  static constexpr const char* kDropPending = "remember_password_drop_pending";
  static constexpr const char* kFailure = "remembered credentials persistence failed";

  RememberedCredentialsStore(PreferencesStore& prefs, SecureStorage& secure) : prefs_(prefs), secure_(secure) {}
  RememberedCredentialsStore(const RememberedCredentialsStore&) = delete;
  RememberedCredentialsStore& operator=(const RememberedCredentialsStore&) = delete;
  // Over the process's preferences and secure store, created on first use.
  static RememberedCredentialsStore& instance();

  // What the form may fill in; none while unsettled, without "remember_me" or on a failure (which
  // leaves the store unsettled). A password the secure store cannot give back is simply absent.
  QCoro::Task<std::optional<RememberedCredentials>> load();
  // After a successful sign-in: remembers the trimmed e-mail and the password as typed, or forgets
  // both. StateError "remembered credentials persistence failed".
  QCoro::Task<void> save(std::string email, std::string password, bool remember);
  // Forgets the password, keeps the e-mail (after a password change); nothing unless `stillCurrent`
  // holds when the operation runs. False when the removal failed and is now owed (recorded on disk,
  // see above), true otherwise. Raises as save does only when not even that record could be
  // written.
  QCoro::Task<bool> dropPassword(std::function<bool()> stillCurrent);

  bool unsettled() const { return unsettled_; }

 private:
  QCoro::Task<std::optional<RememberedCredentials>> loadNow();
  QCoro::Task<void> saveNow(std::string email, std::string password, bool remember);
  QCoro::Task<bool> dropPasswordNow(std::function<bool()> stillCurrent);
  // Inside the queue: tries an owed removal again; failures leave it owed.
  QCoro::Task<void> settleOwedDrop();
  QCoro::Task<void> forget();
  QCoro::Task<void> remember(std::string email, std::string password);
  QCoro::Task<void> removePassword();
  // Writes, re-reads the file and compares; StateError kFailure on any difference or failure.
  void writeVerified(const char* key, bool value);
  // Whether the attempt held.
  bool tryWriteVerified(const char* key, bool value) noexcept;
  void mustRemove(const char* key);

  PreferencesStore& prefs_;
  SecureStorage& secure_;
  SerialQueue queue_;
  bool unsettled_ = false;
};

}  // namespace kq
