/*
 * Keeps copies of stored values that cannot be opened, and puts them back once a key opens them. A
 * copy is taken into a backup record before its value is overwritten or removed; later the
 * candidate keys are tried on it, and a success is sealed again under the store's key and the copy
 * consumed. Opening happens before the store lock is taken; the restore then locks, reloads and
 * checks again, so that a newer value wins. Keys that failed are remembered as tags, in the record
 * and in this process. Installation registers the restoring pass and the expiry pass as tasks that
 * follow initialization.
 */
#include "client/secure_storage/field_backups.h"

#include <algorithm>
#include <chrono>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/secure_storage/crypto_service.h"
#include "client/secure_storage/sealed_value.h"
#include "client/secure_storage/secure_storage.h"
#include "client/secure_storage/secure_storage_status.h"
#include "client/secure_storage/storage_keys.h"

namespace kq {

using nlohmann::ordered_json;
using namespace storage_keys;

namespace {

// Rounds backupBeforeOverwrite makes when the value changes under it, before it gives up with an
// error.
constexpr int kAttempts = 3;
// Identity slots that runRecoveryPass goes through, in this order, ahead of the ordinary fields.
constexpr std::string_view kSlots[] = {
    "security_client_identity_pending_operation", "security_client_identity_key_bundle",
    "security_client_identity_auth_operations",   "security_desktop_qr_login_operation",
    "security_client_mutation_operations",        "security_device_id_migration_v1"};

// Fields that their own code rebuilds or must never return silently from an old copy.
bool restoresAutomatically(std::string_view field) {
  // A false answer makes recoverFieldFromBackup stop before it reads a record. Identity slots and
  // owner-merged values have their own branches in runRecoveryPass.
  return isProtectedKey(field) && !isCacheKey(field) && !isIdentitySlot(field) && !isOwnerMergedKey(field) &&
         field != "device_id" && field != "chain_proxy_enabled" && !isJournalKey(field);
}

// Key identity for restore tags: a digest, so equal keys share their tags and the key stays out.
std::string keyIdentity(const Bytes& key) {
  const Bytes digest = CryptoService::sha256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  // The first 8 digest bytes give 16 hex digits after the "c:".
  return "c:" + hexEncode(std::span(digest.data(), 8));
}

// Stands in slotRecovery_ until setSlotRecovery replaces it. In runRecoveryPass the error is
// caught slot by slot and logged.
QCoro::Task<void> slotRecoveryNotAvailable(std::string) {
  throw StateError("identity slot restore not available");
  // Not reached, but it makes the function a coroutine, so the error appears when the task is
  // awaited and not at the call.
  co_return;
}

// The start-up pass hands identity slots to the store, which opens, validates and merges them.
QCoro::Task<void> restoreSlotAtStartup(SecureStorage& store, std::string slot) {
  co_await store.restoreIdentitySlot(std::move(slot), true);
}

// The read that met the value has answered already; a failed archive is tried at the next read.
QCoro::Task<void> archiveQuietly(FieldBackups& backups, std::string storeKey) {
  try {
    // Runs detached with nobody awaiting it, so a failure has to end here, in the log.
    co_await backups.archiveInvalidValueNow(storeKey);
  } catch (const std::exception&) {
    appLog("[SecureStorage] Invalid preference type not archived: " + storeKey);
  }
}

}  // namespace

// Offers the write key alone, whether at start-up or not. The key inside the returned candidate is
// a copy, and whoever receives the list wipes it.
QCoro::Task<std::vector<BackupKeyCandidate>> WriteKeyCandidates::candidates(bool) {
  std::vector<BackupKeyCandidate> out;
  std::vector<Bytes> keys = store_.keysAtHand();
  // The first key at hand is used as the write key, so both conditions are needed: a write key
  // exists and the list is not empty.
  if (store_.hasWriteKey() && !keys.empty()) {
    BackupKeyCandidate primary;
    primary.label = "primary";
    primary.identity = keyIdentity(keys.front());
    primary.key = keys.front();
    out.push_back(std::move(primary));
  }
  // Clears the local copies, including the one just copied into the candidate.
  for (auto& key : keys) wipe(key);
  co_return out;
}

// Passing no key source selects WriteKeyCandidates. Slot recovery begins as the function that
// throws, so a slot cannot be restored until setSlotRecovery has been called.
FieldBackups::FieldBackups(SecureStorage& store, PreferencesStore& prefs, Clock& clock, SecureStorageStatus& status,
                           std::unique_ptr<BackupKeySource> keys)
    : store_(store), prefs_(prefs), clock_(clock), status_(status),
      keys_(keys ? std::move(keys) : std::make_unique<WriteKeyCandidates>(store)),
      slotRecovery_(&slotRecoveryNotAvailable), owner_(*this) {}

std::int64_t FieldBackups::nowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
}

// Gives nothing for a missing preference or one that is not text. It does not reload, so a caller
// that must see another process's changes reloads first.
std::optional<ordered_json> FieldBackups::readRecord(const std::string& backupKey) const {
  const ordered_json stored = storedPreferenceValue(prefs_, backupKey);
  if (!stored.is_string()) return std::nullopt;
  return decodeBackupRecord(stored.get<std::string>());
}

// The digest of the copy is part of the text, so a different copy under the same backup key is
// tried afresh with the same keys.
std::string FieldBackups::failedTagText(const std::string& backupKey, const BackupEntry& entry,
                                        const std::string& tag) const {
  return backupKey + "|" + entry.rawSha256 + "|" + tag;
}

ordered_json FieldBackups::buildBackupRecord(const std::optional<ordered_json>& existing, const std::string& field,
                                             const ordered_json& raw, const std::string& reason,
                                             const std::vector<std::string>& triedLabels, bool keepHistory) {
  BackupRecordInput input;
  input.field = field;
  input.raw = raw;
  input.reason = reason;
  for (const auto& label : triedLabels) {
    const auto tag = store_.restoreTag(label);
    // A label without a tag is entered as null, so the list stays as long as the labels given.
    input.tried.push_back(tag ? ordered_json(*tag) : ordered_json());
  }
  input.now = nowSeconds();
  input.mode = store_.modeLabel();
  input.kid = store_.keyringKid().value_or("-");
  // Passes on the class of the host name and not the name itself.
  input.hostClass = classifyHostName(store_.machineIdentityInputs(false).hostName);
  input.keepHistory = keepHistory;
  // The qualifier is needed: the member function of the same name hides the free one.
  return kq::buildBackupRecord(existing, input);
}

// ---- writing -----------------------------------------------------------------------------------

QCoro::Task<BackupWrite> FieldBackups::backupField(std::string field, ordered_json expectedRaw, std::string reason,
                                                   bool remove, std::vector<std::string> triedLabels) {
  const std::string storeKey = valueKey(field);
  const std::string backupKey = backupKeyFor(field);
  BackupWrite result = BackupWrite::failed;
  std::optional<std::string> sizeWarning;
  {
    // Comparing, copying and removing share one hold of the lock, so a writer that uses this lock
    // cannot slip in between them.
    auto guard = co_await store_.lock().lock();
    try {
      prefs_.reload();
      // The caller read expectedRaw before the lock was taken. If the value differs by now,
      // "changed" tells the caller to look again, and nothing is copied. A null expectation also
      // ends here, as there is nothing to keep.
      if (expectedRaw.is_null() || storedPreferenceValue(prefs_, storeKey) != expectedRaw) {
        result = BackupWrite::changed;
      } else {
        const ordered_json record =
            buildBackupRecord(readRecord(backupKey), field, expectedRaw, reason, triedLabels, true);
        store_.checkRecoveryWrite(prefs_.setString(backupKey, record.dump()));
        result = BackupWrite::written;
        if (field == "payment_plan_order_submission_fences") sizeWarning = backupSizeWarning(record);
      }
    } catch (const std::exception&) {
      result = BackupWrite::failed;
    }
    // Removal follows a successful copy and never comes without one. If removing fails, the result
    // is still "written".
    if (result == BackupWrite::written && remove) {
      try {
        store_.checkRecoveryWrite(prefs_.remove(storeKey));
      } catch (const std::exception&) {
        // The copy is kept; the value stays for the next attempt.
      }
    }
  }
  // The warnings and the event come after the lock is released, so reporting does not hold up
  // other users of the store.
  if (result != BackupWrite::written) co_return result;
  status_.noteWarning("backup[" + field + "]=" + reason);
  if (sizeWarning) status_.noteWarning("backup_large[" + field + "]=" + *sizeWarning);
  // For an identity slot the status warning is all that is reported; no storage event is recorded.
  if (!isIdentitySlot(field)) {
    ordered_json fields{{"key", field}};
    if (sizeWarning) fields["large"] = *sizeWarning;
    co_await store_.recordStorageEvent("state_backup", std::move(fields));
  }
  co_return BackupWrite::written;
}

// True means that a copy was made. False covers the cases where none was: a cache key, no value,
// text that is not sealed, a value that still opens, or one left to the type archive. If the copy
// cannot be written it throws, so the caller does not take this for permission to overwrite.
QCoro::Task<bool> FieldBackups::backupBeforeOverwrite(std::string field) {
  if (isCacheKey(field)) co_return false;
  const std::string storeKey = valueKey(field);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const ordered_json stored = storedPreferenceValue(prefs_, storeKey);
    if (stored.is_null()) co_return false;
    if (stored.is_string()) {
      const std::string& text = stored.get_ref<const std::string&>();
      if (!isSealedText(text)) co_return false;
      DecryptOutcome outcome = co_await store_.decryptAndRemember(text, storeKey);
      if (outcome.value) {
        // Being able to open it was the whole question, so the plain text is wiped at once.
        wipe(*outcome.value);
        co_return false;
      }
    } else if (!isIdentitySlot(field)) {
      // A value of another type goes to the sealed archive instead of a backup record. If it is
      // still the same afterwards the check is over; if it changed, the next round judges the new
      // value.
      co_await archiveInvalidValueNow(storeKey);
      if (storedPreferenceValue(prefs_, storeKey) == stored) co_return false;
      continue;
    }
    std::vector<std::string> noLabels;
    const BackupWrite result = co_await backupField(field, stored, "overwritten_unreadable", false, std::move(noLabels));
    // A result of "changed" matches neither test and goes round again with a fresh read; three
    // such rounds end in the error below.
    if (result == BackupWrite::written) co_return true;
    if (result == BackupWrite::failed) throw StateError("secure storage backup failed");
  }
  throw StateError("secure storage backup failed");
}

// Marks the record so that recoverFieldFromBackup passes over it, while its copies stay in place.
// A record that is already marked keeps its first time.
void FieldBackups::supersedeBackup(const std::string& field) {
  if (!store_.preferencesReady()) return;
  const std::string backupKey = backupKeyFor(field);
  const auto seen = readRecord(backupKey);
  if (!seen || seen->contains("superseded_at")) return;
  try {
    prefs_.reload();
    // Read again after the reload, because the first look may have used stale data and another
    // process may have marked or changed the record.
    auto record = readRecord(backupKey);
    if (!record || record->contains("superseded_at")) return;
    (*record)["superseded_at"] = nowSeconds();
    store_.checkRecoveryWrite(prefs_.setString(backupKey, record->dump()));
  } catch (const std::exception&) {
    throw StateError("secure storage backup supersede failed");
  }
}

void FieldBackups::archiveInvalidValue(const std::string& storeKey) {
  // Returns without waiting for the archive. The task keeps a reference to this object, which
  // therefore has to outlive it.
  spawnDetached(archiveQuietly(*this, storeKey), "SecureStorage.archiveInvalidValue");
}

QCoro::Task<void> FieldBackups::archiveInvalidValueNow(std::string storeKey) {
  // The archive is sealed with the write key, so nothing can be done before there is one.
  if (!store_.hasWriteKey()) co_return;
  // One archive place per preference key, so a later bad value replaces the earlier one.
  const std::string archiveKey = std::string(kFieldRecoveryPrefix) + sha256Hex(storeKey);
  const ordered_json value = storedPreferenceValue(prefs_, storeKey);
  if (value.is_null() || value.is_string()) co_return;
  std::string document = ordered_json{{"key", storeKey}, {"value", value}}.dump();
  bool archived = false;
  {
    auto guard = co_await store_.lock().lock();
    // The value was read before the wait for the lock; if it has changed since, the document built
    // from it is out of date.
    if (storedPreferenceValue(prefs_, storeKey) != value) co_return;
    const ordered_json existing = storedPreferenceValue(prefs_, archiveKey);
    std::optional<std::string> opened;
    if (existing.is_string() && existing.get_ref<const std::string&>().starts_with(sealed_value::kV3))
      opened = store_.openWithWriteKey(existing.get_ref<const std::string&>(), archiveKey);
    // Compares the opened text, so an archive that already holds this document is not written
    // again. One that is missing, has another form or does not open leaves the optional empty,
    // which is unequal, and is replaced.
    if (opened != document) {
      store_.checkRecoveryWrite(prefs_.setString(archiveKey, store_.seal(document, archiveKey)));
      archived = true;
    }
    if (opened) wipe(*opened);
  }
  wipe(document);
  if (archived) appLog("[SecureStorage] Invalid preference type archived: " + storeKey);
}

// ---- opening and consuming ---------------------------------------------------------------------

QCoro::Task<std::optional<Bytes>> FieldBackups::candidateKey(const BackupKeyCandidate& candidate, bool startup,
                                                             bool mayDerive) {
  // A key that came with the candidate costs nothing, so neither the budget nor the quick rule
  // applies.
  if (candidate.key) co_return candidate.key;
  if (candidate.machineParts.empty()) co_return std::nullopt;
  // Parts derived before skip the limits below, as asking for them again starts no new work.
  if (!store_.hasDerivation(candidate.machineParts)) {
    if (!mayDerive) co_return std::nullopt;
    if (startup && candidate.budgeted) {
      if (restoreBudget_ <= 0) co_return std::nullopt;
      // Charged before the derivation runs, so a failed one counts too. With 1 left, one more
      // budgeted candidate is derived and the next gives nothing.
      --restoreBudget_;
    }
    // Outside start-up a read may be waiting, so only candidates marked quick are derived.
    if (!startup && !candidate.quick) co_return std::nullopt;
  }
  try {
    co_return co_await store_.deriveMachineKey(candidate.machineParts);
  } catch (const std::exception&) {
    // No key is not the same as a wrong key: openBackupEntry skips the candidate without a failed
    // tag, and it can be tried another time.
    co_return std::nullopt;
  }
}

// The prefix of the copy decides which keys are tried, and the result names the one that fitted.
// Recording failures takes the store lock, so recoverFieldFromBackup calls this before it takes
// the lock itself.
QCoro::Task<std::optional<BackupOpenResult>> FieldBackups::openBackupEntry(
    std::string backupKey, std::string storeKey, BackupEntry entry, bool startup,
    std::optional<std::vector<BackupKeyCandidate>> candidates, bool mayDerive) {
  std::optional<BackupOpenResult> result;
  std::vector<std::string> newlyTried;
  // A key is skipped if the stored record lists its tag or if it failed earlier in this process,
  // which also covers a record that could not be updated.
  const auto failedWith = [&](const std::string& tag) {
    return entry.tried.count(tag) || failedTags_.count(failedTagText(backupKey, entry, tag));
  };
  const auto noteFailed = [&](const std::string& tag) {
    failedTags_.insert(failedTagText(backupKey, entry, tag));
    newlyTried.push_back(tag);
  };
  if (entry.raw.starts_with(sealed_value::kV3)) {
    std::vector<BackupKeyCandidate> list;
    if (candidates) {
      list = std::move(*candidates);
    } else {
      list = co_await keys_->candidates(startup);
    }
    for (auto& candidate : list) {
      const auto tag = store_.restoreTag(candidate.identity);
      // Without a tag a failure could not be remembered, so such a candidate is not tried.
      if (!tag || failedWith(*tag)) continue;
      auto key = co_await candidateKey(candidate, startup, mayDerive);
      if (!key) continue;
      // Opened under the name of the original preference, because the copy is the text exactly as
      // it was stored there.
      auto opened = sealed_value::openWith(*key, entry.raw, storeKey, sealed_value::kV3);
      wipe(*key);
      if (opened) {
        result = BackupOpenResult{std::move(*opened), candidate.label};
        break;
      }
      noteFailed(*tag);
    }
    // The loop can stop early or skip candidates, so the keys that came with the list are wiped
    // here in one go.
    for (auto& candidate : list)
      if (candidate.key) wipe(*candidate.key);
  } else if (entry.raw.starts_with(sealed_value::kV2)) {
    // The v2 key follows the same tag rule: no tag, or one that has failed before, means no
    // attempt.
    if (auto legacy = co_await keys_->legacyV2Key(mayDerive)) {
      const auto tag = store_.restoreTag(legacy->identity);
      if (tag && !failedWith(*tag)) {
        if (auto opened = sealed_value::openWith(legacy->key, entry.raw, storeKey, sealed_value::kV2)) {
          result = BackupOpenResult{std::move(*opened), "v2"};
        } else {
          noteFailed(*tag);
        }
      }
      wipe(legacy->key);
    }
  } else if (entry.raw.starts_with(sealed_value::kV1)) {
    // The v1 branch keeps no tags, so a copy that fails is tried again on the next call.
    if (auto key = keys_->legacyV1Key()) {
      if (auto opened = sealed_value::openLegacyV1(*key, entry.raw)) result = BackupOpenResult{std::move(*opened), "v1"};
      wipe(*key);
    }
  }
  // The failures are collected and written once, after the attempts, so one round takes the lock a
  // single time.
  if (!newlyTried.empty()) co_await recordTriedTags(backupKey, entry, std::move(newlyTried));
  co_return result;
}

QCoro::Task<void> FieldBackups::recordTriedTags(std::string backupKey, BackupEntry entry, std::vector<std::string> tags) {
  auto guard = co_await store_.lock().lock();
  try {
    prefs_.reload();
    // The record is read again under the lock. It may have been consumed or replaced since the
    // entry was parsed, and the tags must go into the current one.
    const auto record = readRecord(backupKey);
    if (!record) co_return;
    if (const auto updated = withTriedTags(*record, entry, tags)) prefs_.setString(backupKey, updated->dump());
  } catch (const std::exception&) {
    // The failed-tag set still spares this process a second try.
  }
}

// Takes a single copy out of the record and leaves the rest. It neither locks nor reloads;
// recoverFieldFromBackup has done both when it calls this. False means that the copy was not found
// or the record was not saved.
bool FieldBackups::consumeBackupEntry(const std::string& backupKey, const BackupEntry& entry, const std::string& via,
                                      const ordered_json& extra) {
  try {
    const auto record = readRecord(backupKey);
    if (!record) return false;
    ordered_json updated = *record;
    if (entry.primary) {
      if (!recordHoldsCopy(updated, entry)) return false;
      updated.erase("raw");
      updated.erase("tried");
    } else {
      auto more = updated.find("more");
      if (more == updated.end() || !more->is_array()) return false;
      // Found by its text and not by its position, as the list may have changed since it was
      // parsed. Removing one of two leaves the other; removing the last drops the list too.
      const auto copy = std::find_if(more->begin(), more->end(), [&](const ordered_json& c) {
        return c.is_object() && c.contains("raw") && c["raw"] == entry.raw;
      });
      if (copy == more->end()) return false;
      more->erase(copy);
      if (more->empty()) updated.erase("more");
    }
    for (auto it = extra.begin(); it != extra.end(); ++it) updated[it.key()] = it.value();
    // Runs after the extra fields are merged, so settled marks passed in there are dropped as well
    // when no copy is left.
    if (!recordHasCopies(updated)) {
      updated.erase("settled");
      updated.erase("settled_by");
      updated.erase("settled_lost");
    }
    updated["restored_at"] = nowSeconds();
    updated["restored_via"] = via;
    store_.checkRecoveryWrite(prefs_.setString(backupKey, updated.dump()));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool FieldBackups::shouldOfferRestore(const std::string& field, const BackupEntry& entry,
                                      const BackupKeyCandidate& candidate) {
  const auto tag = store_.restoreTag(candidate.identity);
  // Without a tag there is no record of failures to consult, so the restore is offered.
  if (!tag) return true;
  if (entry.tried.count(*tag)) return false;
  return !failedTags_.count(failedTagText(backupKeyFor(field), entry, *tag));
}

QCoro::Task<bool> FieldBackups::offersRestore(std::string field, BackupEntry entry) {
  std::vector<BackupKeyCandidate> list = co_await keys_->candidates(false);
  bool offered = false;
  // Goes on after the first hit so that every key in the list is wiped.
  for (auto& candidate : list) {
    offered = offered || shouldOfferRestore(field, entry, candidate);
    if (candidate.key) wipe(*candidate.key);
  }
  co_return offered;
}

// ---- restoring ---------------------------------------------------------------------------------

QCoro::Task<std::optional<std::string>> FieldBackups::recoverFieldFromBackup(std::string field, bool startup) {
  if (!restoresAutomatically(field)) co_return std::nullopt;
  const std::string storeKey = valueKey(field);
  const std::string backupKey = backupKeyFor(field);
  const auto record = readRecord(backupKey);
  // A record marked as superseded or reset keeps its copies but is not restored automatically.
  if (!record || record->contains("superseded_at") || record->contains("reset_at")) co_return std::nullopt;
  const auto copies = parseBackupRecord(*record);
  // Restores just the primary copy, which has to come first in the list; further copies are left
  // alone.
  if (copies.empty() || !copies.front().primary) co_return std::nullopt;
  const BackupEntry primary = copies.front();
  // Done without the lock, because it may derive keys and takes the lock itself to record
  // failures.
  auto opened = co_await openBackupEntry(backupKey, storeKey, primary, startup);
  if (!opened) co_return std::nullopt;
  bool restored = false;
  {
    auto guard = co_await store_.lock().lock();
    try {
      prefs_.reload();
      const auto current = readRecord(backupKey);
      // A value written meanwhile, or a record that changed, wins over the old copy.
      if (!prefs_.contains(storeKey) && current && recordHoldsCopy(*current, primary) &&
          !current->contains("superseded_at") && !current->contains("reset_at")) {
        // The value is stored before the copy is consumed. If consuming fails, both exist and
        // nothing is lost; that is why its result is not looked at.
        store_.checkRecoveryWrite(prefs_.setString(storeKey, store_.seal(opened->text, storeKey)));
        restored = true;
        consumeBackupEntry(backupKey, primary, opened->via);
      }
    } catch (const std::exception&) {
      restored = false;
    }
  }
  // The opened text is not returned unless it was stored, so a caller does not get a value that
  // the preferences lack.
  if (!restored) {
    wipe(opened->text);
    co_return std::nullopt;
  }
  status_.noteWarning("state_restore[" + field + "]=" + opened->via);
  ordered_json fields{{"key", field}, {"via", opened->via}};
  co_await store_.recordStorageEvent("state_restored", std::move(fields));
  std::string text = std::move(opened->text);
  co_return text;
}

QCoro::Task<void> FieldBackups::runRecoveryPass() {
  if (!store_.preferencesReady() || !store_.hasWriteKey()) co_return;
  for (const std::string_view slotView : kSlots) {
    const std::string slot(slotView);
    // Caught slot by slot, so one bad record does not end the pass.
    try {
      const auto record = readRecord(backupKeyFor(slot));
      if (!record || record->contains("reset_at") || !recordHasCopies(*record)) continue;
      const ordered_json stored = storedPreferenceValue(prefs_, valueKey(slot));
      // For most slots a backup matters once the value is gone. Mutation operations are due with
      // text present as well, because slot recovery can merge the copy into it.
      const bool due = slot == "security_client_mutation_operations" ? (stored.is_null() || stored.is_string())
                                                                      : stored.is_null();
      if (due) co_await slotRecovery_(slot);
    } catch (const std::exception&) {
      appLog("[SecureStorage] backup recovery skipped: " + slot);
    }
  }
  for (const auto& key : prefs_.keys()) {
    if (!key.starts_with(kUnreadableBackupPrefix)) continue;
    const std::string field = key.substr(kUnreadableBackupPrefix.size());
    try {
      // Owner-merged values are only opened ahead here, not written back, and that happens whether
      // or not a value is stored.
      if (isOwnerMergedKey(field)) {
        co_await owner_.preopenOwnerBackups(field);
      } else if (!prefs_.contains(valueKey(field))) {
        // True makes budgeted derivations draw on the restore budget. The value has been stored by
        // then, so the returned text is wiped.
        auto restored = co_await recoverFieldFromBackup(field, true);
        if (restored) wipe(*restored);
      }
    } catch (const std::exception&) {
      appLog("[SecureStorage] backup recovery skipped: " + field);
    }
  }
}

QCoro::Task<void> FieldBackups::expireBackups() {
  // Taken once, so the checks before and after the lock and the removal itself agree on what is
  // due.
  const std::int64_t now = nowSeconds();
  const auto isDue = [now](const ordered_json& record) {
    if (primaryCopyDue(record, now)) return true;
    const auto more = record.find("more");
    return more != record.end() && more->is_array() &&
           std::any_of(more->begin(), more->end(), [now](const ordered_json& c) { return extraCopyDue(c, now); });
  };
  for (const auto& key : prefs_.keys()) {
    std::string field;
    // Records of both prefixes are handled alike; other preferences are passed over.
    if (key.starts_with(kIdentityQuarantinePrefix)) field = key.substr(kIdentityQuarantinePrefix.size());
    else if (key.starts_with(kUnreadableBackupPrefix)) field = key.substr(kUnreadableBackupPrefix.size());
    else continue;
    if (field == "payment_plan_order_submission_fences") continue;  // its copies never expire
    const auto seen = readRecord(key);
    // A first look without the lock spares it for records with nothing due; the look after the
    // reload is the one that counts.
    if (!seen || !isDue(*seen)) continue;
    // Held for one record at a time and released before the next, so other users of the store get
    // their turn.
    auto guard = co_await store_.lock().lock();
    try {
      prefs_.reload();
      auto record = readRecord(key);
      if (!record || !isDue(*record)) continue;
      if (primaryCopyDue(*record, now)) {
        record->erase("raw");
        record->erase("tried");
        (*record)["expired_at"] = now;
      }
      if (auto more = record->find("more"); more != record->end() && more->is_array()) {
        // Copies that are not yet due keep their order. The record itself stays even when it has
        // no copies left.
        ordered_json kept = ordered_json::array();
        for (const auto& copy : *more)
          if (!extraCopyDue(copy, now)) kept.push_back(copy);
        if (kept.empty()) record->erase("more");
        else (*record)["more"] = std::move(kept);
      }
      prefs_.setString(key, record->dump());
    } catch (const std::exception&) {
      // The record stays as it was; the next start tries again.
    }
  }
}

// ---- owner-merged values -----------------------------------------------------------------------

QCoro::Task<std::vector<RestorableBackup>> FieldBackups::listRestorableBackups(std::string field) {
  co_return co_await owner_.listRestorableBackups(std::move(field));
}

QCoro::Task<SettleView> FieldBackups::readSettledMarkers(std::string field) {
  co_return co_await owner_.readSettledMarkers(std::move(field));
}

QCoro::Task<bool> FieldBackups::settleOwnerMergedValue(std::string field, std::string item, std::int64_t seconds) {
  co_return co_await owner_.settleOwnerMergedValue(std::move(field), std::move(item), seconds);
}

FieldBackups& installFieldBackups(SecureStorage& store, PreferencesStore& prefs, Clock& clock,
                                  SecureStorageStatus& status) {
  auto hook = std::make_unique<FieldBackups>(store, prefs, clock, status);
  // Taken before the pointer is moved. Moving the pointer leaves the object where it is, so the
  // reference holds for as long as the store keeps the hook.
  FieldBackups& backups = *hook;
  store.setFieldBackupHook(std::move(hook));
  // The store is captured by reference and must outlive the callback. Calling a named coroutine
  // passes the store and slot as arguments, so the running task does not depend on the lambda's
  // captures.
  backups.setSlotRecovery([&store](std::string slot) { return restoreSlotAtStartup(store, std::move(slot)); });
  store.addPostInitTask("backup_recovery", [&store] { return store.runRecoveryPass(); });
  store.addPostInitTask("backup_expiry", [&store] { return store.expireBackups(); });
  return backups;
}

}  // namespace kq
