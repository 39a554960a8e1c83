/*
 * Empties the identity slots one after another and marks their backup records as reset.
 * resetLocalIdentitySlots gives each slot up to three tries of resetSlot, which either quarantines
 * the value it read or, for an empty slot, calls markSlotBackupReset. A final pass under the
 * store's lock looks for refilled slots and stamps the reset time. Failures caught here become a
 * StateError naming the slot and the stage.
 */
#include "client/device/local_identity_slots.h"

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/secure_storage/backup_record.h"
#include "client/secure_storage/secure_storage.h"
#include "client/secure_storage/storage_keys.h"

namespace kq {

namespace {

constexpr const char* kKeyBundle = "security_client_identity_key_bundle";
constexpr const char* kIdentityResetAt = "storage_meta_v1_identity_reset_at";
constexpr int kTries = 3;

// The key bundle last: while any journal is left, the identity it belongs to is still whole.
constexpr const char* kSlots[] = {"security_client_identity_pending_operation",
                                  "security_client_identity_auth_operations",
                                  "security_desktop_qr_login_operation",
                                  "security_client_mutation_operations",
                                  "security_device_id_migration_v1",
                                  kKeyBundle};

StateError incomplete(const std::string& slot, const std::string& stage) {
  return StateError("local identity reset incomplete (" + slot + ": " + stage + ")");
}

void reloadFor(SecureStorage& store, const std::string& slot) {
  try {
    store.reloadIdentityStorage();
  } catch (const std::exception&) {
    throw incomplete(slot, "reload");
  }
}

std::function<QCoro::Task<void>(std::string slot)>& slotReadHook() {
  static std::function<QCoro::Task<void>(std::string slot)> hook;
  return hook;
}

// One try: false when the slot changed under it.
QCoro::Task<bool> resetSlot(SecureStorage& store, std::string slot) {
  IdentitySlotRaw raw = co_await store.readIdentitySlotRaw(slot);
  if (slotReadHook()) co_await slotReadHook()(slot);
  // An empty slot can still have a backup record to restore from, so the record is marked. A false
  // answer means that a value has appeared, and the caller tries again.
  if (raw.kind == IdentitySlotRaw::Kind::absent) co_return co_await markSlotBackupReset(store, slot);
  QuarantineOptions options;
  options.keepHistory = false;
  options.reset = true;
  const SlotAnswer answer = co_await store.quarantineIdentitySlot(slot, std::move(raw), "user_reset", std::move(options));
  co_return !answer.changed;
}

}  // namespace

void detail::setResetSlotReadHookForTesting(std::function<QCoro::Task<void>(std::string slot)> hook) {
  slotReadHook() = std::move(hook);
}

QCoro::Task<bool> markSlotBackupReset(SecureStorage& store, std::string slot) {
  if (!store.preferencesReady()) co_return true;
  // The lock is taken before the reload, so the check for a value and the write of the mark happen
  // under one hold of it.
  auto guard = co_await store.lock().lock();
  reloadFor(store, slot);
  PreferencesStore& prefs = store.preferences();
  if (prefs.contains(storage_keys::valueKey(slot))) co_return false;
  const std::string recordKey = backupKeyFor(slot);
  std::optional<nlohmann::ordered_json> record = decodeBackupRecord(store.preferenceText(recordKey));
  // With no decodable record there is nothing to mark, and a record already marked keeps its first
  // reset time.
  if (!record || hasMark(*record, "reset_at")) co_return true;
  const std::int64_t now = store.nowSeconds();
  (*record)["reset_at"] = now;
  // An earlier time is kept: a record with "superseded_at" 5 still has 5 after the reset, next to
  // the new "reset_at".
  if (!record->contains("superseded_at")) (*record)["superseded_at"] = now;
  try {
    store.checkRecoveryWrite(prefs.setString(recordKey, record->dump()));
  } catch (const std::exception&) {
    throw incomplete(slot, "mark");
  }
  co_return true;
}

QCoro::Task<std::vector<std::string>> resetLocalIdentitySlots(SecureStorage& store) {
  for (const std::string slot : kSlots) {
    bool done = false;
    // Stops at the first success. After three changed tries the throw below leaves earlier slots
    // reset and later ones untouched, and so the key bundle, being last, still in place.
    for (int i = 0; i < kTries && !done; ++i) done = co_await resetSlot(store, slot);
    if (!done) throw incomplete(slot, "changed");
  }

  std::vector<std::string> leftover;
  {
    // A slot may have been refilled after its own turn, so all are checked again on reloaded data.
    // The block ends the lock's hold before the results are judged.
    auto guard = co_await store.lock().lock();
    reloadFor(store, kKeyBundle);
    PreferencesStore& prefs = store.preferences();
    for (const std::string slot : kSlots)
      if (prefs.contains(storage_keys::valueKey(slot))) leftover.push_back(slot);
    try {
      store.checkRecoveryWrite(prefs.setInt(kIdentityResetAt, store.nowSeconds()));
    } catch (const std::exception&) {
      throw incomplete(kKeyBundle, "flush");
    }
  }
  // The leftovers follow the order of kSlots, so the key bundle can only be the last entry. It
  // fails the reset even though the time is already stored.
  if (!leftover.empty() && leftover.back() == kKeyBundle) throw incomplete(kKeyBundle, "present");
  if (!leftover.empty()) {
    std::string names;
    for (const std::string& slot : leftover) names += (names.empty() ? "" : "+") + slot;
    // Other leftovers only warn, with their names joined by "+", and are returned to the caller.
    store.status().noteWarning("reset_partial=" + names);
  }
  co_return leftover;
}

}  // namespace kq
