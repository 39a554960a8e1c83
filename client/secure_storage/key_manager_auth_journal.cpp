// The key manager's side of the authentication operations journal: before a key rotation the
// scope's unresolved identity operation either blocks it (begun with the key in use, which has not
// expired: rotating would leave the operation's fingerprint and key check behind) or is dropped; a
// journal that cannot be read as records is moved into the identity quarantine.
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/secure_storage/auth_journal.h"
#include "client/secure_storage/backup_record.h"
#include "client/secure_storage/identity_storage.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage.h"
#include "client/secure_storage/storage_keys.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

constexpr int kSettlePasses = 3;

const std::string* textMember(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

QCoro::Task<bool> KeyManager::settleAuthRecord(const json& journal, const IdentityScope& scope,
                                               const std::optional<json>& bundle) {
  const std::optional<json> record = authJournalRecord(journal, scope.airportId, scope.deviceId);
  if (!record) co_return true;
  if (!record->is_object()) co_return false;
  const std::string* airport = textMember(*record, "airport");
  const std::string* device = textMember(*record, "device");
  const std::string* id = textMember(*record, "id");
  const std::string* keyId = textMember(*record, "key_id");
  if (!airport || *airport != scope.airportId || !device || *device != scope.deviceId || !id || !keyId) co_return false;
  // Its result is already in the bundle: the account side removes the record.
  const std::string* completed = bundle ? textMember(*bundle, "completed_auth_operation") : nullptr;
  if (completed && *completed == *id) co_return true;
  if (record_ && record_->keyId == *keyId && !recordExpired())
    throw StateError("authentication operation must settle before key rotation");
  const std::string operationId = *id;
  co_await AuthJournal::removeRecordIfCurrent(identityStore(), scope.airportId, scope.deviceId, operationId);
  co_await verifyIdentityScope(scope);
  co_return true;
}

QCoro::Task<void> KeyManager::settleAuthJournal(IdentityScope scope, std::optional<json> bundle) {
  SecureStorage& store = identityStore();
  std::optional<json> journal = co_await readAuthJournal(store);
  for (int pass = 0; journal && pass < kSettlePasses; ++pass) {
    if (co_await settleAuthRecord(*journal, scope, bundle)) co_return;
    if (co_await quarantineAuthJournal(*journal)) co_return;
    journal = co_await readAuthJournal(store);
  }
  if (!journal) co_return;
  journal = co_await readAuthJournal(store);
  if (!journal || co_await settleAuthRecord(*journal, scope, bundle)) co_return;
  if (!co_await quarantineAuthJournal(*journal)) throw StateError("identity journal quarantine retry");
}

QCoro::Task<bool> KeyManager::quarantineAuthJournal(json journal) {
  SecureStorage& store = identityStore();
  storage_keys::checkIdentitySlot(kAuthOperationsSlot);
  co_await store.awaitReady(kAuthOperationsSlot);
  const std::string key = storage_keys::valueKey(kAuthOperationsSlot);
  const IdentitySlotRaw raw = co_await store.readIdentitySlotRaw(kAuthOperationsSlot);
  if (raw.kind != IdentitySlotRaw::Kind::text) co_return false;
  const std::string rawText = raw.value.get<std::string>();
  DecryptOutcome opened = co_await store.decryptAndRemember(rawText, key);
  if (!opened.value) co_return false;
  const json stored = json::parse(*opened.value, nullptr, false);
  wipe(*opened.value);
  if (!stored.is_object() || !jsonDeepEquals(stored, journal)) co_return false;
  const SlotAnswer quarantined = co_await store.quarantineIdentitySlot(kAuthOperationsSlot, raw, "malformed_entry");
  if (quarantined.changed) co_return false;

  // The quarantine answers the same whether or not its writes went through: look at what is stored.
  enum class Outcome { commitFailed, quarantined, notQuarantined } outcome = Outcome::notQuarantined;
  {
    auto guard = co_await store.lock().lock();
    try {
      store.preferences().reload();
      if (store.preferences().contains(key)) {
        outcome = store.preferenceText(key) == rawText ? Outcome::commitFailed : Outcome::notQuarantined;
      } else if (const auto record = decodeBackupRecord(store.preferenceText(backupKeyFor(kAuthOperationsSlot)))) {
        for (const BackupEntry& entry : parseBackupRecord(*record))
          if (entry.raw == rawText) outcome = Outcome::quarantined;
      }
    } catch (const std::exception&) {
      outcome = Outcome::commitFailed;
    }
  }
  if (outcome == Outcome::commitFailed) throw StateError("identity storage commit failed");
  co_return outcome == Outcome::quarantined;
}

}  // namespace kq
