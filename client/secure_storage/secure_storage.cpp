/*
 * Keeps app values in the preferences store and seals the protected ones with a key made from
 * machine traits and an install salt, or with one that keyring mode supplies. Reads and writes go
 * through awaitReady, which starts or joins one shared initialisation: probe the hardware id, load
 * the salt, get the key, write the markers, then start the post-init tasks. When the id is needed
 * but not available the store is locked, and it leaves that state by a new attempt, by a proof
 * that the id was not part of the key, or by a waiver. Preference changes made here happen under
 * lock_, and diagnostic events are recorded outside those guarded scopes because
 * recordStorageEvent takes the same lock. Events queue in the preferences too and are delivered
 * once the post-init tasks have run.
 */
#include "client/secure_storage/secure_storage.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/secure_storage/backup_record.h"
#include "client/secure_storage/crypto_service.h"
#include "client/secure_storage/field_backups.h"
#include "client/secure_storage/fallback_key_search.h"
#include "client/secure_storage/sealed_value.h"
#include "client/secure_storage/storage_errors.h"
#include "client/secure_storage/storage_keys.h"

namespace kq {

using nlohmann::ordered_json;
using namespace storage_keys;

namespace {

// Bounds the loop in initialize, which goes round again when a newer unlock attempt replaced the
// one it waited for. After the ninth pass it throws instead of looping on.
constexpr int kMaxPasses = 9;
// When the outbox is full the oldest event makes room: with 32 queued, adding one more drops the
// first.
constexpr std::size_t kOutboxLimit = 32;
// Limits how many new event names a day's ledger takes. Counts 0 to 11 let a name in, so the
// twelfth is queued and the thirteenth is refused until the day changes.
constexpr std::int64_t kDailyEventNames = 12;
constexpr const char* kBundleSlot = "security_client_identity_key_bundle";

std::string newRandomHexId() { return hexEncode(CryptoService::randomBytes(4)); }

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// Parses with exceptions turned off, so malformed text comes back as a discarded document. Missing
// text, bad JSON and valid JSON that is not an object (such as a list) all give nullopt, and
// callers cannot tell them apart.
std::optional<ordered_json> tryDecodeJsonMap(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto doc = ordered_json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

// Texts, numbers and booleans as they are; lists as lists of texts; anything else as its text.
ordered_json sanitizeEventFields(const ordered_json& fields) {
  ordered_json out = ordered_json::object();
  if (!fields.is_object()) return out;
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    const auto& v = it.value();
    if (v.is_null()) continue;
    if (v.is_string() || v.is_number() || v.is_boolean()) {
      out[it.key()] = v;
    } else if (v.is_array()) {
      ordered_json list = ordered_json::array();
      // A text element is taken by value because dump() would add quotes to it. For example [7,
      // "a", true] becomes ["7", "a", "true"].
      for (const auto& e : v) list.push_back(e.is_string() ? e.get<std::string>() : e.dump());
      out[it.key()] = std::move(list);
    } else {
      out[it.key()] = v.dump();
    }
  }
  return out;
}

QCoro::Task<void> completedTask() { co_return; }

// An event's "id" as stored, null when missing; a queued event may come from another writer, so
// its id is compared as JSON rather than read as text.
ordered_json eventId(const ordered_json& event) {
  const auto it = event.find("id");
  return it == event.end() ? ordered_json() : *it;
}

// The JSON form of a preference that is not text (a number, a boolean or a list left by another
// writer).
ordered_json wrongTypedJson(const PreferencesStore& prefs, const std::string& key) {
  ordered_json value = storedPreferenceValue(prefs, key);
  return value.is_null() ? ordered_json("<non-text value>") : value;
}

// Events recorded without waiting: their answer is not needed, their errors go to the guard.
QCoro::Task<void> ignoreAnswer(QCoro::Task<bool> task) { co_await std::move(task); }

}  // namespace

void NoFieldBackups::archiveInvalidValue(const std::string& preferenceKey) {
  appLog("[SecureStorage] wrong-typed value left in place: " + preferenceKey);
}

// Opens nothing. It sorts the text by its prefix into a reason, so that without fallback keys a
// read ends in an outcome with no value instead of an exception.
QCoro::Task<DecryptOutcome> NoFallbackKeys::openWithFallbackKeys(std::string raw, std::string) {
  if (raw.starts_with(sealed_value::kV2)) co_return DecryptOutcome{std::nullopt, "v2_key_unavailable", {}};
  if (raw.starts_with(sealed_value::kV3) || raw.starts_with(sealed_value::kV1))
    co_return DecryptOutcome{std::nullopt, "none", {}};
  co_return DecryptOutcome{std::nullopt, "unrecognized", {}};
}

// Starts with do-nothing backups and fallback keys, so calls through those two pointers work
// before the real ones are installed. The launch id is four random bytes as hex, and it goes into
// every event this instance records.
SecureStorage::SecureStorage(PreferencesStore& prefs, Clock& clock, const DeviceIdentityPlatform& platform,
                             HardwareIdProbe& probe, SecureStorageStatus& status)
    : prefs_(prefs), clock_(clock), platform_(platform), probe_source_(probe), status_(status),
      backups_(std::make_unique<NoFieldBackups>()), fallback_(std::make_unique<NoFallbackKeys>()),
      launchId_(newRandomHexId()) {}

// Wipes the key material held as members: the write key, the key-encryption key and each derived
// key kept for reuse.
SecureStorage::~SecureStorage() {
  if (writeKey_) wipe(*writeKey_);
  if (kek_) wipe(*kek_);
  for (auto& [memoKey, key] : derivedKeys_) wipe(key);
}

// The statics are built on the first call, in the order they depend on each other: the platform,
// then the probe, then the store. The lambda installs backups, older-key support and markers
// inside the static's initialiser, so no caller receives a store that lacks them.
SecureStorage& SecureStorage::instance() {
  static const std::unique_ptr<DeviceIdentityPlatform> platform = DeviceIdentityPlatform::createNative();
  static HardwareIdProbe probe(*platform);
  static SecureStorage& store = [] () -> SecureStorage& {
    static SecureStorage made(PreferencesStore::instance(), Clock::system(), *platform, probe);
    // The post-init tasks run in the order they are added: the backups' passes before the memo prune.
    installFieldBackups(made, PreferencesStore::instance(), Clock::system(), SecureStorageStatus::instance());
    installLegacyKeySupport(made);
    wireStorageMarkers(made);
    return made;
  }();
  return store;
}

// ---- preferences -------------------------------------------------------------------------------

SecureStorage::RawValue SecureStorage::rawPreference(const std::string& preferenceKey) const {
  // Sorts a preference into absent, text or other. A key that is listed but yields no text counts
  // as absent, while a type exception means that something is there which is not text.
  if (!prefs_.contains(preferenceKey)) return {};
  try {
    auto text = prefs_.getString(preferenceKey);
    if (!text) return {};
    return {RawKind::text, std::move(*text)};
  } catch (const PreferencesTypeException&) {
    return {RawKind::other, {}};
  }
}

// Folds absent and wrong-typed into nullopt. Code that must tell the two apart, such as
// loadInstallSalt when it saves the old value, uses rawPreference instead.
std::optional<std::string> SecureStorage::preferenceText(const std::string& preferenceKey) const {
  auto raw = rawPreference(preferenceKey);
  if (raw.kind != RawKind::text) return std::nullopt;
  return std::move(raw.text);
}

// Returns text at once and nullopt when absent. A wrong-typed value is handed to the backups and
// then looked at again, since archiving it or another writer may have changed what is stored.
// Attempts one and two may repeat the read; the third gives up.
std::optional<std::string> SecureStorage::readRaw(const std::string& preferenceKey) {
  for (int attempt = 1;; ++attempt) {
    auto raw = rawPreference(preferenceKey);
    if (raw.kind == RawKind::text) return std::move(raw.text);
    if (raw.kind == RawKind::absent) return std::nullopt;
    // Archived first, so the value is kept also where the read then refuses it.
    const ordered_json before = wrongTypedJson(prefs_, preferenceKey);
    backups_->archiveInvalidValue(preferenceKey);
    // Changed means either that the value is now text or absent, or that it is still not text but
    // its JSON differs. Without a change another round would meet the same value, so the loop
    // ends.
    const bool changed = rawPreference(preferenceKey).kind != RawKind::other ||
                         wrongTypedJson(prefs_, preferenceKey) != before;
    if (writeKey_ && changed && attempt < 3) continue;
    // For these two names an unreadable value is an error. Returning nullopt would make it look
    // like a setting that was never stored.
    if (preferenceKey == "secure_payment_plan_order_submission_fences" || preferenceKey == "secure_chain_proxy_enabled")
      throw StateError("protected storage field unreadable");
    return std::nullopt;
  }
}

ordered_json SecureStorage::wrongTypedValue(const std::string& preferenceKey) const {
  return wrongTypedJson(prefs_, preferenceKey);
}

void SecureStorage::reloadPreferences() { prefs_.reload(); }

// The flag is tested again under the lock because another coroutine may have done the reload while
// this one waited. It is cleared after the reload, so a reload that throws is tried again next
// time.
QCoro::Task<void> SecureStorage::runPendingReload() {
  if (!reloadPending_) co_return;
  auto guard = co_await lock_.lock();
  if (reloadPending_) {
    reloadPreferences();
    reloadPending_ = false;
  }
}

// Called with lock_ held, with the result of a preference change. On false it keeps the error,
// reloads the preferences from disk and then throws it, so the caller learns of the failure after
// memory matches the file again. If the reload itself throws, that exception reaches the caller
// instead and the pending flag stays set.
void SecureStorage::checkRecoveryWrite(bool written) {
  std::exception_ptr error;
  try {
    if (!written) throw StateError("storage recovery write failed");
    return;
  } catch (...) {
    error = std::current_exception();
  }
  // The file may differ from what this process believes: read it back before anything else runs.
  reloadPending_ = true;
  reloadPreferences();  // a failing reload leaves the flag set for the next readiness check
  reloadPending_ = false;
  std::rethrow_exception(error);
}

// Best effort: a failed marker write does not stop start-up. runAfterStartMarkers compares the
// markers with the current state on each initialisation, so a missing one is attempted again then.
QCoro::Task<void> SecureStorage::writeMarkerQuietly(std::string preferenceKey, std::string text, FlushOn flush) {
  if (!prefsLoaded_) co_return;
  auto guard = co_await lock_.lock();
  try {
    co_await prefs_.setString(std::move(preferenceKey), std::move(text), flush);
  } catch (const std::exception&) {
  }
}

QCoro::Task<void> SecureStorage::removeMarkerQuietly(std::string preferenceKey) {
  if (!prefsLoaded_) co_return;
  auto guard = co_await lock_.lock();
  try {
    prefs_.remove(preferenceKey);
  } catch (const std::exception&) {
  }
}

// ---- access ------------------------------------------------------------------------------------

std::string SecureStorage::seal(std::string_view value, std::string_view context) const {
  // Holding a write key is not enough to seal. Its source must be one of these five labels, so a
  // key adopted under any other label throws here instead of producing stored text.
  static const std::set<std::string> kSources = {"canonical", "legacy_full", "legacy_absent", "legacy_noid_proven",
                                                 "legacy_waived"};
  if (!writeKey_ || !keySource_ || !kSources.count(*keySource_)) throw StateError("secure storage has no write key");
  // In keyring mode sealing waits until initialize has set initDone_, which comes after the start
  // markers and the keyring adoption. The migration and the post-init tasks run later and may
  // therefore seal.
  if (mode_ == StorageKeyMode::wrap && !initDone_) throw StateError("secure storage seal gate closed");
  return sealed_value::seal(*writeKey_, value, context);
}

// Tries the current write key first, with the preference name as the context, which must be the
// name the value was sealed under. Text that does not open moves on to the fallback keys. A
// missing key or an exception returns its own reason without trying them, so callers can tell a
// passing failure from a value that cannot be opened.
QCoro::Task<DecryptOutcome> SecureStorage::decryptAndRemember(std::string raw, std::string preferenceKey) {
  if (!writeKey_) co_return DecryptOutcome{std::nullopt, "not_ready", {}};
  try {
    if (auto opened = sealed_value::openWith(*writeKey_, raw, preferenceKey, sealed_value::kV3))
      co_return DecryptOutcome{std::move(opened), "primary", {}};
  } catch (const std::exception&) {
    co_return DecryptOutcome{std::nullopt, "exception", {}};
  }
  co_return co_await fallback_->openWithFallbackKeys(std::move(raw), std::move(preferenceKey));
}

QCoro::Task<void> SecureStorage::write(std::string key, std::string value, FlushOn flush) {
  const bool ready = co_await awaitReady(key);
  const std::string s = valueKey(key);
  // Unprotected values are stored as plain text and need no key, so they are written even when
  // awaitReady answered false.
  if (!isProtectedKey(key)) {
    auto guard = co_await lock_.lock();
    checkRecoveryWrite(co_await prefs_.setString(s, std::move(value), flush));
    co_return;
  }
  // awaitReady throws for a protected key that is not a cache key, so what arrives here is a cache
  // key while the store has no usable key. The value is dropped and noted instead of failing the
  // caller.
  if (!ready) {
    noteLockedWriteDropped(key);
    co_return;
  }
  const bool backedUp = co_await backups_->backupBeforeOverwrite(key);
  // Sealing comes before the lock and before supersedeBackup. If seal throws, the stored value is
  // still in place and its backup has not been superseded.
  std::string sealed = seal(value, s);
  wipe(value);
  {
    auto guard = co_await lock_.lock();
    // Done under the same guard as the write, so other code that takes lock_ does not run between
    // retiring the backup and storing the new value.
    backups_->supersedeBackup(key);
    checkRecoveryWrite(co_await prefs_.setString(s, std::move(sealed), flush));
  }
  // Recorded after the guard's scope has ended, because recordStorageEvent takes lock_ itself.
  if (backedUp && isJournalKey(key)) {
    ordered_json fields{{"key", key}};
    co_await recordStorageEvent("journal_key_reminted", std::move(fields));
  }
}

// Owns its copy of the bytes and wipes it once the base64 text exists. The text then goes through
// write, with the same sealing and locking rules as any other value.
QCoro::Task<void> SecureStorage::writeBytes(std::string key, Bytes bytes) {
  std::string text = base64Encode(bytes);
  wipe(bytes);
  co_await write(std::move(key), std::move(text));
}

QCoro::Task<void> SecureStorage::writeJson(std::string key, ordered_json object) {
  co_await write(std::move(key), object.dump());
}

QCoro::Task<void> SecureStorage::remove(std::string key) {
  const bool ready = co_await awaitReady(key);
  const bool isProtected = isProtectedKey(key);
  // As in write, this is a cache key without a usable key. The removal is dropped and noted, and
  // the stored value stays.
  if (isProtected && !ready) {
    noteLockedWriteDropped(key);
    co_return;
  }
  auto guard = co_await lock_.lock();
  // read turns to the backups when nothing is stored under a protected key. The backup is
  // therefore superseded along with the removal, so that a value taken away is not offered again
  // from there.
  if (isProtected) backups_->supersedeBackup(key);
  // Callers such as sign-out rely on the value being gone, also for the next process.
  checkRecoveryWrite(prefs_.remove(valueKey(key)));
}

// Returns nullopt for a missing value, for one that does not open, and for a cache key while no
// key is available. Use readWithState where those cases must be told apart.
QCoro::Task<std::optional<std::string>> SecureStorage::read(std::string key) {
  const bool ready = co_await awaitReady(key);
  const bool isProtected = isProtectedKey(key);
  if (!ready && isProtected) co_return std::nullopt;
  const std::string s = valueKey(key);
  auto raw = readRaw(s);
  // Once the hardware identity is waived, a device_id sealed with the old key may no longer open,
  // so the provisional id takes its place. The nested read ends after one step because its key is
  // not "device_id".
  const bool waived = key == "device_id" && keySource_ == "legacy_waived";
  if (raw) {
    if (!isProtected) co_return raw;
    DecryptOutcome outcome = co_await decryptAndRemember(std::move(*raw), s);
    if (outcome.value) co_return std::move(outcome.value);
    // A passing failure gives nullopt even in the waived case. Falling through would hand out the
    // provisional id although the real one may open on a later read.
    if (outcome.isTransientFailure() || !waived) co_return std::nullopt;
    co_return co_await read("device_id_provisional");
  }
  if (waived) co_return co_await read("device_id_provisional");
  if (!isProtected) co_return std::nullopt;
  // Reached when readRaw found no text. A stored value that failed to open has already returned
  // above, so a backup does not quietly replace it here.
  co_return co_await backups_->recoverFieldFromBackup(key, false);
}

QCoro::Task<std::optional<Bytes>> SecureStorage::readBytes(std::string key) {
  auto text = co_await read(std::move(key));
  if (!text) co_return std::nullopt;
  auto bytes = base64Decode(*text);
  wipe(*text);
  co_return bytes;
}

QCoro::Task<std::optional<ordered_json>> SecureStorage::readJsonMap(std::string key) {
  auto text = co_await read(std::move(key));
  co_return tryDecodeJsonMap(text);
}

// Tells an unreadable value from a missing one, and uses neither backups nor the provisional id.
// The default result covers both an absent value and a cache key without a usable key.
QCoro::Task<StorageReadResult> SecureStorage::readWithState(std::string key) {
  const bool ready = co_await awaitReady(key);
  const bool isProtected = isProtectedKey(key);
  if (!ready && isProtected) co_return StorageReadResult{};
  const std::string s = valueKey(key);
  auto raw = rawPreference(s);
  if (raw.kind == RawKind::absent) co_return StorageReadResult{};
  if (raw.kind == RawKind::other) {
    backups_->archiveInvalidValue(s);
    co_return StorageReadResult{StoredValueState::unreadable, std::nullopt};
  }
  if (!isProtected) co_return StorageReadResult{StoredValueState::value, std::move(raw.text)};
  DecryptOutcome outcome = co_await decryptAndRemember(std::move(raw.text), s);
  if (outcome.value) co_return StorageReadResult{StoredValueState::value, std::move(outcome.value)};
  // Throws so that a caller does not take a passing failure for a permanently unreadable value
  // and, for instance, overwrite it.
  if (outcome.isTransientFailure()) throw StateError("secure storage not ready");
  co_return StorageReadResult{StoredValueState::unreadable, std::nullopt};
}

// Tells whether something is stored, not whether it opens, so the answer of awaitReady is not
// used. A protected key that is not a cache key still throws while the store is locked.
QCoro::Task<bool> SecureStorage::containsKey(std::string key) {
  co_await awaitReady(key);
  co_return prefs_.contains(valueKey(key));
}

// ---- readiness ---------------------------------------------------------------------------------

QCoro::Task<bool> SecureStorage::awaitReady(std::string key) {
  // False means that preferences are loaded but no key is available, and it is returned for
  // unprotected and cache keys alone. Other protected keys get the exception, as does every key
  // when the preferences never loaded. Exceptions of other types pass through in each case.
  bool notReady = false;
  try {
    co_await ensureInitialized();
  } catch (const DeviceIdentityUnavailable&) {
    if (!prefsLoaded_ || (isProtectedKey(key) && !isCacheKey(key))) throw;
    notReady = true;
  } catch (const StorageAdoptionDeferred&) {
    if (!prefsLoaded_ || (isProtectedKey(key) && !isCacheKey(key))) throw;
    notReady = true;
  }
  if (notReady) co_return false;
  // Initialisation may have finished long ago, so a reload left over from a later failed write is
  // caught here before the caller touches the preferences.
  co_await runPendingReload();
  co_return true;
}

// Waits for the post-init tasks, and returns at once if they were not started. The shared task is
// copied first, so the wait does not depend on the member staying as it is.
QCoro::Task<void> SecureStorage::awaitPendingWrite() {
  if (!postInit_) co_return;
  auto task = *postInit_;
  try {
    auto waiting = task.get();
    co_await std::move(waiting);
  } catch (const std::exception&) {
  }
}

void SecureStorage::noteLockedWriteDropped(const std::string& key) {
  status_.noteWarning("locked_write_dropped[" + key + "]");
  ordered_json fields{{"key", key}};
  // awaitReady also answers false when adoption is deferred, and then the mode is not locked. The
  // extra field separates the two causes. The warning is noted on each drop, while the event is
  // recorded once per name.
  if (mode_ != StorageKeyMode::locked) fields["cause"] = "adoption_deferred";
  spawnDetached(ignoreAnswer(recordStorageEvent("locked_write_dropped", std::move(fields))),
                "SecureStorage.noteLockedWriteDropped");
}

// ---- status and events -------------------------------------------------------------------------

std::string SecureStorage::modeText() const {
  switch (mode_) {
    case StorageKeyMode::uninitialized: return "uninitialized";
    case StorageKeyMode::wrap: return "wrap";
    // Legacy mode reports the exact key source, such as "legacy_full" or "legacy_waived", because
    // those keys are derived from different inputs.
    case StorageKeyMode::legacy: return keySource_.value_or("legacy");
    case StorageKeyMode::locked: return "locked";
  }
  return "uninitialized";
}

void SecureStorage::refreshStatus() {
  SecureStorageStatus::Fields f;
  f.mode = modeText();
  f.id = probe_ ? probe_->probeText() : "-";
  f.kr = keyringStatus_;
  f.lk = std::int64_t(learned_.size());
  // The detail keeps its last text after an unlock, since awaitUnlock still reports it, so it is
  // shown only while the mode is locked.
  f.lock = mode_ == StorageKeyMode::locked ? lockDetail_ : "-";
  f.host = classifyHostName(machineIdentityInputs(false).hostName);
  f.pin = entry_ ? entry_->text("pin_class").value_or("-") : "-";
  f.launch = launchId_;
  status_.update(f);
}

std::string SecureStorage::nowIsoUtc() const {
  const auto now = clock_.now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // Rounds down instead of towards zero so that times before 1970 stay right. For -1 microsecond
  // the division gives 0 and the remainder is negative, so seconds becomes -1 and the fraction
  // 999999, which is 23:59:59.999999 of the day before.
  const std::time_t seconds = std::time_t(micros / 1000000 - (micros % 1000000 < 0 ? 1 : 0));
  const auto fraction = ((micros % 1000000) + 1000000) % 1000000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  char frac[16];
  // Three digits when the time falls on a whole millisecond, otherwise six: 250000 microseconds
  // prints as .250 and 250001 as .250001.
  if (fraction % 1000 == 0) {
    std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(fraction / 1000));
  } else {
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(fraction));
  }
  return std::string(base) + frac + "Z";
}

std::vector<ordered_json> SecureStorage::readDiagOutbox() const {
  // A missing, wrong-typed or malformed outbox counts as empty, and elements that are not objects
  // are skipped. Callers can therefore look up fields on each event without checking its type.
  std::vector<ordered_json> events;
  const auto text = preferenceText(kDiagOutbox);
  if (!text) return events;
  const auto doc = ordered_json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return events;
  for (const auto& e : doc)
    if (e.is_object()) events.push_back(e);
  return events;
}

QCoro::Task<bool> SecureStorage::recordStorageEvent(std::string name) {
  co_return co_await recordStorageEvent(std::move(name), ordered_json::object());
}

QCoro::Task<bool> SecureStorage::recordStorageEvent(std::string name, ordered_json fields, FlushOn flush) {
  // Each name gets through once per store instance. The test and the insert are one step with no
  // suspension between them, so two overlapping calls with the same name cannot both pass.
  if (!recordedEvents_.insert(name).second) co_return false;
  if (!prefsLoaded_) co_return false;
  // Taken once, so the day used for the ledger and the event's own time agree even when the call
  // runs across midnight.
  const std::string now = nowIsoUtc();
  ordered_json event{{"id", newRandomHexId()},  {"reason", name},        {"fields", sanitizeEventFields(fields)},
                     {"launch_id", launchId_}, {"event_time_utc", now}, {"app_version", kAppVersion}};
  bool queued = false;
  {
    auto guard = co_await lock_.lock();
    try {
      // The first ten characters of the time are its year, month and day in UTC, and this text is
      // what the ledger compares.
      const std::string day = now.substr(0, 10);
      ordered_json days = tryDecodeJsonMap(preferenceText(kNonfatalDays)).value_or(ordered_json::object());
      const auto same = days.find(name);
      auto outbox = readDiagOutbox();
      // The outbox is written before the day ledger: an event a crash kept from the ledger is
      // found in the outbox, so it is never queued twice.
      const bool queuedToday = (same != days.end() && same->is_string() && *same == day) ||
                               std::any_of(outbox.begin(), outbox.end(), [&](const ordered_json& e) {
                                 const auto reason = e.find("reason");
                                 const auto at = e.find("event_time_utc");
                                 return reason != e.end() && *reason == name && at != e.end() && at->is_string() &&
                                        at->get_ref<const std::string&>().starts_with(day);
                               });
      // The stored count applies only if it belongs to today. With "_day" holding yesterday and
      // "_count" at 12, counting starts again from 0 and the event is let in.
      std::int64_t count = 0;
      if (days.contains("_day") && days["_day"] == day && days.contains("_count") && days["_count"].is_number_integer())
        count = days["_count"].get<std::int64_t>();
      if (!queuedToday && count < kDailyEventNames) {
        // Drops names last seen on earlier days so the ledger does not grow without end. Keys
        // starting with "_" are bookkeeping and stay, to be overwritten below. erase already
        // returns the next position, so the iterator moves on by hand only in the other branch.
        for (auto it = days.begin(); it != days.end();) {
          if (!it.key().starts_with("_") && !(it->is_string() && *it == day)) {
            it = days.erase(it);
          } else {
            ++it;
          }
        }
        days[name] = day;
        days["_day"] = day;
        days["_count"] = count + 1;
        outbox.push_back(event);
        while (outbox.size() > kOutboxLimit) outbox.erase(outbox.begin());
        std::string outboxText = ordered_json(outbox).dump();
        std::string daysText = days.dump();
        const bool outboxWritten = co_await prefs_.setString(kDiagOutbox, std::move(outboxText), flush);
        const bool daysWritten = co_await prefs_.setString(kNonfatalDays, std::move(daysText), flush);
        // Both writes must succeed for a true answer. If the ledger alone failed, the answer is
        // false and no flush starts here, but the event is in the outbox for a later one.
        queued = daysWritten && outboxWritten;
      }
    } catch (const std::exception&) {
      queued = false;
    }
  }
  // Until the post-init tasks are done the flag is off and events just collect. runPostInitTasks
  // flushes them at its end.
  if (queued && flushEnabled_) spawnDetached(flushDiagOutbox(), "SecureStorage.flushDiagOutbox");
  co_return queued;
}

void SecureStorage::noteEvent(std::string name, ordered_json fields) {
  spawnDetached(ignoreAnswer(instance().recordStorageEvent(std::move(name), std::move(fields))),
                "SecureStorage.noteEvent");
}

// Lets one flush run at a time. A call that arrives meanwhile sets flushRerun_ and leaves, and the
// running pass goes round once more for it. Without a sink, in locked mode or before post-init is
// done, nothing is sent and the events stay queued.
QCoro::Task<void> SecureStorage::flushDiagOutbox() {
  if (!prefsLoaded_ || !status_.eventSink() || !flushEnabled_ || mode_ == StorageKeyMode::locked) co_return;
  if (flushRunning_) {
    flushRerun_ = true;
    co_return;
  }
  flushRunning_ = true;
  try {
    co_await flushPass();
  } catch (const std::exception&) {
    // An unreadable preferences file: the events stay queued for a later flush.
  }
  flushRunning_ = false;
}

QCoro::Task<void> SecureStorage::flushPass() {
  do {
    // Cleared before the outbox is read, so a request that arrives while this round is sending
    // leads to another round that sees the newer events.
    flushRerun_ = false;
    for (const auto& event : readDiagOutbox()) {
      // Fetched anew for each event because it may have been replaced or cleared while the
      // previous one was being sent. An empty sink counts as not accepted.
      const auto sink = status_.eventSink();
      bool accepted = false;
      try {
        accepted = sink && co_await sink(event);
      } catch (const std::exception&) {
        accepted = false;
      }
      if (!accepted) co_return;  // this event and the later ones wait for a later flush
      auto guard = co_await lock_.lock();
      try {
        // Read again under the lock, since events may have been queued while the sink was working,
        // and writing back the older snapshot would lose them. An event leaves the outbox after it
        // was accepted, so a crash in between can send it twice but does not lose it.
        auto outbox = readDiagOutbox();
        const ordered_json accepted = eventId(event);
        std::erase_if(outbox, [&](const ordered_json& e) { return eventId(e) == accepted; });
        if (outbox.empty()) {
          prefs_.remove(kDiagOutbox);
        } else {
          prefs_.setString(kDiagOutbox, ordered_json(outbox).dump());
        }
      } catch (const std::exception&) {
      }
    }
  } while (flushRerun_);
}

// ---- keys --------------------------------------------------------------------------------------

void SecureStorage::setInstallSalt(const Bytes& salt) {
  // The salt and its tag must change together. The tag is part of the key under which derivations
  // are remembered, so a key derived with an earlier salt is not found for the new one.
  salt_ = salt;
  saltTag_ = saltTag(salt);
}

StorageKeyringPair SecureStorage::keyringPair() const {
  return StorageKeyringPair::fromTexts(preferenceText(kKeyringFirst), preferenceText(kKeyringSecond));
}

MachineIdentity SecureStorage::machineIdentityInputs(bool attachHardwareId) {
  // The platform values are read once and kept, so derivations in this process use the same host
  // name even if it changes meanwhile. The hardware id is added to the returned copy, on request
  // and after a good probe, and not to the kept values.
  if (!machineValues_) {
    machineValues_ = MachineIdentity{std::nullopt, platform_.hostName(), platform_.platformName(), platform_.osVersion(),
                                     platform_.homeDirectory()};
  }
  MachineIdentity identity = *machineValues_;
  if (attachHardwareId && probe_ && probe_->ok()) identity.udid = probe_->value;
  return identity;
}

QCoro::Task<Bytes> SecureStorage::machineKey() {
  co_return co_await deriveMachineKey(keyMaterialParts(machineIdentityInputs(true)));
}

// Callers with the same parts and salt share one run: the first stores a shared task under the
// memo key, and later ones wait for it or get its result. The password is wiped on each way out.
// Throws if no salt has been set, since the result would depend on it.
QCoro::Task<Bytes> SecureStorage::deriveMachineKey(std::vector<std::string> parts) {
  if (!salt_ || !saltTag_) throw StateError("secure storage install salt not loaded");
  std::string password = join(parts, ":");
  WipeOnExit wipePassword(password);
  const std::string memoKey = derivationMemoKey(password, *saltTag_);
  auto found = memo_.find(memoKey);
  if (found == memo_.end()) {
    // Numbers this run, so that if it fails its clean-up can tell its own memo entry from a newer
    // one under the same key.
    const std::int64_t sequence = ++memoCounter_;
    found = memo_.emplace(memoKey, Memo{sequence, SharedTask<Bytes>(runMemoKdf(memoKey, sequence, password, *salt_))}).first;
  }
  auto waiting = found->second.task.get();
  co_return co_await std::move(waiting);
}

// True as soon as a derivation has been started, even if it is still running. derivedKeyFor finds
// finished keys only.
bool SecureStorage::hasDerivation(const std::vector<std::string>& parts) const {
  if (!saltTag_) return false;
  std::string password = join(parts, ":");
  WipeOnExit wipePassword(password);
  return memo_.count(derivationMemoKey(password, *saltTag_)) > 0;
}

// The returned pointer leads into the store's own map. The caller does not own the key and must
// not keep the pointer beyond the life of that entry.
const Bytes* SecureStorage::derivedKeyFor(const std::vector<std::string>& parts) const {
  if (!saltTag_) return nullptr;
  std::string password = join(parts, ":");
  WipeOnExit wipePassword(password);
  const auto found = derivedKeys_.find(derivationMemoKey(password, *saltTag_));
  return found == derivedKeys_.end() ? nullptr : &found->second;
}

QCoro::Task<Bytes> SecureStorage::runMemoKdf(std::string memoKey, std::int64_t sequence, std::string password, Bytes salt) {
  // A failed run is forgotten, unless a newer one took its place, so the next request derives again.
  struct ForgetOnFailure {
    SecureStorage& store;
    const std::string& memoKey;
    std::int64_t sequence;
    bool succeeded = false;
    ~ForgetOnFailure() {
      if (succeeded) return;
      if (auto it = store.memo_.find(memoKey); it != store.memo_.end() && it->second.sequence == sequence)
        store.memo_.erase(it);
    }
  } forget{*this, memoKey, sequence};
  auto run = runKdf(std::move(password), std::move(salt));
  Bytes key = co_await std::move(run);
  // Kept apart from the shared task so that derivedKeyFor can hand out the finished key without
  // waiting.
  derivedKeys_[memoKey] = key;
  forget.succeeded = true;
  co_return key;
}

// Runs the costly iterations on a worker, so the calling thread is free meanwhile. The password
// moves into the work item and is wiped there when the derivation ends, also if it throws. The
// result is a 32-byte key.
QCoro::Task<Bytes> SecureStorage::runKdf(std::string password, Bytes salt) {
  ++kdf_.started;
  ++kdf_.inFlight;
  kdf_.peakInFlight = std::max(kdf_.peakInFlight, kdf_.inFlight);
  // Lowers the count in a destructor so that it stays right when the worker throws as well as when
  // it returns.
  struct InFlight {
    KdfStats& stats;
    ~InFlight() { --stats.inFlight; }
  } inFlight{kdf_};
  auto work = [password = std::move(password), salt = std::move(salt)]() mutable {
    WipeOnExit wipePassword(password);
    return CryptoService::pbkdf2HmacSha256(password, salt, kMachineKeyIterations, 32);
  };
  auto run = runOnWorker(std::move(work), "kq-kdf");
  Bytes key = co_await std::move(run);
  kdf_.implementations.insert("quib");
  co_return key;
}

// Tries the sources from the most to the least certain: the stored salt, a fresh read from disk,
// the mirror, the recovery record and lastly new random bytes. The order matters because values
// sealed under one salt do not open with a key derived from another. saltOutcome_ keeps which way
// was taken.
QCoro::Task<Bytes> SecureStorage::loadInstallSalt() {
  // 1. The stored salt as it is.
  if (auto salt = decodeInstallSalt(preferenceText(kInstallSalt))) {
    saltOutcome_ = "ok";
    setInstallSalt(*salt);
    co_return *salt;
  }
  // 2. Read back from disk: another process (or a failed write of ours) may have changed it.
  ordered_json oldValue;  // null when the key was absent
  bool oldPresent = false;
  std::optional<Bytes> reloaded;
  {
    auto guard = co_await lock_.lock();
    reloadPreferences();
    const RawValue raw = rawPreference(kInstallSalt);
    if (raw.kind == RawKind::text) reloaded = decodeInstallSalt(raw.text);
    if (raw.kind != RawKind::absent) {
      oldPresent = true;
      oldValue = raw.kind == RawKind::text ? ordered_json(raw.text) : wrongTypedJson(prefs_, kInstallSalt);
    }
  }
  if (reloaded) {
    saltOutcome_ = "reload";
    setInstallSalt(*reloaded);
    co_await recordStorageEvent("salt_reload_recovered");
    co_return *reloaded;
  }
  // 3. The mirror copy.
  if (auto mirror = decodeInstallSalt(preferenceText(kSaltMirror))) {
    std::optional<Bytes> current;
    {
      auto guard = co_await lock_.lock();
      reloadPreferences();
      current = decodeInstallSalt(preferenceText(kInstallSalt));
      // The mirror is written only if a second read under the lock still finds no valid salt. A
      // valid one put there by another process wins and is used instead.
      if (!current) checkRecoveryWrite(prefs_.setString(kInstallSalt, base64Encode(*mirror)));
    }
    if (current) {
      saltOutcome_ = "reload";
      setInstallSalt(*current);
      co_return *current;
    }
    saltOutcome_ = "mirror";
    setInstallSalt(*mirror);
    co_await recordStorageEvent("salt_mirror_restored");
    co_return *mirror;
  }
  // 4. The salt of the recovery record, else a new one.
  const auto record = tryDecodeJsonMap(preferenceText(kSaltRecovery));
  std::optional<Bytes> recovered;
  if (record && record->contains("salt") && (*record)["salt"].is_string())
    recovered = decodeInstallSalt((*record)["salt"].get<std::string>());
  const Bytes salt = recovered ? *recovered : CryptoService::randomBytes(32);
  // 5-6. The keys derived from here on use the new salt; keyring mode's key derives beside them.
  setInstallSalt(salt);
  if (probe_ && probe_->hasCanonicalId()) preStartKek(*probe_, salt);
  Bytes key = co_await machineKey();
  // 7. The record is current when its "previous" opens to exactly what the salt key held.
  const std::string oldText = oldValue.dump();
  bool current = false;
  if (record && record->contains("previous") && (*record)["previous"].is_string()) {
    auto opened = sealed_value::openWith(key, (*record)["previous"].get<std::string>(), kSaltRecovery, sealed_value::kV3);
    current = opened && *opened == oldText;
  }
  // 8. The record always goes first, so an interruption before the salt write recovers this salt.
  {
    auto guard = co_await lock_.lock();
    // A record from an interrupted run is reused if it already holds the old contents. Otherwise a
    // new one is written with the new salt and the replaced value, sealed under the new key, so
    // the old contents can still be looked up.
    if (!current) {
      const ordered_json fresh{{"salt", base64Encode(salt)},
                               {"previous", sealed_value::seal(key, oldText, kSaltRecovery)}};
      checkRecoveryWrite(prefs_.setString(kSaltRecovery, fresh.dump()));
    }
    checkRecoveryWrite(prefs_.setString(kInstallSalt, base64Encode(salt)));
  }
  wipe(key);
  // 9-10.
  if (oldPresent) appLog("[SecureStorage] Recovered invalid installation salt; existing ciphertext retained");
  if (recovered) {
    saltOutcome_ = "recovery";
    co_return salt;
  }
  // Counts the stored values that start with "ENC", leaving out the salt itself. With none of them
  // and no keyring in use, a new salt cuts nothing off, so this is a fresh installation. Otherwise
  // the count goes into the event.
  std::int64_t sealedCount = 0;
  for (const auto& k : prefs_.keys()) {
    if (!k.starts_with(kValuePrefix) || k == kInstallSalt) continue;
    const auto text = preferenceText(k);
    if (text && text->starts_with("ENC")) ++sealedCount;
  }
  if (sealedCount == 0 && !keyringPair().isInUse()) {
    saltOutcome_ = "ok";  // a fresh installation
  } else {
    saltOutcome_ = "reminted";
    {
      ordered_json fields{{"enc_count", sealedCount}};
      co_await recordStorageEvent("salt_reminted_with_ciphertext", std::move(fields));
    }
  }
  co_return salt;
}

// ---- start-up ----------------------------------------------------------------------------------

HardwareIdProbeResult SecureStorage::probeHardwareId(bool retry) { return probe_source_.probe(retry); }

// The marker says that this machine's key holds the firmware id. Where the id is never read the
// key cannot hold it, so the marker is disregarded: a Linux store that a run with root rights once
// marked still opens with the key that every run derives.
bool SecureStorage::udidExpectedMarker() const {
  return platform_.readsFirmwareId() && preferenceText(kUdidExpected) == std::string("1");
}

// Several paths can report the same unlock, for example attemptUnlock followed by awaitUnlock, so
// a signal that is already complete is left alone.
void SecureStorage::completeReadySignal() {
  if (!readySignal_.isCompleted()) readySignal_.complete();
}

// Sets mode, source and key together because seal checks all three. The former key is wiped before
// it is replaced.
void SecureStorage::adoptKey(StorageKeyMode mode, std::string source, Bytes key) {
  if (writeKey_) wipe(*writeKey_);
  mode_ = mode;
  keySource_ = std::move(source);
  writeKey_ = std::move(key);
}

QCoro::Task<void> SecureStorage::ensureInitialized() {
  if (!init_) {
    // The number tells runs apart when several callers wait for one that fails. If two wait for
    // run 1, the first clears it and may start run 2; the second then sees 2 instead of 1 and
    // leaves the newer run alone.
    ++initSequence_;
    init_ = SharedTask<void>(initialize());
  }
  const auto task = *init_;
  const auto sequence = initSequence_;
  try {
    auto waiting = task.get();
    co_await std::move(waiting);
  } catch (...) {
    // Forgotten so the next caller initialises again.
    if (initSequence_ == sequence) init_.reset();
    throw;
  }
}

SharedTask<void> SecureStorage::startAttempt() {
  // The attempt may already end while its task is being created, before attempt_ holds it.
  // forgetAttempt then leaves the number in attemptToForget_, and the check below drops the
  // attempt that was just stored. Otherwise a finished failure would be joined by every later
  // caller.
  const std::int64_t n = ++attemptCounter_;
  SharedTask<void> task(trackedAttempt(n));
  attempt_ = Attempt{n, task};
  if (attemptToForget_ == n) attempt_.reset();  // it ended before it was stored
  return task;
}

void SecureStorage::forgetAttempt(std::int64_t counter) {
  // A late call from an older attempt changes nothing, so it cannot remove the newer one.
  if (counter != attemptCounter_) return;
  if (attempt_ && attempt_->counter == counter) {
    attempt_.reset();
  } else {
    attemptToForget_ = counter;
  }
}

QCoro::Task<void> SecureStorage::trackedAttempt(std::int64_t counter) {
  // The error is held back so that the attempt is forgotten before those waiting for it resume. A
  // caller that retries at once then starts a new attempt instead of joining the failed one.
  std::exception_ptr error;
  try {
    co_await attemptUnlock(counter);
  } catch (...) {
    error = std::current_exception();
  }
  // A failed or locked attempt is forgotten so that the next retry makes a new one.
  if (error || mode_ == StorageKeyMode::locked) forgetAttempt(counter);
  if (error) std::rethrow_exception(error);
}

// Joins the stored attempt or starts one. It settles the key state only; the start markers, the
// migration and the post-init tasks belong to initialize.
QCoro::Task<void> SecureStorage::initializeKeyState() {
  const SharedTask<void> task = attempt_ ? attempt_->task : startAttempt();
  auto waiting = task.get();
  co_await std::move(waiting);
}

bool SecureStorage::attemptPending() const { return attempt_ && !attempt_->task.isDone(); }

QCoro::Task<void> SecureStorage::initialize() {
  for (int pass = 1; pass <= kMaxPasses; ++pass) {
    const SharedTask<void> task = attempt_ ? attempt_->task : startAttempt();
    auto waiting = task.get();
    co_await std::move(waiting);
    // Read after the wait because another attempt may have started meanwhile. The comparison after
    // the markers shows whether the key state checked here is still the current one.
    const std::int64_t counter = attemptCounter_;
    if (mode_ == StorageKeyMode::locked) {
      const LockedProofOutcome proof = co_await proveWithoutUdid(counter);
      // A newer attempt has taken over, so the next pass waits for that one. If the proof does not
      // apply, the locked event is recorded and the caller gets the exception; if it was taken,
      // start-up goes on in legacy mode.
      if (proof == LockedProofOutcome::superseded) continue;
      if (proof == LockedProofOutcome::notApplicable) {
        {
          ordered_json fields{{"detail", lockDetail_}, {"ms", probeElapsedMs()}};
          co_await recordStorageEvent("locked", std::move(fields));
        }
        throw DeviceIdentityUnavailable(lockDetail_);
      }
    }
    co_await runAfterStartMarkers();
    if (counter == attemptCounter_ && mode_ != StorageKeyMode::locked) {
      // Set before the migration, since in keyring mode seal refuses to work without it.
      initDone_ = true;
      co_await runPendingReload();
      if (migration_) co_await migration_();
      // The post-init tasks start once per store and are not waited for here. A later
      // initialisation, such as one after an unlock, just sends the queued events.
      if (!postInit_) {
        postInit_ = SharedTask<void>(runPostInitTasks());
      } else {
        spawnDetached(flushDiagOutbox(), "SecureStorage.flushDiagOutbox");
      }
      co_return;
    }
  }
  throw StateError("secure storage key state unstable");
}

QCoro::Task<void> SecureStorage::attemptUnlock(std::int64_t counter) {
  (void)counter;
  // The generator behind every nonce and salt is OpenSSL's DRBG, seeded from the OS on first use.
  if (!prefsLoaded_) {
    prefs_.load();
    prefsLoaded_ = true;
  }
  status_.setFlushCallback([this] { spawnDetached(flushDiagOutbox(), "SecureStorage.flushDiagOutbox"); });
  co_await runPendingReload();

  const HardwareIdProbeResult probe = probeHardwareId(false);
  probe_ = probe;
  co_await reportHwidProbeEvents(probe);

  // A waiver counts only while the id is unavailable. With a good probe the usual path is taken,
  // and runAfterStartMarkers removes the waiver.
  const bool waived = !probe.ok() && prefs_.contains(kUdidWaived);
  // A failed probe locks because the id may exist and be part of the key. An absent id locks only
  // if the keyring is in use or the marker says the id was read before. With neither, the start
  // goes on as "legacy_absent".
  const bool mustLock = probe.state == HardwareIdStatus::failed ||
                        (probe.state == HardwareIdStatus::absent && (keyringPair().isInUse() || udidExpectedMarker()));
  if (!waived && mustLock) {
    enterLocked(probe);
    co_return;
  }

  try {
    co_await loadInstallSalt();
    if (probe.hasCanonicalId()) {
      co_await openKeyring(probe);
    } else {
      Bytes key = co_await machineKey();  // without the hardware id unless the probe is ok
      // A failed probe gets this far only with a waiver, because mustLock returned above.
      // "legacy_absent" therefore stands for a machine without an id and not for a probe that went
      // wrong.
      const char* source = waived ? "legacy_waived" : probe.ok() ? "legacy_full" : "legacy_absent";
      adoptKey(StorageKeyMode::legacy, source, std::move(key));
      keyringStatus_ = "-";
    }
  } catch (...) {
    preStartedKek_.reset();
    throw;
  }
  ready_ = true;
  completeReadySignal();
  refreshStatus();
  appLog("[SecureStorage] Initialized (" + modeText() + ")");
}

// Takes the probe by value because recording suspends, and the coroutine then works on its own
// copy. The two checks are independent, so one probe can lead to both kinds of event.
QCoro::Task<void> SecureStorage::reportHwidProbeEvents(HardwareIdProbeResult probe) {
  if (probe.errorDetail) {
    const char* name = *probe.errorDetail == "ffi_quarantined" ? "hwid_ffi_quarantined" : "hwid_ffi_failed";
    {
      ordered_json fields{{"detail", *probe.errorDetail}, {"via", probe.via}};
      co_await recordStorageEvent(name, std::move(fields));
    }
  }
  if (probe.detail == "channel_timeout")
    {
      ordered_json fields{{"detail", probe.detail}, {"via", probe.via}, {"ms", probe.elapsedMs}};
      co_await recordStorageEvent("hwid_channel_timeout", std::move(fields));
    }
}

// Wipes the write key and clears its source, so seal throws from here on. The salt is only read,
// not repaired or replaced, because loadInstallSalt is not run while locked.
void SecureStorage::enterLocked(const HardwareIdProbeResult& probe) {
  mode_ = StorageKeyMode::locked;
  if (writeKey_) wipe(*writeKey_);
  writeKey_.reset();
  keySource_.reset();
  ready_ = false;
  initDone_ = false;
  lockDetail_ = probe.state == HardwareIdStatus::absent ? "absent_expected" : probe.detail;
  // Keeps the time of the first lock through repeated attempts, so the "unlocked_late" event
  // reports the whole wait.
  if (!lockTime_) lockTime_ = clock_.monotonicNow();
  // A completed signal would let waitForUnlock return at once, so it is replaced. One that is
  // still open is kept because callers may be waiting on it.
  if (readySignal_.isCompleted()) readySignal_ = Completer<void>();
  if (auto salt = decodeInstallSalt(preferenceText(kInstallSalt))) setInstallSalt(*salt);
  // No device-id channel exists on this platform, so there is no late answer to watch for.
  refreshStatus();
}

// Called while locked, to test whether the stored data depends on the hardware id at all. It
// derives a key without the id and tries it on one stored value; if that opens, the key is the
// right one and the store leaves the locked state. An unusable salt, no suitable value or a failed
// derivation leaves it locked.
QCoro::Task<LockedProofOutcome> SecureStorage::proveWithoutUdid(std::int64_t counter) {
  const auto superseded = [&] {
    return counter != attemptCounter_ || attemptPending() || mode_ != StorageKeyMode::locked;
  };
  if (superseded()) co_return LockedProofOutcome::superseded;
  // The keyring or the marker already shows that the id was part of the key, so a proof without it
  // is not attempted.
  if (keyringPair().isInUse() || udidExpectedMarker()) co_return LockedProofOutcome::notApplicable;
  const auto salt = decodeInstallSalt(preferenceText(kInstallSalt));
  if (!salt) co_return LockedProofOutcome::notApplicable;
  std::string field;
  std::string sealed;
  // Takes the first of the two that holds text in the v3 format, since the check below opens that
  // format alone.
  for (const char* name : {kBundleSlot, "device_id"}) {
    if (auto text = preferenceText(valueKey(name)); text && text->starts_with(sealed_value::kV3)) {
      field = name;
      sealed = std::move(*text);
      break;
    }
  }
  if (field.empty()) co_return LockedProofOutcome::notApplicable;
  setInstallSalt(*salt);
  std::optional<Bytes> key;
  try {
    key = co_await deriveMachineKey(keyMaterialParts(machineIdentityInputs(false), {.dropUdid = true}));
  } catch (const std::exception&) {
    key.reset();
  }
  if (!key) co_return LockedProofOutcome::notApplicable;
  // Checked again because the derivation suspends. Another attempt may have settled the mode
  // meanwhile, and adopting this key would overwrite its result.
  if (superseded()) co_return LockedProofOutcome::superseded;
  auto opened = sealed_value::openWith(*key, sealed, valueKey(field), sealed_value::kV3);
  if (!opened) co_return LockedProofOutcome::notApplicable;
  // The opened text served as proof alone, so it is wiped without being used.
  wipe(*opened);
  adoptKey(StorageKeyMode::legacy, "legacy_noid_proven", std::move(*key));
  ready_ = true;
  // The locked attempt was forgotten, so a finished one is stored under the same number. Later
  // callers join it instead of probing and locking again, and the counter check in initialize
  // still holds.
  attempt_ = Attempt{counter, SharedTask<void>(completedTask())};
  {
    ordered_json fields{{"detail", lockDetail_}, {"ms", probeElapsedMs()}};
    co_await recordStorageEvent("legacy_noid_proven", std::move(fields));
  }
  completeReadySignal();
  refreshStatus();
  co_return LockedProofOutcome::taken;
}

QCoro::Task<void> SecureStorage::runAfterStartMarkers() {
  if (machineKeyOwed_) {
    Bytes key = co_await machineKey();
    adoptKey(StorageKeyMode::legacy, "legacy_full", std::move(key));
    machineKeyOwed_ = false;
    refreshStatus();
  }
  const bool probeOk = probe_ && probe_->ok();
  // Remembers that this machine's id could be read. On a later start an absent id then locks the
  // store instead of leading to a key without it. This comes before the keyring adoption below.
  if (probeOk && !udidExpectedMarker()) co_await writeMarkerQuietly(kUdidExpected, "1");
  if (mode_ == StorageKeyMode::wrap && kek_ && entryMissing_) co_await adoptKeyring();
  if (probeOk && prefs_.contains(kUdidWaived)) co_await removeMarkerQuietly(kUdidWaived);
  if (salt_) {
    // Keeps the mirror equal to the salt in use, since loadInstallSalt falls back to it when the
    // main copy is unreadable.
    const std::string text = base64Encode(*salt_);
    if (preferenceText(kSaltMirror) != text) co_await writeMarkerQuietly(kSaltMirror, text);
  }
  if (prefs_.contains(kOldKeyState)) co_await removeMarkerQuietly(kOldKeyState);
  for (const auto& key : prefs_.keys())
    if (key.starts_with(kOldSlotPrefix)) co_await removeMarkerQuietly(key);
}

// Tasks run in the order they are added. A task named in "after" must be added earlier, because
// the check looks at failures recorded so far.
void SecureStorage::addPostInitTask(std::string name, std::function<QCoro::Task<void>()> task, std::string after) {
  postInitTasks_.push_back({std::move(name), std::move(task), std::move(after)});
}

QCoro::Task<bool> SecureStorage::runPostInitTask(const std::string& name, const std::function<QCoro::Task<void>()>& task) {
  try {
    co_await task();
    co_return true;
  } catch (const std::exception&) {
    appLog("[SecureStorage] post-init task " + name + " failed");
  }
  co_return false;
}

QCoro::Task<void> SecureStorage::runPostInitTasks() {
  // Keyring mode sweeps first, and checks the pin and reports its adoption last.
  const bool keyring = mode_ == StorageKeyMode::wrap;
  // These three are named locals because runPostInitTask takes its function by reference and may
  // suspend, so the function must live until that call has ended.
  const std::function<QCoro::Task<void>()> sweep = [this] { return sweepKeyring(); };
  const std::function<QCoro::Task<void>()> drift = [this] { return checkHostDrift(); };
  const std::function<QCoro::Task<void>()> report = [this] { return reportKeyringAdopted(); };
  if (keyring) co_await runPostInitTask("keyring_sweep", sweep);
  // A skipped task is added too, so a failure passes down a chain: if B comes after A and C after
  // B, a failing A skips both. Tasks without such a link still run.
  std::set<std::string> notDone;  // failed or skipped
  for (const auto& [name, task, after] : postInitTasks_) {
    if (!after.empty() && notDone.count(after)) {
      notDone.insert(name);
      appLog("[SecureStorage] post-init task " + name + " skipped after " + after);
      continue;
    }
    if (!co_await runPostInitTask(name, task)) notDone.insert(name);
  }
  if (keyring) {
    if (co_await runPostInitTask("host_drift", drift)) {
      co_await runPostInitTask("keyring_report", report);
    } else {
      appLog("[SecureStorage] post-init task keyring_report skipped after host_drift");
    }
  }
  postInitDone_ = true;
  // Turned on after the last task, so events recorded during the tasks stay queued and go out with
  // the flush below.
  flushEnabled_ = true;
  co_await flushDiagOutbox();
}

QCoro::Task<bool> SecureStorage::awaitUnlock() {
  if (mode_ != StorageKeyMode::locked) co_return true;
  // An initialisation under way may still unlock the store by proof, so it is awaited first. Its
  // error is ignored because the mode tested afterwards decides.
  if (init_) {
    const auto task = *init_;
    try {
      auto waiting = task.get();
      co_await std::move(waiting);
    } catch (const std::exception&) {
    }
  }
  if (mode_ == StorageKeyMode::locked) co_await initializeKeyState();
  if (mode_ == StorageKeyMode::locked) co_return false;
  const std::int64_t ms =
      lockTime_ ? std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonicNow() - *lockTime_).count() : 0;
  {
    ordered_json fields{{"ms", ms}, {"detail", lockDetail_}};
    co_await recordStorageEvent("unlocked_late", std::move(fields));
  }
  completeReadySignal();
  co_return true;
}

// Does nothing unless the store is locked. The waiver must be stored before awaitUnlock, because
// the new attempt looks for it to go on without the id and adopt a "legacy_waived" key. If storing
// it fails, the exception ends the call and the store stays locked.
QCoro::Task<void> SecureStorage::waiveDeviceIdentity() {
  if (mode_ != StorageKeyMode::locked) co_return;
  const std::int64_t at = std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  {
    auto guard = co_await lock_.lock();
    checkRecoveryWrite(prefs_.setString(kUdidWaived, ordered_json{{"at", at}, {"detail", lockDetail_}}.dump()));
  }
  {
    ordered_json fields{{"detail", lockDetail_}};
    co_await recordStorageEvent("udid_waived", std::move(fields));
  }
  co_await awaitUnlock();
}

// While locked it asks the probe for a retry and then makes a new attempt, which probes again by
// itself, so the result is not used here. If nothing has started yet it runs the first attempt. In
// the other modes it answers true without doing anything.
QCoro::Task<bool> SecureStorage::tryUnlockNow() {
  if (mode_ == StorageKeyMode::locked) {
    probeHardwareId(true);
    co_await awaitUnlock();
  } else if (mode_ == StorageKeyMode::uninitialized) {
    co_await initializeKeyState();
  }
  co_return mode_ != StorageKeyMode::locked;
}

// Waits for the ready signal without starting an attempt, so something else must bring about the
// unlock. After a timeout the mode is looked at once more, in case the unlock came at the same
// moment.
QCoro::Task<bool> SecureStorage::waitForUnlock(std::chrono::milliseconds timeout) {
  if (mode_ != StorageKeyMode::locked) co_return true;
  try {
    co_await withTimeout(readySignal_.future(), timeout, clock_);
    co_return true;
  } catch (const TimeoutException&) {
  }
  co_return mode_ != StorageKeyMode::locked;
}

}  // namespace kq
