// The identity slot write of the secure store: the compare-and-set under the store lock that every
// scoped identity entry goes through. A write of the authentication operations journal keeps the
// logout revocation marker in step: set before a journal with a pending logout is written (a marker
// that cannot be set abandons the write), removed after one without.
#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/foundation/log/app_log.h"
#include "client/secure_storage/identity_storage.h"
#include "client/secure_storage/operation_journal.h"
#include "client/secure_storage/sealed_value.h"
#include "client/secure_storage/secure_storage.h"
#include "client/secure_storage/storage_keys.h"

namespace kq {

using json = nlohmann::ordered_json;

QCoro::Task<bool> SecureStorage::writeIdentitySlot(std::string slot, std::optional<json> document, bool compare,
                                                   std::optional<json> expected, FlushOn flush) {
  storage_keys::checkIdentitySlot(slot);
  if (!co_await awaitReady(slot)) throw StateError("identity storage not ready");
  const bool authJournal = slot == "security_client_identity_auth_operations";
  const bool pendingLogout = authJournal && journalHasLogout(document);
  if (pendingLogout) co_await syncLogoutRevocationMarker(document);
  const std::string preferenceKey = storage_keys::valueKey(slot);
  const RawValue seen = rawPreference(preferenceKey);
  std::optional<std::string> sealed;
  if (document) {
    std::string text = document->dump();
    sealed = seal(text, preferenceKey);
    wipe(text);
  }

  {
    auto guard = co_await lock_.lock();
    if (compare) {
      reloadPreferences();
      const RawValue now = rawPreference(preferenceKey);
      std::optional<json> stored;
      if (now.kind == RawKind::text && writeKey_) {
        if (auto opened = sealed_value::openWith(*writeKey_, now.text, preferenceKey, sealed_value::kV3)) {
          json decoded = json::parse(*opened, nullptr, false);
          wipe(*opened);
          if (decoded.is_object()) stored = std::move(decoded);
        }
      }
      // A value that does not open may be overwritten only while it is the one the caller saw and
      // read as no document.
      if (!stored && now.kind != RawKind::absent && (now.kind != seen.kind || now.text != seen.text)) co_return false;
      if (stored.has_value() != expected.has_value()) co_return false;
      if (stored && !jsonDeepEquals(*stored, *expected)) co_return false;
    }
    backups_->supersedeBackup(slot);
    bool committed = false;
    try {
      committed = sealed ? co_await prefs_.setString(preferenceKey, *sealed, flush)
                         : co_await prefs_.remove(preferenceKey, flush);
    } catch (const std::exception&) {
      committed = false;
    }
    if (!committed) {
      reloadPreferences();
      appLog("[SecureStorage] Identity slot commit failed: " + slot);
      throw StateError("identity storage commit failed");
    }
  }
  if (authJournal && !pendingLogout) co_await syncLogoutRevocationMarker(document);
  co_return true;
}

}  // namespace kq
