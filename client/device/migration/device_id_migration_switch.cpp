// The switch to the new device id in its fixed order (the new entry before "device_id", "device_id"
// before the old entry goes, the record done last), so a pass after a crash at any point accepts
// either id and carries on; and the one re-login that the switch owes the signed-in user.
#include "client/device/migration/device_id_migration.h"

#include "client/device/device_id_decision.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/byte_text.h"
#include "client/secure_storage/identity_storage.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {

using nlohmann::ordered_json;

namespace {

constexpr const char* kSwitchBundle = "security_client_identity_key_bundle";

}  // namespace

// Works from the stored record alone, so it serves both a fresh commit from migrateStep and a
// later start. A committed record goes through the whole switch. A done record either needs only
// cleaning up, when the new id is in place, or a repair, when the old id has come back. Each early
// return leaves a state that the next pass can take up.
QCoro::Task<DeviceIdMigrationRun> DeviceIdMigration::applyMigration(std::string airport) {
  co_await refreshFromDisk();
  if (auto reason = blockedReason()) co_return co_await skip(*reason);
  std::optional<DeviceIdMigrationRecord> read = co_await readRecord();
  // The old and new id are read without a check just below, so this test must hold before them.
  if (!read || !read->namesMigratedId(airport)) co_return co_await skip("nothing_to_resume");
  const DeviceIdMigrationRecord record = *read;
  const std::string from = *record.from;
  const std::string target = *record.newDeviceId;
  const std::optional<std::string> kind = record.kind;
  const bool done = record.state == DeviceIdMigrationState::done;
  const std::optional<std::string> current = co_await currentDeviceId();
  if (current != from && current != target) co_return co_await skip("changed", kind);

  // The switch is complete and only the old entry may be left. It is removed unless work is
  // pending under the old id; dropDoneRecord then decides whether the record has been kept long
  // enough.
  if (done && current == target) {
    const auto reason = co_await identityBlockers(airport, from, false);
    if (!reason || *reason == "multi_airport") co_await removeBundleEntry(airport, from);
    co_await dropDoneRecord(record);
    co_return DeviceIdMigrationRun{"settled"};
  }
  if (current == from) {
    const auto reason = co_await identityBlockers(airport, from, false);
    // Entries of other airports stop a new request in migrateStep but not a switch that the panel
    // has already answered. Other blockers still do.
    if (reason && *reason != "multi_airport") co_return co_await skip(*reason, kind);
  } else if (store_.hasRestorableBackup(kSwitchBundle)) {
    co_return co_await skip("bundle_backup", kind);
  }

  std::optional<ordered_json> entry = co_await keys_.readScopedEntry(kSwitchBundle, airport, target);
  if (!entry) {
    if (done) {
      // A done record whose new entry is gone has nothing to switch to, so it is dropped at once
      // instead of after seven days. The pass can get here only with the old id in place, because
      // a done record on the new id has returned above.
      co_await dropDoneRecord(record, current == from);
      co_return co_await skip("target_missing", kind);
    }
    const std::optional<ordered_json> built = buildMigratedBundleEntry(record, airport, target);
    // The stored answer cannot be turned into an entry, now or later, so the record backs off and
    // a new operation can follow.
    if (!built) co_return co_await recordFailure(record, {DeviceIdMigrationAction::invalidResponse, 0, std::nullopt});
    // An entry that another writer put there first stays as it is.
    IdentityStorage::Update addMissing = [built](std::optional<ordered_json> existing) {
      return existing ? existing : built;
    };
    co_await IdentityStorage::writeScopedEntry(kSwitchBundle, airport, target, std::move(addMissing), store_, kFlush);
    // Read back rather than taken from built, because another writer's entry may have won. The key
    // installed further down must be the one in the store.
    entry = co_await keys_.readScopedEntry(kSwitchBundle, airport, target);
    if (!entry) co_return co_await skip("bundle_unreadable", kind);
  }

  co_await refreshFromDisk();
  if (!unchangedOnDisk()) co_return co_await skip("changed_on_disk", kind);
  // The id is read again because the store may have changed during the waits above. If an earlier
  // pass already wrote the new id, the write is passed over and the remaining steps still run.
  const std::optional<std::string> current2 = co_await currentDeviceId();
  if (current2 == from) co_await store_.write("device_id", target, kFlush);
  else if (current2 != target) co_return co_await skip("changed", kind);
  // Runs even when the id was already switched, which mends a tag left behind by a crash between
  // the two writes.
  co_await updateDeviceIdTag(store_, target, kFlush);

  if (links().adoptMigratedId) links().adoptMigratedId(target);
  const std::optional<ordered_json> oldEntry = co_await keys_.readScopedEntry(kSwitchBundle, airport, from);
  if (oldEntry) co_await removeBundleEntry(airport, from);
  keys_.installMigratedEntry(*entry);
  if (links().nextLoginGeneration) links().nextLoginGeneration();
  if (links().resetEncryptedSession) links().resetEncryptedSession();

  if (!done) {
    // The finished record asks for the re-login: it leaves here as pending, and
    // reloginAfterMigration picks it up.
    std::optional<DeviceIdMigrationRecord> finished = record.asDone(now());
    co_await writeRecord(std::move(finished));
    store_.status().noteWarning("device_id_migration=switched");
    ordered_json fields = {{"kind", kind.value_or("")},
                           {"session", record.sessionProven ? "proven" : "none"},
                           {"slot", record.slotInherited ? "inherited" : "none"}};
    co_await store_.recordStorageEvent("device_id_migrated", std::move(fields), kFlush);
    co_return DeviceIdMigrationRun{"switched"};
  }
  // The record goes back as it was, with its first completion time, so a repair does not start the
  // seven days anew.
  std::optional<DeviceIdMigrationRecord> unchanged = record;
  co_await writeRecord(std::move(unchanged));
  // Judged by the second reading: if another writer restored the new id in the meantime, there was
  // nothing to repair and the result is settled.
  const bool repaired = current2 == from;
  if (repaired) {
    store_.status().noteWarning("device_id_migration=repaired");
    ordered_json fields = {{"kind", kind.value_or("")}};
    co_await store_.recordStorageEvent("device_id_migration_repaired", std::move(fields), kFlush);
  }
  co_await dropDoneRecord(record);
  co_return DeviceIdMigrationRun{repaired ? "switched" : "settled"};
}

// Restores the record's key pair, opens the stored answer with it and lays out a bundle entry for
// the new id. It writes nothing, and missing fields, a mismatched pair or failed decryption all
// give an empty result, which applyMigration turns into a back-off.
std::optional<ordered_json> DeviceIdMigration::buildMigratedBundleEntry(const DeviceIdMigrationRecord& record,
                                                                        const std::string& airport,
                                                                        const std::string& newDeviceId) const {
  try {
    if (!record.privateKey || !record.publicKey || !record.response) return std::nullopt;
    const MigrationKeyPair keys = MigrationKeyPair::restore(keys_, *record.privateKey, *record.publicKey);
    const ordered_json& response = *record.response;
    auto secrets = decryptMigrationSecrets(keys.pair.privateKey, response.at("encrypted_key").get<std::string>(),
                                           response.at("encrypted_refresh_credential").get<std::string>());
    if (!secrets) return std::nullopt;
    // The session fields start as null: the old session is not carried over, which is why a
    // re-login may follow. The creation time is that of the operation, not of the switch, so
    // building the entry again gives the same values.
    ordered_json entry = {{"airport", airport},
                          {"device", newDeviceId},
                          {"account_owner", ""},
                          {"aes_key", base64Encode(secrets->clientKey)},
                          {"key_info",
                           {{"key_id", response.at("key_id")},
                            {"source", "remote"},
                            {"created_at", record.operationCreatedAt.value_or(0)},
                            {"expires_at", response.at("expires_at")}}},
                          {"aes_hash", hexEncode(CryptoService::sha256(secrets->clientKey))},
                          {"refresh_credential", secrets->refreshCredential},
                          {"completed_operation", record.operationId.value_or("")},
                          {"session_token", nullptr},
                          {"completed_auth_operation", nullptr},
                          {"completed_auth_data", nullptr}};
    wipe(secrets->clientKey);
    return entry;
  } catch (const std::exception& error) {
    appLog("[DeviceIdMigration] committed answer unusable (" + errorTypeName(error) + ")");
    return std::nullopt;
  }
}

// Runs at most one sign-in per migration. It needs a done record for the current airport that is
// still marked pending, and the new id must be the stored one.
QCoro::Task<void> DeviceIdMigration::reloginAfterMigration() {
  if (blockedReason()) co_return;
  const std::string airport = links().airportId();
  const std::optional<DeviceIdMigrationRecord> record = co_await readRecord();
  if (!record || record->state != DeviceIdMigrationState::done || record->relogin != DeviceIdMigrationRelogin::pending ||
      record->airport != airport)
    co_return;
  const std::optional<std::string> current = co_await currentDeviceId();
  if (current != record->newDeviceId) co_return;
  // Written first: a later pass never signs in for this migration again.
  std::optional<DeviceIdMigrationRecord> relogged = record->withReloginDone();
  co_await writeRecord(std::move(relogged));
  const std::optional<std::string> token = co_await keys_.sessionToken();
  // A session already exists under the new id, so the mark written above is all that was needed.
  if (token) co_return;
  std::string outcome = "failed";
  // Without a link the outcome stays failed. The digest is empty when the migration request
  // carried no session.
  if (links().reloginForMigration) outcome = co_await links().reloginForMigration(record->sessionDigest.value_or(""));
  store_.status().noteWarning("device_id_migration_relogin=" + outcome);
  ordered_json fields = {{"kind", record->kind.value_or("")}, {"outcome", outcome}};
  co_await store_.recordStorageEvent("device_id_migration_relogin", std::move(fields), kFlush);
}

}  // namespace kq
