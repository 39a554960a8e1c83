// Reading the identity slots: every damaged value is copied into its backup record before it is
// removed or replaced by what is still valid, an absent slot comes back from a live backup copy,
// and backed-up mutation journal operations are merged back. Every change runs in the store lock
// after a reload from disk and re-checks the value the caller saw ("changed" otherwise).
#include <nlohmann/json.hpp>

#include <algorithm>

#include "client/foundation/async/clock.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/secure_storage/backup_record.h"
#include "client/secure_storage/field_backups.h"
#include "client/secure_storage/operation_journal.h"
#include "client/secure_storage/sealed_value.h"
#include "client/secure_storage/secure_storage.h"
#include "client/secure_storage/storage_keys.h"

namespace kq {

using nlohmann::ordered_json;
using namespace storage_keys;

namespace {

constexpr const char* kAuthOperations = "security_client_identity_auth_operations";
constexpr const char* kMutations = "security_client_mutation_operations";
constexpr const char* kKeyBundle = "security_client_identity_key_bundle";
constexpr const char* kProvisional = "device_id_provisional";
constexpr std::int64_t kMergeMaxAgeSeconds = 604'800;  // 7 days

// Parses without exceptions. Text that is valid JSON but not an object is refused too: "{}" gives
// an object, "[]" and "3" give nullopt.
std::optional<ordered_json> decodeObject(std::string_view text) {
  auto doc = ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

// The primary copy of a record that may still be restored: no supersede or reset mark.
std::optional<BackupEntry> livePrimary(const std::optional<ordered_json>& record) {
  if (!record || hasMark(*record, "superseded_at") || hasMark(*record, "reset_at")) return std::nullopt;
  for (auto& entry : parseBackupRecord(*record))
    if (entry.primary) return entry;
  return std::nullopt;
}

}  // namespace

// ---- slots -------------------------------------------------------------------------------------

std::optional<ordered_json> SecureStorage::backupRecord(const std::string& key) const {
  return decodeBackupRecord(preferenceText(backupKeyFor(key)));
}

void SecureStorage::noteIdentityWarning(const std::string& warning, const std::string& slot, const std::string& action,
                                        const std::string& reason) {
  // The journal line is written when noteWarning answers true and a journal is set; otherwise the
  // call ends here.
  if (!status_.noteWarning(warning) || !identityJournal_) return;
  identityJournal_("secure_storage.identity", "slot=" + slot + " action=" + action + " reason=" + reason +
                                                  " mode=" + modeText() + " kr=" + keyringStatus_);
}

// Tells three cases apart for the caller: nothing stored, a text, or a value of another type,
// which is carried along so that it can still be backed up. The result is a snapshot: the lock is
// released on return, so later steps compare it with the store again before they change anything.
QCoro::Task<IdentitySlotRaw> SecureStorage::readIdentitySlotRaw(std::string slot) {
  checkIdentitySlot(slot);
  co_await awaitReady(slot);
  auto guard = co_await lock_.lock();
  if (identityReloadSet_.count(slot)) reloadIdentityStorage();
  const std::string key = valueKey(slot);
  RawValue raw = rawPreference(key);
  if (raw.kind == RawKind::absent) co_return IdentitySlotRaw{};
  if (raw.kind == RawKind::text) co_return IdentitySlotRaw::text(std::move(raw.text));
  co_return IdentitySlotRaw{IdentitySlotRaw::Kind::other, wrongTypedValue(key)};
}

// Returns the slot's valid object, or nullopt. Each round takes a raw snapshot, then decrypts,
// parses and checks it; a bad value goes to quarantineIdentitySlot and an absent one to
// restoreIdentitySlot. When a helper answers "changed", the snapshot is stale and the next round
// reads again, up to three rounds, after which the answer is nullopt.
QCoro::Task<std::optional<ordered_json>> SecureStorage::readIdentitySlot(std::string slot) {
  checkIdentitySlot(slot);
  const std::string key = valueKey(slot);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    IdentitySlotRaw raw = co_await readIdentitySlotRaw(slot);
    if (raw.kind == IdentitySlotRaw::Kind::absent) {
      SlotAnswer restored = co_await restoreIdentitySlot(slot, false);
      if (!restored.changed) co_return restored.object;
      continue;
    }
    std::string reason;
    QuarantineOptions options;
    if (raw.kind == IdentitySlotRaw::Kind::text) {
      DecryptOutcome outcome = co_await decryptAndRemember(raw.value.get<std::string>(), key);
      if (!outcome.value) {
        // A transient failure says nothing about the value itself, so it is left in place and the
        // read fails; quarantining here would remove a value that may open later.
        if (outcome.isTransientFailure()) throw StateError("identity storage not ready");
        reason = "decrypt_failed";
        options.tried = outcome.tried;
      } else {
        auto doc = decodeObject(*outcome.value);
        wipe(*outcome.value);
        if (!doc) {
          reason = "malformed_json";
        } else if (auto error = parseIdentityStorageRecord(slot, *doc)) {
          reason = error->code;
          // The checker may offer an object with the valid remainder. With it the quarantine
          // replaces the stored value; without it the value is removed.
          options.repaired = std::move(error->repaired);
        } else if (slot == kMutations) {
          // A valid mutation journal may still lack operations that sit in backup copies, so it is
          // merged before it is returned. The raw text goes along to let the merge detect a
          // concurrent change.
          SlotAnswer merged = co_await mergeMutationJournalBackups(*doc, raw.value.get<std::string>(), false);
          if (!merged.changed) co_return merged.object;
          // In the last round a concurrent change no longer causes a new read: the object decoded
          // in this round is valid, so it is returned without the merge.
          if (attempt == 3) co_return doc;
          continue;
        } else {
          co_return doc;
        }
      }
    } else {
      reason = "invalid_type";
    }
    SlotAnswer quarantined = co_await quarantineIdentitySlot(slot, raw, reason, std::move(options));
    if (quarantined.changed) continue;
    if (quarantined.object) co_return quarantined.object;
    // Without a repaired object, the copy just backed up or an earlier one may still open. If the
    // quarantine failed and the value is still stored, the restore can answer "changed"; that
    // becomes nullopt here instead of another round.
    SlotAnswer restored = co_await restoreIdentitySlot(slot, false);
    co_return restored.changed ? std::nullopt : restored.object;
  }
  co_return std::nullopt;
}

// Works in stages under one lock: reload, compare, back up, then repair or remove. The first
// failing stage is named in failedStage and skips the later ones, so a value is not touched before
// its copy is written. Warnings and events follow after the lock is released. The answer holds the
// repaired object, or nullopt when the value was removed or a stage failed.
QCoro::Task<SlotAnswer> SecureStorage::quarantineIdentitySlot(std::string slot, IdentitySlotRaw raw, std::string reason,
                                                              QuarantineOptions options) {
  checkIdentitySlot(slot);
  const std::string key = valueKey(slot);
  const bool revocationPending = slot == kAuthOperations && prefs_.contains(kLogoutRevocationPending);
  const bool repairing = options.repaired.has_value();
  std::string failedStage;
  {
    auto guard = co_await lock_.lock();
    bool changed = false;
    try {
      reloadPreferences();
    } catch (const std::exception&) {
      failedStage = "reload";
    }
    if (failedStage.empty()) {
      RawValue now = rawPreference(key);
      const IdentitySlotRaw current =
          now.kind == RawKind::absent ? IdentitySlotRaw{}
          : now.kind == RawKind::text ? IdentitySlotRaw::text(std::move(now.text))
                                      : IdentitySlotRaw{IdentitySlotRaw::Kind::other, wrongTypedValue(key)};
      // The caller judged `raw`, so a value that differs from it has not been judged and must
      // stay. Example: `raw` is text A and another writer stored text B; the answer is "changed"
      // and neither the slot nor its backup is written.
      changed = !(current == raw);
    }
    if (changed) co_return SlotAnswer::changedValue();
    if (failedStage.empty()) {
      try {
        // Without the field backups nothing keeps the copy, so the value stays.
        if (!identityBackups_) throw StateError("identity slot backups not available");
        ordered_json record = identityBackups_->buildBackupRecord(backupRecord(slot), slot, raw.value, reason,
                                                                  options.tried, options.keepHistory);
        if (revocationPending) record["logout_revocation_pending"] = true;
        // The marks keep a reset identity from coming back: livePrimary refuses a record with
        // either one, and the journal merge stops at reset_at. An existing superseded_at keeps its
        // earlier time.
        if (options.reset) {
          const std::int64_t at = nowSeconds();
          record["reset_at"] = at;
          if (!record.contains("superseded_at")) record["superseded_at"] = at;
        }
        checkRecoveryWrite(prefs_.setString(backupKeyFor(slot), record.dump()));
      } catch (const std::exception&) {
        failedStage = "backup";
      }
    }
    if (failedStage.empty()) {
      try {
        if (repairing) {
          // The repaired object is sealed under the same storage key name that the readers pass
          // when they decrypt it.
          checkRecoveryWrite(prefs_.setString(key, seal(options.repaired->dump(), key)));
        } else {
          checkRecoveryWrite(prefs_.remove(key));
        }
      } catch (const std::exception&) {
        failedStage = repairing ? "repair" : "delete";
      }
    }
  }
  // The failed answer is nullopt and not "changed", so readIdentitySlot does not spend another
  // round on the same failure. A reset has to know that data may remain, so for it the failure is
  // thrown.
  if (!failedStage.empty()) {
    noteIdentityWarning("quarantine_failed[" + slot + "]=" + failedStage, slot, "quarantine_failed_" + failedStage,
                        reason);
    {
      ordered_json fields{{"slot", slot}, {"reason", reason}, {"failed", failedStage}};
      co_await recordStorageEvent("identity_quarantined", std::move(fields));
    }
    if (options.reset) throw StateError("local identity reset incomplete (" + slot + ": " + failedStage + ")");
    co_return SlotAnswer::of(std::nullopt);
  }
  if (slot == kAuthOperations) {
    if (revocationPending) {
      status_.noteWarning("logout_revocation_lost[" + slot + "]");
      co_await recordStorageEvent("logout_revocation_lost");
    }
    // The marker follows what the slot holds now: the repaired object, or nothing after a removal.
    // The pending state was read before the change, so the loss can still be reported above.
    co_await syncLogoutRevocationMarker(options.repaired);
  }
  const std::string action = repairing ? "repair" : "quarantine";
  noteIdentityWarning(action + "[" + slot + "]=" + reason, slot, action, reason);
  status_.noteQuarantine();
  {
    ordered_json fields{{"slot", slot}, {"reason", reason}};
    co_await recordStorageEvent("identity_quarantined", std::move(fields));
  }
  appLog("[SecureStorage] Identity slot " + std::string(repairing ? "repaired" : "quarantined") + ": " + slot + " (" +
         reason + ")");
  co_return SlotAnswer::of(std::move(options.repaired));
}

// Puts the live primary backup copy back into an absent slot. The copy is opened and checked
// before the lock is taken, so the slot and the record are both looked at again under the lock
// before the write. The mutation journal takes the merge path instead, since several of its copies
// can contribute.
QCoro::Task<SlotAnswer> SecureStorage::restoreIdentitySlot(std::string slot, bool startup) {
  checkIdentitySlot(slot);
  if (slot == kMutations) co_return co_await mergeMutationJournalBackups(std::nullopt, std::nullopt, startup);
  const std::string key = valueKey(slot);
  const std::string backupKey = backupKeyFor(slot);
  const auto primary = livePrimary(backupRecord(slot));
  if (!primary || !identityBackups_) co_return SlotAnswer::of(std::nullopt);
  auto opened = co_await identityBackups_->openBackupEntry(backupKey, key, *primary, startup);
  if (!opened) co_return SlotAnswer::of(std::nullopt);
  auto doc = decodeObject(opened->text);
  // parseIdentityStorageRecord returns an error when the record is invalid, so a set result
  // refuses the copy. A repaired version is not used here, unlike in the journal merge.
  if (!doc || parseIdentityStorageRecord(slot, *doc)) {
    wipe(opened->text);
    co_return SlotAnswer::of(std::nullopt);
  }
  bool restored = false;
  bool changed = false;
  {
    auto guard = co_await lock_.lock();
    try {
      reloadPreferences();
      // A value stored in the meantime wins over the backup; the caller is told to read it
      // instead.
      if (prefs_.contains(key)) {
        changed = true;
      } else {
        const auto record = backupRecord(slot);
        // The record may have been rewritten while the copy was being opened. The plaintext is
        // written only if the record still has the same raw copy and has gained no mark, otherwise
        // a superseded or reset identity could return.
        if (record && record->contains("raw") && (*record)["raw"] == primary->raw && !hasMark(*record, "superseded_at") &&
            !hasMark(*record, "reset_at")) {
          checkRecoveryWrite(prefs_.setString(key, seal(opened->text, key)));
          restored = true;
          // Consumed after the write, so a failed write leaves the copy available for a later
          // attempt. `restored` is already set, so an exception from this call does not hide the
          // value that was written.
          identityBackups_->consumeBackupEntry(backupKey, *primary, opened->via, ordered_json::object());
        }
      }
    } catch (const std::exception&) {
    }
  }
  wipe(opened->text);
  if (changed) co_return SlotAnswer::changedValue();
  // Also reached when the reload or the write threw: the exception is swallowed and the caller
  // sees an ordinary "nothing restored".
  if (!restored) co_return SlotAnswer::of(std::nullopt);
  if (slot == kAuthOperations) co_await syncLogoutRevocationMarker(*doc);
  noteIdentityWarning("restore[" + slot + "]=" + opened->via, slot, "restore", opened->via);
  {
    ordered_json fields{{"slot", slot}, {"via", opened->via}};
    co_await recordStorageEvent("identity_restored", std::move(fields));
  }
  co_return SlotAnswer::of(std::move(doc));
}

// Merges backed-up operations into `current`. `currentRaw` is the stored text that `current` was
// decoded from, and nullopt means the slot is expected to be absent, as when restoreIdentitySlot
// calls. Opening and merging happen outside the lock on local copies; the lock covers the
// re-check, the write and the consumption of the used copies. Whenever the result cannot be
// stored, `current` comes back as it was passed in.
QCoro::Task<SlotAnswer> SecureStorage::mergeMutationJournalBackups(std::optional<ordered_json> current,
                                                                   std::optional<std::string> currentRaw, bool startup) {
  const std::string key = valueKey(kMutations);
  const std::string backupKey = backupKeyFor(kMutations);
  const auto record = backupRecord(kMutations);
  if (!record || hasMark(*record, "reset_at") || !identityBackups_) co_return SlotAnswer::of(std::move(current));
  std::vector<std::pair<BackupEntry, BackupOpenResult>> opened;
  for (auto& entry : parseBackupRecord(*record)) {
    auto result = co_await identityBackups_->openBackupEntry(backupKey, key, entry, startup);
    // A copy that does not open is left out of `opened`, so it is not marked as consumed below and
    // remains for a later attempt.
    if (result) opened.emplace_back(std::move(entry), std::move(*result));
  }
  if (opened.empty()) co_return SlotAnswer::of(std::move(current));
  std::optional<ordered_json> running = current;
  std::int64_t merged = 0;
  std::int64_t dropped = 0;
  const std::int64_t now = nowSeconds();
  for (auto& [entry, result] : opened) {
    auto doc = decodeObject(result.text);
    wipe(result.text);
    if (!doc) continue;
    if (auto error = parseIdentityStorageRecord(kMutations, *doc)) {
      // A damaged copy still contributes its valid part. One without a repaired form adds nothing
      // to the merge, yet it stays in `opened` and is consumed with the others.
      if (!error->repaired) continue;
      doc = std::move(error->repaired);
    }
    JournalMergeResult step = mergeIdentityJournal(running, *doc, kMergeMaxAgeSeconds, now);
    // Each copy is merged into the result of the previous ones, so an operation taken from the
    // first copy is already present when the second is merged.
    if (step.mergedCount > 0) running = std::move(step.merged);
    merged += step.mergedCount;
    dropped += step.droppedOld;
  }
  bool changed = false;
  bool done = false;
  {
    auto guard = co_await lock_.lock();
    try {
      reloadPreferences();
      RawValue stored = rawPreference(key);
      // With `currentRaw` the stored text must be identical to it; without it the slot must still
      // be empty. Anything else means the merge started from an outdated journal.
      changed = currentRaw ? !(stored.kind == RawKind::text && stored.text == *currentRaw) : stored.kind != RawKind::absent;
      if (!changed) {
        const auto latest = backupRecord(kMutations);
        const auto copies = latest ? parseBackupRecord(*latest) : std::vector<BackupEntry>{};
        // The copies that were merged must still be in the record, matched by raw text and primary
        // flag. If A and B were opened and the record now holds A, B and C, the merge proceeds and
        // C is left alone; if it holds A and C, nothing is written or consumed.
        const bool allThere = std::all_of(opened.begin(), opened.end(), [&](const auto& item) {
          return std::any_of(copies.begin(), copies.end(), [&](const BackupEntry& c) {
            return c.raw == item.first.raw && c.primary == item.first.primary;
          });
        });
        if (allThere) {
          // With nothing merged the stored journal is already complete and is not rewritten, but
          // the copies are still consumed, so later reads need not open them again.
          if (merged > 0) {
            if (running) {
              checkRecoveryWrite(prefs_.setString(key, seal(running->dump(), key)));
            } else {
              checkRecoveryWrite(prefs_.remove(key));
            }
          }
          const ordered_json extra{{"merged", merged}, {"dropped_old", dropped}};
          for (const auto& [entry, result] : opened) identityBackups_->consumeBackupEntry(backupKey, entry, result.via, extra);
          done = true;
        }
      }
    } catch (const std::exception&) {
      done = false;
    }
  }
  if (changed) co_return SlotAnswer::changedValue();
  // Covers a failed reload or write and a record whose copies changed. The caller continues with
  // the journal it had.
  if (!done) co_return SlotAnswer::of(std::move(current));
  status_.noteWarning("merge[" + std::string(kMutations) + "]=" + std::to_string(merged));
  {
    ordered_json fields{{"merged", merged}, {"dropped_old", dropped}};
    co_await recordStorageEvent("mutation_journal_merged", std::move(fields));
  }
  co_return SlotAnswer::of(merged > 0 ? std::move(running) : std::move(current));
}

// ---- the slot probe ----------------------------------------------------------------------------

// Asked after a read that offered the copy the keys it could use: a copy left is unopenable only
// when it is not of the current sealed form or every key has been tried on it; a key the read
// could not derive yet may still open it.
QCoro::Task<IdentitySlotState> SecureStorage::backupSlotState(std::string key) {
  const auto primary = livePrimary(backupRecord(key));
  if (!primary) co_return IdentitySlotState::absent;
  if (!primary->raw.starts_with(sealed_value::kV3) || !identityBackups_) co_return IdentitySlotState::unopenable;
  const bool offered = co_await identityBackups_->offersRestore(key, *primary);
  co_return offered ? IdentitySlotState::pending : IdentitySlotState::unopenable;
}

// Reports whether the provisional device id and the key bundle are readable, pending, unopenable
// or absent. It is not a pure read: it can back up an unreadable id, and readIdentitySlot may
// restore, repair or quarantine the bundle on the way. A StateError from that read passes through
// to the caller.
QCoro::Task<IdentitySlotStates> SecureStorage::probeIdentitySlots() {
  co_await awaitReady(kProvisional);
  IdentitySlotStates states;
  StorageReadResult provisional = co_await readWithState(kProvisional);
  // An id no key opens today goes into its backup first: the settle that follows removes the
  // provisional id, and the copy is what a key of later machine values may still open.
  if (provisional.state == StoredValueState::unreadable) co_await backupUnreadableValue(kProvisional, "decrypt_failed");
  if (provisional.state == StoredValueState::value) {
    states.provisional = IdentitySlotState::readable;
  } else if (prefs_.contains(valueKey(kProvisional))) {
    // The id is still stored although it gave no value, so it counts as pending and the backup is
    // not consulted.
    states.provisional = IdentitySlotState::pending;
  } else if (auto recovered = co_await backups_->recoverFieldFromBackup(kProvisional, false)) {
    // Just the fact that the backup opens matters here, so the recovered plaintext is wiped at
    // once.
    wipe(*recovered);
    states.provisional = IdentitySlotState::readable;
  } else {
    states.provisional = co_await backupSlotState(kProvisional);
  }
  if (auto bundle = co_await readIdentitySlot(kKeyBundle)) {
    // The presence check below has to come after this read, because the read itself can remove a
    // damaged bundle or bring one back from its backup.
    states.bundle = IdentitySlotState::readable;
  } else if (prefs_.contains(valueKey(kKeyBundle))) {
    states.bundle = IdentitySlotState::pending;
  } else {
    states.bundle = co_await backupSlotState(kKeyBundle);
  }
  co_return states;
}

QCoro::Task<IdentitySlotStates> SecureStorage::probeIdentitySlotsOnce() {
  std::function<QCoro::Task<IdentitySlotStates>()> probe = [this] { return probeIdentitySlots(); };
  auto task = slotProbe_.run(std::move(probe));
  co_return co_await std::move(task);
}

// Looks at the record and its marks without opening the copy, so true means a restore may be
// tried, not that a key will open it.
bool SecureStorage::hasRestorableBackup(const std::string& slot) const {
  return livePrimary(backupRecord(slot)).has_value();
}

bool SecureStorage::hasProvisionalDeviceId() const {
  // Before the preferences are loaded and the key source is known there is nothing to judge by, so
  // the answer is false; a "legacy_waived" key source gives false even with an id stored.
  if (!prefsLoaded_ || !keySource_ || *keySource_ == "legacy_waived") return false;
  if (prefs_.contains(valueKey(kProvisional))) return true;
  // Only a backup left: the id is still expected to come back.
  const auto record = backupRecord(kProvisional);
  return record && !hasMark(*record, "superseded_at") && !hasMark(*record, "reset_at") && record->contains("raw") &&
         (*record)["raw"].is_string();
}

}  // namespace kq
