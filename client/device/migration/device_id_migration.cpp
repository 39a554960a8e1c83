/*
 * Moves an installation off a device id known to be shared between machines, and answers the
 * device-id decision about bundles and finished migrations. A resume pass or a full pass runs a
 * chain of checks, then either applies a migration already recorded or, in the full pass, starts a
 * new step. Both kinds of work run under a file lock and inside the key manager's exclusive
 * section. The record in the migration slot carries the state from one start to the next. A check
 * that fails ends the pass with a "skip:" label, and so does an exception.
 */
#include "client/device/migration/device_id_migration.h"

#include <algorithm>
#include <fstream>

#include "client/device/device_fingerprint.h"
#include "client/device/device_id_decision.h"
#include "client/device/migration/byte_range_lock.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/storage_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/app_paths.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/secure_storage/identity_storage.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/operation_journal.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {

using nlohmann::ordered_json;

namespace {

// Names of slots that already hold data: with a changed text the checks below would look at an
// empty slot and miss pending work.
constexpr const char* kBundle = "security_client_identity_key_bundle";
constexpr const char* kPendingOperation = "security_client_identity_pending_operation";
constexpr const char* kAuthOperations = "security_client_identity_auth_operations";
constexpr const char* kDesktopQr = "security_desktop_qr_login_operation";
constexpr const char* kMutations = "security_client_mutation_operations";

// A local static is made on first use, so links can be set even while other static objects are
// still being built.
std::function<DeviceIdMigrationLinks()>& productionLinks() {
  static std::function<DeviceIdMigrationLinks()> links;
  return links;
}

// Key sources under which an id may be replaced. "legacy_waived" is not among them, so a store
// with a waived hardware id is skipped as "write_key".
bool isMigrationKeyMode(const std::string& mode) {
  return mode == "canonical" || mode == "legacy_full" || mode == "legacy_absent" || mode == "legacy_noid_proven";
}

// Every entry key of a versioned bundle is the pair [airport, device] of this airport.
bool entriesOfOneAirport(const ordered_json& entries, const std::string& airport) {
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    // Parsing without exceptions turns a malformed key into a discarded value, which fails the
    // test below. For "airport-1" the key ["airport-1","x"] passes and ["airport-2","x"] does not;
    // a bundle with no entries passes.
    const auto pair = ordered_json::parse(it.key(), nullptr, false);
    if (pair.is_discarded() || !pair.is_array() || pair.size() != 2 || !pair[0].is_string() ||
        !pair[1].is_string() || pair[0].get<std::string>() != airport)
      return false;
  }
  return true;
}

}  // namespace

DeviceIdMigration::DeviceIdMigration(SecureStorage& store, KeyManager& keys, const DeviceFingerprint& fingerprint,
                                     std::filesystem::path supportDir, Clock& clock, DeviceIdMigrationLinks links)
    : store_(store),
      keys_(keys),
      fingerprint_(fingerprint),
      supportDir_(std::move(supportDir)),
      clock_(clock),
      links_(std::move(links)) {}

DeviceIdMigration& DeviceIdMigration::instance() {
  // The links are passed empty and filled in on first use by links().
  static DeviceIdMigration migration(SecureStorage::instance(), KeyManager::instance(), DeviceFingerprint::instance(),
                                     appSupportDir(), Clock::system(), {});
  return migration;
}

// Stores the maker and does not call it. It has to be set before the shared object first needs its
// links; once those are loaded, a new maker changes nothing there.
void DeviceIdMigration::setProductionLinks(std::function<DeviceIdMigrationLinks()> links) {
  productionLinks() = std::move(links);
}

const DeviceIdMigrationLinks& DeviceIdMigration::links() const {
  // The services the links reach may themselves ask for this one while it is made.
  if (!links_.airportId && productionLinks()) links_ = productionLinks()();
  return links_;
}

// Whole seconds, the unit in which nextAttemptAt and doneAt are compared.
std::int64_t DeviceIdMigration::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
}

// ---- the passes --------------------------------------------------------------------------------

QCoro::Task<DeviceIdMigrationRun> DeviceIdMigration::runResumePass() {
  if (resumeRan_) co_return DeviceIdMigrationRun{"skip:already_ran"};
  // Set before the first wait, so a second call made while the pass is still running is turned
  // away too. A failed pass is not tried again by this object.
  resumeRan_ = true;
  std::exception_ptr failure;
  try {
    co_return co_await decide(false);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return passFailed(failure);
}

QCoro::Task<DeviceIdMigrationRun> DeviceIdMigration::runFullPass() {
  if (fullRan_) co_return DeviceIdMigrationRun{"skip:already_ran"};
  fullRan_ = true;
  std::exception_ptr failure;
  try {
    DeviceIdMigrationRun run = co_await decide(true);
    // Runs after whatever decide returned, a skip included, but not when decide threw.
    co_await reloginAfterMigration();
    co_return run;
  } catch (...) {
    failure = std::current_exception();
  }
  co_return passFailed(failure);
}

// Gives the first reason that applies, from state at hand and without reading any slot. A link
// that is not set does not block.
std::optional<std::string> DeviceIdMigration::blockedReason() const {
  const auto& l = links();
  if (l.legacyTransport && l.legacyTransport()) return "legacy_transport";
  if (store_.mode() == StorageKeyMode::locked) return "locked";
  // The source of the write key: in keyring mode the label is "canonical", not the mode's name.
  if (!isMigrationKeyMode(store_.keySource().value_or(""))) return "write_key";
  if (store_.hasProvisionalDeviceId()) return "settle_pending";
  if (l.adoptionDeferred && l.adoptionDeferred()) return "adoption_deferred";
  if (l.authOperationsInFlight && l.authOperationsInFlight() > 0) return "auth_in_flight";
  return std::nullopt;
}

// With allowNew false a recorded migration can be finished but none started. The cheap checks come
// first and the locks last, so an installation with nothing to do does not touch the lock file.
QCoro::Task<DeviceIdMigrationRun> DeviceIdMigration::decide(bool allowNew) {
  if (auto reason = blockedReason()) co_return co_await skip(*reason);
  const std::string airport = links().airportId();
  const auto origin = links().apiOrigin ? links().apiOrigin() : std::nullopt;
  if (!origin || origin->empty()) co_return co_await skip("no_origin");
  // A copy set aside may still hold a migration record, so what the slot shows now is not enough
  // to decide on.
  if (store_.hasRestorableBackup(kDeviceIdMigrationSlot)) co_return co_await skip("slot_backup");

  std::optional<DeviceIdMigrationRecord> record = co_await readRecord();
  const std::optional<std::string> deviceId = co_await currentDeviceId();
  if (record && record->namesMigratedId(airport)) {
    // Nothing is left to do once the record is done, the stored id is the new one and the bundle
    // has no entry for the old id. If one of the three is missing, the migration is applied again.
    bool settled = record->state == DeviceIdMigrationState::done && deviceId == record->newDeviceId;
    if (settled) settled = !(co_await keys_.readScopedEntry(kBundle, airport, *record->from));
    if (settled) {
      co_await dropDoneRecord(*record);
      co_return DeviceIdMigrationRun{"settled"};
    }
    std::function<QCoro::Task<DeviceIdMigrationRun>()> apply = [this, airport] { return applyMigration(airport); };
    co_return co_await withLocks(std::move(apply));
  }
  // A done record that names no migrated id for this airport, such as another airport's, is
  // ignored from here on; in the store it stays until it is old enough.
  if (record && record->state == DeviceIdMigrationState::done) {
    co_await dropDoneRecord(*record);
    record.reset();
  }
  if (!allowNew) co_return co_await skip("nothing_to_resume");
  const auto kind = deviceId ? fingerprint_.collidedKind(*deviceId) : std::nullopt;
  if (!kind) co_return co_await skip("not_collided");
  // The wait binds just the id and airport it was recorded for. With nextAttemptAt 1000, a pass at
  // 999 is skipped and one at 1000 goes on.
  if (record && record->from == deviceId && record->airport == airport && record->nextAttemptAt > now())
    co_return co_await skip("backoff", kind);
  const auto blocker = co_await identityBlockers(airport, *deviceId);
  if (blocker) co_return co_await skip(*blocker, kind);
  const std::string id = *deviceId;
  const std::string label = *kind;
  std::function<QCoro::Task<DeviceIdMigrationRun>()> step = [this, airport, id, label] {
    return migrateStep(airport, id, label);
  };
  co_return co_await withLocks(std::move(step));
}

// Looks for the first reason why the identity of this airport and device cannot be moved; no value
// means it can. The texts are taken by value because the coroutine still uses them after it has
// been suspended.
QCoro::Task<std::optional<std::string>> DeviceIdMigration::identityBlockers(std::string airport, std::string deviceId,
                                                                            bool credentialRequired) {
  if (store_.hasRestorableBackup(kBundle)) co_return "bundle_backup";
  const std::optional<ordered_json> bundle = co_await readIdentitySlotDocument(store_, kBundle);
  if (!bundle) co_return "bundle_unreadable";
  // Without a version the bundle is the older single-entry form, which names its airport itself; a
  // missing or different airport counts as "multi_airport".
  if (!bundle->contains("storage_version")) {
    const auto it = bundle->find("airport");
    if (it == bundle->end() || !it->is_string() || it->get<std::string>() != airport) co_return "multi_airport";
  } else {
    const auto entries = bundle->find("entries");
    if (entries == bundle->end() || !entries->is_object()) co_return "bundle_unreadable";
    if (!entriesOfOneAirport(*entries, airport)) co_return "multi_airport";
  }
  if (credentialRequired) {
    const auto entry = co_await keys_.readScopedEntry(kBundle, airport, deviceId);
    if (!entry) co_return "bundle_unreadable";
    const auto credential = entry->find("refresh_credential");
    if (credential == entry->end() || !credential->is_string()) co_return "no_credential";
    const auto& text = credential->get_ref<const std::string&>();
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    // True when neither end is white space: "abc" has first 0 and last 2 of size 3, while " abc"
    // has first 1. The accepted length is 1 to 128 bytes.
    const bool trimmed = first == 0 && last == text.size() - 1;
    if (text.empty() || !trimmed || text.size() > 128) co_return "no_credential";
  }
  const auto pending = co_await keys_.readScopedEntry(kPendingOperation, airport, deviceId);
  if (pending) co_return "pending_key_operation";
  const auto auth = co_await readIdentitySlotDocument(store_, kAuthOperations);
  if (auth && auth->contains(authOperationScopeKey(airport, deviceId))) co_return "pending_auth";
  const auto qr = co_await readIdentitySlotDocument(store_, kDesktopQr);
  if (qr && qr->contains(journalPairKey(airport, deviceId))) co_return "pending_desktop_qr";
  const auto mutations = co_await keys_.readScopedEntry(kMutations, airport, deviceId);
  if (mutations) {
    const auto operations = mutations->find("operations");
    // An entry whose operations object has become empty does not block.
    if (operations != mutations->end() && operations->is_object() && !operations->empty())
      co_return "pending_mutation";
  }
  co_return std::nullopt;
}

QCoro::Task<DeviceIdMigrationRun> DeviceIdMigration::withLocks(std::function<QCoro::Task<DeviceIdMigrationRun>()> step) {
  // The file lock keeps other processes out, and the key manager's section orders the work within
  // this one. A busy lock is not waited for: the pass is skipped.
  std::unique_ptr<ByteRangeLock> lock = ByteRangeLock::tryAcquire(supportDir_ / kLockFileName);
  if (!lock) co_return co_await skip("lock_busy");
  // The lock is released as `lock` goes, on every path out of here.
  co_return co_await keys_.runExclusive(std::move(step));
}

QCoro::Task<void> DeviceIdMigration::refreshFromDisk() {
  co_await store_.ensureInitialized();
  // Held during the reload, so code that takes the same lock does not run in the middle of it.
  auto guard = co_await store_.lock().lock();
  store_.reloadIdentityStorage();
}

// Compares the stored text of three preferences in the file with the copy in memory, to notice a
// write by another process. A file that cannot be opened or parsed gives no evidence of a change
// and counts as unchanged.
bool DeviceIdMigration::unchangedOnDisk() const {
  std::ifstream in(store_.preferences().file(), std::ios::binary);
  if (!in) return true;
  const auto file = ordered_json::parse(in, nullptr, false);
  if (file.is_discarded() || !file.is_object()) return true;
  for (const char* key : {"device_id", kBundle, kDeviceIdMigrationSlot}) {
    const auto onDisk = file.find(std::string("secure_") + key);
    const std::optional<std::string> inMemory = store_.preferenceText(std::string("secure_") + key);
    // Missing in both places is equal; missing in the file alone is a change.
    if (onDisk == file.end()) {
      if (inMemory) return false;
      continue;
    }
    if (!onDisk->is_string() || !inMemory || onDisk->get_ref<const std::string&>() != *inMemory) return false;
  }
  return true;
}

QCoro::Task<void> DeviceIdMigration::dropDoneRecord(DeviceIdMigrationRecord record, bool force) {
  if (record.state != DeviceIdMigrationState::done) co_return;
  // A record done at second 1000 goes once now() reaches 1000 + kDoneRecordSeconds; force skips
  // the age but not the state check above. A missing doneAt counts as 0.
  if (force || now() - record.doneAt.value_or(0) >= kDoneRecordSeconds) {
    std::optional<DeviceIdMigrationRecord> none;
    co_await writeRecord(std::move(none));
  }
}

QCoro::Task<DeviceIdMigrationRun> DeviceIdMigration::skip(std::string reason, std::optional<std::string> kind) {
  store_.status().noteWarning("device_id_migration=skip:" + reason);
  // A kind is passed once the id is known to be collided, so the other skips leave a warning and
  // no event.
  if (kind) {
    ordered_json fields = {{"kind", *kind}, {"reason", reason}};
    co_await store_.recordStorageEvent("device_id_migration_skipped", std::move(fields), kFlush);
  }
  co_return DeviceIdMigrationRun{"skip:" + reason};
}

DeviceIdMigrationRun DeviceIdMigration::passFailed(std::exception_ptr error) {
  appLog("[DeviceIdMigration] pass failed (" + errorTypeName(error) + ")");
  store_.status().noteWarning("device_id_migration=error");
  return DeviceIdMigrationRun{"skip:error"};
}

// ---- for the device-id decision ----------------------------------------------------------------

QCoro::Task<std::vector<std::string>> DeviceIdMigration::bundleIdsForAirport() {
  try {
    co_return co_await readBundleDeviceIds(links().airportId(), store_);
  } catch (const SecureStorageLockedException&) {
    throw;
  } catch (const std::exception& e) {
    appLog(std::string("[DeviceIdMigration] key bundle not read for the device id (") + e.what() + ")");
  }
  co_return std::vector<std::string>{};
}

// Gives the list back untouched, without reading the record, unless it holds a collided id.
// Otherwise a finished migration of this airport supplies the target that dropCollidedDeviceIds is
// given.
QCoro::Task<std::vector<std::string>> DeviceIdMigration::resolveCandidates(std::vector<std::string> ids) {
  const bool collided = std::any_of(ids.begin(), ids.end(),
                                    [this](const std::string& id) { return fingerprint_.isKnownPlaceholderHardwareId(id); });
  if (!collided) co_return ids;
  std::optional<std::string> target;
  try {
    const std::optional<DeviceIdMigrationRecord> record = co_await readRecord();
    if (record && record->namesMigratedId(links().airportId())) target = record->newDeviceId;
  } catch (const SecureStorageLockedException&) {
    throw;
  } catch (const std::exception&) {
    target.reset();  // no record to follow: the collided ids are only dropped
  }
  co_return fingerprint_.dropCollidedDeviceIds(ids, target);
}

// ---- the store ---------------------------------------------------------------------------------

QCoro::Task<std::optional<DeviceIdMigrationRecord>> DeviceIdMigration::readRecord() {
  co_return DeviceIdMigrationRecord::fromJson(co_await store_.readIdentitySlot(kDeviceIdMigrationSlot));
}

// No record means no document for the slot, which is how dropDoneRecord clears it.
QCoro::Task<void> DeviceIdMigration::writeRecord(std::optional<DeviceIdMigrationRecord> record) {
  std::optional<ordered_json> doc;
  if (record) doc = record->toJson();
  co_await store_.writeIdentitySlot(kDeviceIdMigrationSlot, std::move(doc), false, std::nullopt, kFlush);
}

// A waived store would answer with its provisional id here; decide has ruled that case out through
// blockedReason.
QCoro::Task<std::optional<std::string>> DeviceIdMigration::currentDeviceId() {
  co_return co_await store_.read("device_id");
}

QCoro::Task<void> DeviceIdMigration::removeBundleEntry(std::string airport, std::string deviceId) {
  // Ignores the entry it is given and answers with none, so the scoped entry is removed instead of
  // rewritten.
  IdentityStorage::Update remove = [](std::optional<ordered_json>) { return std::optional<ordered_json>(); };
  co_await IdentityStorage::writeScopedEntry(kBundle, std::move(airport), std::move(deviceId), std::move(remove), store_,
                                             kFlush);
}

}  // namespace kq
