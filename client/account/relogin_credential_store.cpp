/*
 * Keeps one sealed record in the secure store through a queue: the public calls only enqueue, and
 * the coroutines ending in "Now" do the work one at a time. A delete the store refuses is
 * remembered in `clearOwed_`, which loading and rebinding settle first and which a successful
 * write of a new record cancels. The timer's retry passes through the same queue, so it cannot
 * slip between the read and the write of a rebind.
 */
#include "client/account/relogin_credential_store.h"

#include <exception>
#include <utility>

#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {

QCoro::Task<std::optional<ReloginCredentials>> ReloginCredentialStore::load() {
  return queue_.enqueue([this] { return loadNow(); });
}

QCoro::Task<bool> ReloginCredentialStore::remember(ReloginCredentials credentials, std::function<bool()> stillCurrent) {
  return queue_.enqueue([this, credentials = std::move(credentials), stillCurrent = std::move(stillCurrent)] {
    return rememberNow(credentials, stillCurrent);
  });
}

QCoro::Task<bool> ReloginCredentialStore::save(ReloginCredentials credentials, std::string newDigest) {
  return queue_.enqueue([this, credentials = std::move(credentials), newDigest = std::move(newDigest)] {
    return saveNow(credentials, newDigest);
  });
}

QCoro::Task<bool> ReloginCredentialStore::clear() {
  return queue_.enqueue([this] { return clearNow(); });
}

QCoro::Task<std::optional<ReloginCredentials>> ReloginCredentialStore::loadNow() {
  if (!co_await settleOwedClear()) co_return std::nullopt;
  std::optional<std::string> text;
  try {
    text = co_await store_.read(kEntry);
  } catch (const std::exception& e) {
    appLog("[SessionAutoRelogin] credential read failed (" + errorTypeName(e) + ")");
    co_return std::nullopt;
  }
  if (!text) co_return std::nullopt;
  co_return ReloginCredentials::parse(*text);
}

QCoro::Task<bool> ReloginCredentialStore::rememberNow(ReloginCredentials credentials,
                                                      std::function<bool()> stillCurrent) {
  // Asked only now, at its turn in the queue, because the sign-in may have changed while earlier
  // operations ran. An empty function means no condition.
  if (stillCurrent && !stillCurrent()) co_return false;
  try {
    co_await store_.write(kEntry, credentials.toJsonText());
  } catch (const std::exception& e) {
    appLog("[SessionAutoRelogin] credential save failed (" + errorTypeName(e) + ")");
    co_return false;
  }
  // The new record replaced whatever an owed clear was to remove.
  clearOwed_ = false;
  owedClearTimer_.cancel();
  co_return true;
}

QCoro::Task<bool> ReloginCredentialStore::saveNow(ReloginCredentials credentials, std::string newDigest) {
  // Calls the inner form directly: waiting here for a queued load would wait for a turn that comes
  // only after this operation ends. An owed clear that still fails reads as no record, so nothing
  // is rebound.
  std::optional<ReloginCredentials> stored = co_await loadNow();
  // The digest is compared as well, so a late rebind from an older session cannot take over a
  // record bound since.
  if (!stored || !stored->sameSignIn(credentials) || stored->sessionDigest != credentials.sessionDigest)
    co_return false;
  stored->sessionDigest = std::move(newDigest);
  try {
    co_await store_.write(kEntry, stored->toJsonText());
  } catch (const std::exception& e) {
    appLog("[SessionAutoRelogin] credential rebind failed (" + errorTypeName(e) + ")");
    co_return false;
  }
  co_return true;
}

QCoro::Task<bool> ReloginCredentialStore::clearNow() {
  std::string failure;
  try {
    // A store that is not ready for this entry would drop the delete and still return.
    if (co_await store_.awaitReady(kEntry)) {
      co_await store_.remove(kEntry);
      clearOwed_ = false;
      owedClearTimer_.cancel();
      co_return true;
    }
    failure = "not_ready";
  } catch (const std::exception& e) {
    failure = errorTypeName(e);
  }
  // Only the first failure is logged; retries of a clear already owed stay silent.
  if (!clearOwed_) appLog("[SessionAutoRelogin] credential clear failed (" + failure + ")");
  clearOwed_ = true;
  // A repeated failure keeps the running timer instead of restarting its interval.
  if (!owedClearTimer_.active())
    owedClearTimer_ = clock_.periodic(kOwedClearInterval, [this] { onOwedClearTick(); });
  co_return false;
}

QCoro::Task<bool> ReloginCredentialStore::settleOwedClear() {
  if (!clearOwed_) co_return true;
  co_return co_await clearNow();
}

void ReloginCredentialStore::onOwedClearTick() {
  if (!clearOwed_) {
    owedClearTimer_.cancel();
    return;
  }
  // `retrying_` stays set until the queued retry has finished, so ticks during a slow store do not
  // pile up further retries.
  if (retrying_ || store_.mode() == StorageKeyMode::locked) return;
  retrying_ = true;
  spawnDetached(retryOwedClear(), "ReloginCredentialStore.retryOwedClear");
}

QCoro::Task<void> ReloginCredentialStore::retryOwedClear() {
  auto settle = queue_.enqueue([this] { return settleOwedClear(); });
  co_await std::move(settle);
  retrying_ = false;
}

}  // namespace kq
