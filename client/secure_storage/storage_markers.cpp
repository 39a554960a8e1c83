// The store's plain markers beside the sealed values: the rescue memo that keeps the fallback
// search from deriving keys that already failed on the same stored text, and the marker of a
// logout whose server-side revocation is still pending.
#include <nlohmann/json.hpp>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/secure_storage/error_journal.h"
#include "client/secure_storage/operation_journal.h"
#include "client/secure_storage/rescue_memo.h"
#include "client/secure_storage/secure_storage.h"
#include "client/secure_storage/storage_keys.h"

namespace kq {

using nlohmann::ordered_json;
using namespace storage_keys;

QCoro::Task<void> SecureStorage::pruneRescueMemo() {
  if (!prefsLoaded_ || !prefs_.contains(rescue_memo::kPreferenceKey)) co_return;
  auto guard = co_await lock_.lock();
  try {
    reloadPreferences();
    const auto text = preferenceText(rescue_memo::kPreferenceKey);
    ordered_json memo = rescue_memo::parse(text);
    const std::size_t before = memo.size();
    rescue_memo::prune(memo, nowSeconds());
    // A memo that is not an object counts as empty and goes.
    if (memo.empty()) {
      prefs_.remove(rescue_memo::kPreferenceKey);
    } else if (memo.size() != before) {
      prefs_.setString(rescue_memo::kPreferenceKey, memo.dump());
    }
  } catch (const std::exception&) {
    // The memo only saves work; what stays is pruned at the next start.
  }
}

QCoro::Task<void> SecureStorage::syncLogoutRevocationMarker(std::optional<ordered_json> journal) {
  if (!journalHasLogout(journal)) {
    co_await removeMarkerQuietly(kLogoutRevocationPending);
    co_return;
  }
  bool failed = false;
  {
    auto guard = co_await lock_.lock();
    const bool existed = prefs_.contains(kLogoutRevocationPending);
    try {
      // The first pending logout's time stays.
      std::string text = preferenceText(kLogoutRevocationPending).value_or(ordered_json{{"since", nowSeconds()}}.dump());
      checkRecoveryWrite(prefs_.setString(kLogoutRevocationPending, text));
    } catch (const std::exception&) {
      failed = true;
      if (!existed) {
        try {
          prefs_.remove(kLogoutRevocationPending);
        } catch (const std::exception&) {
        }
      }
      reloadIdentityStorage();
    }
  }
  if (failed) throw StateError("logout pending marker commit failed");
}

void SecureStorage::reloadIdentityStorage() {
  try {
    reloadPreferences();
  } catch (const std::exception&) {
    for (const char* slot : {"security_client_identity_pending_operation", "security_client_identity_key_bundle",
                             "security_client_identity_auth_operations", "security_desktop_qr_login_operation",
                             "security_client_mutation_operations", "security_device_id_migration_v1"})
      identityReloadSet_.insert(slot);
    throw StateError("identity storage reload failed");
  }
  identityReloadSet_.clear();
}

std::int64_t SecureStorage::nowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
}

void wireStorageMarkers(SecureStorage& store) {
  store.addPostInitTask("prune_rescue_memo", [&store] { return store.pruneRescueMemo(); }, "backup_expiry");
  store.setIdentityJournalSink([](std::string tag, std::string message) {
    spawnDetached(ErrorJournal::instance().append(std::move(tag), std::move(message)), "SecureStorage.identityJournal");
  });
}

}  // namespace kq
