/*
 * Keeps a remembered e-mail in the preferences and its password in secure storage. Load, save and
 * drop all pass through one queue, so their multi-step changes to the two stores do not
 * interleave. Stored markers record that the password must not be offered or that its removal is
 * still owed, while unsettled_ blocks loading in memory when not even a marker could be confirmed.
 * Writes are read back before they count as done.
 */
#include "client/account/session/remembered_credentials_store.h"

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/foundation/text/strings.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {
namespace {

[[noreturn]] void persistenceFailed() { throw StateError(RememberedCredentialsStore::kFailure); }

}  // namespace

// The instance is never deleted, so its destructor does not run at exit.
RememberedCredentialsStore& RememberedCredentialsStore::instance() {
  static auto* store = new RememberedCredentialsStore(PreferencesStore::instance(), SecureStorage::instance());
  return *store;
}

QCoro::Task<std::optional<RememberedCredentials>> RememberedCredentialsStore::load() {
  return queue_.enqueue([this] { return loadNow(); });
}

// The lambda passes copies into saveNow's by-value parameters, so the coroutine owns its strings
// across suspensions.
QCoro::Task<void> RememberedCredentialsStore::save(std::string email, std::string password, bool remember) {
  return queue_.enqueue([this, email = std::move(email), password = std::move(password), remember] {
    return saveNow(email, password, remember);
  });
}

// The callback is asked when the queued work starts, not when the call is made, so a change while
// waiting still counts.
QCoro::Task<bool> RememberedCredentialsStore::dropPassword(std::function<bool()> stillCurrent) {
  return queue_.enqueue([this, stillCurrent = std::move(stillCurrent)] { return dropPasswordNow(stillCurrent); });
}

QCoro::Task<std::optional<RememberedCredentials>> RememberedCredentialsStore::loadNow() {
  QCoro::Task<void> settling = settleOwedDrop();
  co_await std::move(settling);
  // After a failure that could not be made safe on disk, nothing is offered until a later save or
  // drop resets the flag.
  if (unsettled_) co_return std::nullopt;
  RememberedCredentials result;
  try {
    prefs_.reload();
    // A missing value counts as off, like a stored false.
    if (prefs_.getBool(kRememberMe) != true) co_return std::nullopt;
    result.email = prefs_.getString(kEmail).value_or("");
    // A removal still owed means the stored password is one the account no longer has.
    if (prefs_.getBool(kPasswordUnavailable) == true || prefs_.getBool(kDropPending) == true) co_return result;
  } catch (...) {
    unsettled_ = true;
    co_return std::nullopt;
  }
  // An unreadable secret only means the password is not filled in.
  try {
    QCoro::Task<std::optional<std::string>> reading = secure_.read(kSecurePassword);
    result.password = co_await std::move(reading);
  } catch (...) {
    result.password.reset();
  }
  co_return result;
}

QCoro::Task<void> RememberedCredentialsStore::saveNow(std::string email, std::string password, bool remember) {
  unsettled_ = true;
  bool failed = false;
  try {
    // Switched off first and back on only as the last step of remember(), so an interruption in
    // between leaves nothing for load to offer.
    writeVerified(kRememberMe, false);
    QCoro::Task<void> change = remember ? this->remember(trimmed(email), password) : forget();
    co_await std::move(change);
  } catch (...) {
    failed = true;
  }
  if (failed) {
    // If the switch is confirmed off, load already returns nothing and the flag can be cleared; it
    // stays set only when that write fails too.
    unsettled_ = !tryWriteVerified(kRememberMe, false);
    persistenceFailed();
  }
  unsettled_ = false;
}

QCoro::Task<void> RememberedCredentialsStore::forget() {
  mustRemove(kEmail);
  QCoro::Task<void> removing = removePassword();
  co_await std::move(removing);
  // Whatever removal was owed went with the rest.
  mustRemove(kDropPending);
  if (prefs_.contains(kEmail)) persistenceFailed();
}

// Both markers have to go once the new password is stored: a leftover kDropPending would make the
// next load delete it, and a leftover kPasswordUnavailable would hide it.
QCoro::Task<void> RememberedCredentialsStore::remember(std::string email, std::string password) {
  if (!prefs_.setString(kEmail, email)) persistenceFailed();
  prefs_.reload();
  if (prefs_.getString(kEmail) != email) persistenceFailed();
  QCoro::Task<void> writing = secure_.write(kSecurePassword, password);
  co_await std::move(writing);
  prefs_.reload();
  QCoro::Task<std::optional<std::string>> reading = secure_.read(kSecurePassword);
  const std::optional<std::string> readBack = co_await std::move(reading);
  // A missing entry differs from the password too, so it fails like a wrong one.
  if (readBack != password) persistenceFailed();
  // The new password took the place of one whose removal may have been owed.
  mustRemove(kDropPending);
  mustRemove(kOlderPassword);
  writeVerified(kPasswordUnavailable, false);
  writeVerified(kRememberMe, true);
}

// Returns true when the password is gone or the request is no longer current, which includes an
// empty callback. False means the removal failed but is recorded as owed; if even that cannot be
// recorded, it throws.
QCoro::Task<bool> RememberedCredentialsStore::dropPasswordNow(std::function<bool()> stillCurrent) {
  if (!stillCurrent || !stillCurrent()) co_return true;
  unsettled_ = true;
  bool failed = false;
  try {
    // Hiding comes before deleting, so a removal that stops halfway still leaves load returning
    // the e-mail alone.
    writeVerified(kPasswordUnavailable, true);
    QCoro::Task<void> removing = removePassword();
    co_await std::move(removing);
  } catch (...) {
    failed = true;
  }
  if (failed) {
    // The e-mail may stay; a password that might still be filled in may not.
    unsettled_ = !tryWriteVerified(kPasswordUnavailable, true) && !tryWriteVerified(kRememberMe, false);
    if (tryWriteVerified(kDropPending, true)) co_return false;
    persistenceFailed();
  }
  unsettled_ = false;
  // A marker this removal could not clear costs one more, harmless, removal later.
  (void)prefs_.remove(kDropPending);
  co_return true;
}

// Finishes a removal that an earlier drop recorded as owed. The record is cleared last, so a
// failure at any earlier step keeps it for another attempt.
QCoro::Task<void> RememberedCredentialsStore::settleOwedDrop() {
  try {
    prefs_.reload();
    if (prefs_.getBool(kDropPending) != true) co_return;
    writeVerified(kPasswordUnavailable, true);
    QCoro::Task<void> removing = removePassword();
    co_await std::move(removing);
    mustRemove(kDropPending);
  } catch (...) {
    // Still owed: the next operation tries again.
  }
}

// Deletes the password from secure storage and the older copy from the preferences, then checks
// that both are gone instead of relying on the calls having returned.
QCoro::Task<void> RememberedCredentialsStore::removePassword() {
  QCoro::Task<void> removing = secure_.remove(kSecurePassword);
  co_await std::move(removing);
  mustRemove(kOlderPassword);
  prefs_.reload();
  QCoro::Task<bool> checking = secure_.containsKey(kSecurePassword);
  const bool secretLeft = co_await std::move(checking);
  if (secretLeft || prefs_.contains(kOlderPassword)) persistenceFailed();
}

void RememberedCredentialsStore::writeVerified(const char* key, bool value) {
  if (!prefs_.setBool(key, value)) persistenceFailed();
  prefs_.reload();
  // An absent value also fails here, even when false was written.
  if (prefs_.getBool(key) != value) persistenceFailed();
}

// For failure paths, where an exception would skip the next fallback.
bool RememberedCredentialsStore::tryWriteVerified(const char* key, bool value) noexcept {
  try {
    writeVerified(key, value);
    return true;
  } catch (...) {
    return false;
  }
}

void RememberedCredentialsStore::mustRemove(const char* key) {
  if (!prefs_.remove(key)) persistenceFailed();
}

}  // namespace kq
