// Keyring mode of the store: the key-encryption key, the keyring entry of the current key at
// start-up, the writes of the keyring documents, learned keys, and the post-start work (the sweep
// that re-seals what older keys still open, the host drift check, the late adoption report).
// Every keyring read-modify-write runs in the store lock after a reload of the preferences, so two
// processes never overwrite each other's entries.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "client/foundation/async/clock.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/secure_storage/backup_record.h"
#include "client/secure_storage/legacy_value_keys.h"
#include "client/secure_storage/rescue_memo.h"
#include "client/secure_storage/sealed_value.h"
#include "client/secure_storage/secure_storage.h"
#include "client/secure_storage/storage_key_candidate.h"
#include "client/secure_storage/storage_keys.h"

namespace kq {

using nlohmann::ordered_json;
using namespace storage_keys;

namespace {

// Holds the first entry the lookup had to skip, as JSON text, saved before a new entry replaces
// it.
constexpr const char* kKeyringCorrupt = "storage_meta_v1_keyring_corrupt";
// The marker of the last finished sweep: the key id it ran under, the time, the number of
// re-sealed values and the names still unreadable.
constexpr const char* kKeyringSweep = "storage_meta_v1_keyring_sweep";

// Parses without throwing. Absent text, broken JSON and a document that is no object all give
// nullopt, so a damaged marker counts as no marker.
std::optional<ordered_json> decodeModeObject(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto doc = ordered_json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

// Keeps the order of the keys, so comparing two results also notices a reordering, but not a
// changed label or time of use.
std::vector<std::string> lidsOf(const std::vector<LearnedKey>& keys) {
  std::vector<std::string> lids;
  for (const auto& key : keys) lids.push_back(key.lid);
  return lids;
}

// A key the sweep tries on the values the write key does not open.
struct SweepCandidate {
  std::string label;
  Bytes key;
  std::optional<std::string> lid;  // a learned key's
  SweepCandidate(std::string l, Bytes k, std::optional<std::string> id)
      : label(std::move(l)), key(std::move(k)), lid(std::move(id)) {}
  SweepCandidate(const SweepCandidate&) = default;
  SweepCandidate(SweepCandidate&&) = default;
  SweepCandidate& operator=(SweepCandidate&&) = default;
  // Each candidate owns a copy of its key and wipes that copy; the keys in learned_ and
  // derivedKeys_ are not affected.
  ~SweepCandidate() { wipe(key); }
};

// A stored value the sweep has not opened yet.
struct SweepValue {
  std::string name;
  std::string raw;
};

// The rescue memo's tags of the combinations tried on one stored text.
struct MemoEntry {
  std::string preferenceKey;
  std::string fingerprint;
  std::vector<std::string> tags;
};

}  // namespace

// Gathers the machine values for building candidates. A missing hardware id becomes an empty
// string, and the host name from /etc is filled in just for the linux_machine_id probe, read once
// and then kept in etcHostname_.
MachineIdentityInputs SecureStorage::collectMachineIdentityInputs() {
  const MachineIdentity identity = machineIdentityInputs(true);
  MachineIdentityInputs inputs;
  inputs.udid = identity.udid.value_or("");
  inputs.host = identity.hostName;
  inputs.home = identity.home;
  if (probe_ && probe_->kind == std::string("linux_machine_id")) {
    if (!etcHostname_) etcHostname_ = platform_.etcHostname();
    inputs.etcHostname = *etcHostname_;
  }
  return inputs;
}

// ---- the key-encryption key and the entry ------------------------------------------------------

QCoro::Task<Bytes> SecureStorage::deriveKek(HardwareIdProbeResult probe, Bytes salt) {
  // A missing kind or canonical value enters the password as an empty string instead of failing
  // here.
  std::string password = kekPassword(platform_.platformName(), probe.kind.value_or(""), probe.canonicalValue.value_or(""));
  Bytes kdfSalt = kekSalt(salt);
  // Wiped once kdfSalt is built from it. This is the coroutine's own copy, so the caller's salt
  // stays intact.
  wipe(salt);
  auto run = runKdf(std::move(password), std::move(kdfSalt));  // the worker wipes the password
  co_return co_await std::move(run);
}

namespace {

// Turns a task with a key as its result into one without a result, so that it can be shared while
// the key itself lives in the slot alone. The slot is taken by value and stays alive until the
// derivation ends.
QCoro::Task<void> fillKekSlot(std::shared_ptr<Bytes> slot, QCoro::Task<Bytes> derivation) {
  *slot = co_await std::move(derivation);
}

}  // namespace

// Starts the derivation ahead of openKeyring, since QCoro tasks run eagerly. The salt is
// remembered next to it because the key is worth nothing under another salt; openKeyring compares
// the two before using the result.
void SecureStorage::preStartKek(const HardwareIdProbeResult& probe, const Bytes& salt) {
  // The deleter wipes the key when the last holder lets go, be it the running task, the member or
  // a copy of it.
  std::shared_ptr<Bytes> slot(new Bytes, [](Bytes* key) {
    wipe(*key);
    delete key;
  });
  SharedTask<void> task(fillKekSlot(slot, deriveKek(probe, salt)));
  preStartedKek_ = PreStartedKek{salt, std::move(slot), std::move(task)};
}

// Needs kek_, kid_ and saltTag_ to be set, as it dereferences all three without a check.
StorageKeyringLookup SecureStorage::lookupKeyringEntry(const StorageKeyringPair& pair) const {
  return findEntry(pair, *kek_, *kid_, platform_.platformName(), *saltTag_);
}

// Forgets the key-encryption key and all that hangs on it. The write key, the mode and the status
// are left alone, so a caller that changes them must do so itself.
void SecureStorage::clearKeyring() {
  if (kek_) wipe(*kek_);
  kek_.reset();
  kid_.reset();
  entry_.reset();
  learned_.clear();
  entryMissing_ = false;
}

// Derives the key-encryption key, looks for its entry and sets the store's state from the result.
// With an entry the store is ready at once. Without one it ends with no write key and
// entryMissing_ set, which leaves the entry to be made through openOrCreateKeyringEntry. When
// neither copy of the keyring is usable it falls back to legacy mode.
QCoro::Task<void> SecureStorage::openKeyring(HardwareIdProbeResult probe) {
  const Bytes salt = *salt_;
  const StorageKeyringPair pair = keyringPair();
  Bytes kek;
  // An early derivation counts only if it used the salt the store has now; with a different salt
  // the key is derived afresh.
  if (preStartedKek_ && preStartedKek_->salt == salt) {
    // A copy, so the slot and the task stay alive across the await even if the member is reset
    // meanwhile.
    const PreStartedKek started = *preStartedKek_;
    auto waiting = started.task.get();
    co_await std::move(waiting);
    kek = *started.kek;
  } else {
    // Without any entry the adoption follows and needs the machine key: both derive side by side.
    std::optional<SharedTask<Bytes>> machine;
    if (pair.mergedEntries().empty() && !hasDerivation(keyMaterialParts(machineIdentityInputs(true))))
      machine.emplace(machineKey());
    kek = co_await deriveKek(std::move(probe), salt);
  }
  preStartedKek_.reset();

  // Clears what an earlier opening left before the new key goes in. The key and its id must be set
  // before the lookup below, which reads both.
  clearKeyring();
  kek_ = std::move(kek);
  kid_ = kekId(*kek_);
  mode_ = StorageKeyMode::wrap;
  keySource_ = "canonical";
  StorageKeyringLookup lookup = lookupKeyringEntry(pair);
  if (lookup.entry) {
    // The entry's own write key takes over, whatever the machine values derive to today.
    adoptKey(StorageKeyMode::wrap, "canonical", std::move(*lookup.writeKey));
    learned_ = std::move(lookup.learned);
    entry_ = std::move(lookup.entry);
    keyringStatus_ = "hit";
    co_return;
  }
  // A write key left from before must not stay in use while the entry is missing, or values would
  // be sealed under a key the keyring does not hold.
  if (writeKey_) wipe(*writeKey_);
  writeKey_.reset();
  using CopyState = StorageKeyringPair::CopyState;
  // Both copies must be invalid for this; with one usable copy the keyring goes on.
  if (pair.first().state == CopyState::invalid && pair.second().state == CopyState::invalid) {
    // Nothing can be written: the machine key is the write key, as without a canonical id.
    clearKeyring();
    mode_ = StorageKeyMode::legacy;
    keySource_ = "legacy_full";
    machineKeyOwed_ = true;
    keyringStatus_ = "disabled";
    co_return;
  }
  entryMissing_ = true;
  // A skipped entry outranks the other two cases. With no entries in either copy the status is
  // "none"; with entries that all belong to other key ids, for example one for A when this start
  // has B, it is "new_kid".
  keyringStatus_ = !lookup.skipped.empty() ? "corrupt" : pair.mergedEntries().empty() ? "none" : "new_kid";
}

// Writes the planned document to the copies that need it. Call it in the store lock with a pair
// read after the reload, since the document is built from that pair and would otherwise drop
// entries written meanwhile.
void SecureStorage::writeKeyring(const StorageKeyringPair& pair, const StorageKeyringEntry& entry,
                                 std::string_view protectedKid, std::optional<std::string_view> dropKid) {
  const KeyringWrite write = planKeyringWrite(pair, entry, protectedKid, dropKid);
  bool firstWritten = false;
  if (write.first) {
    checkRecoveryWrite(prefs_.setString(kKeyringFirst, write.document));
    firstWritten = true;
  }
  // A failure of the second copy is tolerated only when the first was just written. If the second
  // is the sole write, it is checked like the first and its failure reaches the caller.
  if (write.second) {
    if (!firstWritten) {
      checkRecoveryWrite(prefs_.setString(kKeyringSecond, write.document));
    } else {
      try {
        prefs_.setString(kKeyringSecond, write.document);
      } catch (const std::exception&) {
        // The first copy holds it.
      }
    }
  }
}

// Settles which entry counts after an adoption: the given one if there is still none, else the one
// found in the store. The last member of the result is false for a created entry and true for a
// found one, and the caller must go on with the returned write key, which may differ from the one
// passed in.
QCoro::Task<SecureStorage::KeyringOpened> SecureStorage::openOrCreateKeyringEntry(StorageKeyringEntry entry,
                                                                                  std::vector<LearnedKey> learned,
                                                                                  Bytes writeKey) {
  WipeOnExit wipeWriteKey(writeKey);
  std::optional<ordered_json> corrupt;
  std::optional<KeyringOpened> opened;
  {
    auto guard = co_await lock_.lock();
    reloadPreferences();
    const StorageKeyringPair pair = keyringPair();
    // Looked up again although openKeyring found nothing, because another process may have written
    // between that lookup and this lock.
    StorageKeyringLookup lookup = lookupKeyringEntry(pair);
    if (!lookup.entry) {
      if (!lookup.skipped.empty()) {
        corrupt = lookup.skipped.front();
        // Saving the damaged entry is a best effort; a failure here must not stop the new entry
        // from being written.
        try {
          prefs_.setString(kKeyringCorrupt, corrupt->dump());
        } catch (const std::exception&) {
        }
      }
      // The old entries of this key id are dropped only when the lookup skipped a damaged one;
      // otherwise there is nothing to replace.
      const std::optional<std::string_view> drop =
          lookup.skipped.empty() ? std::nullopt : std::optional<std::string_view>(*kid_);
      writeKeyring(pair, entry, *kid_, drop);
      opened.emplace(writeKey, std::move(learned), std::move(entry), false);
    } else {
      // Another start made the entry meanwhile: its write key stands, and ours joins its learned keys.
      std::vector<LearnedKey> merged = mergeLearnedKeys(lookup.learned, learned, *lookup.writeKey);
      StorageKeyringEntry current = *lookup.entry;
      // Writes only if the merge changed the list of ids, so a start that brings no new key leaves
      // the keyring untouched.
      if (lidsOf(merged) != lidsOf(lookup.learned)) {
        current = current.withLearned(*kek_, merged, nowSeconds());
        writeKeyring(pair, current, *kid_, std::nullopt);
        // Read back from the new entry, so memory holds the list as the entry keeps it.
        merged = current.learnedKeys(*kek_);
      }
      opened.emplace(*lookup.writeKey, std::move(merged), std::move(current), true);
    }
  }
  // Recorded after the block above has released the store lock.
  if (corrupt) co_await recordStorageEvent("keyring_corrupt");
  KeyringOpened result = std::move(*opened);
  co_return result;
}

// Applies a change to the entry as stored now, not to the copy in entry_, so changes of other
// processes survive. The callback gets the fresh entry and its learned keys and returns the new
// entry. If there is no entry, or the change leaves it equal, nothing is written.
QCoro::Task<void> SecureStorage::updateKeyringEntry(KeyringEntryChange change) {
  if (!kek_ || !kid_ || !saltTag_ || !prefsLoaded_) co_return;
  auto guard = co_await lock_.lock();
  try {
    reloadPreferences();
    const StorageKeyringPair pair = keyringPair();
    StorageKeyringLookup lookup = lookupKeyringEntry(pair);
    if (!lookup.entry) co_return;
    StorageKeyringEntry changed = change(*lookup.entry, lookup.learned);
    if (changed.json() == lookup.entry->json()) co_return;
    writeKeyring(pair, changed, *kid_, std::nullopt);
    // Set after the write, so a failed write leaves learned_ and entry_ as they were.
    learned_ = changed.learnedKeys(*kek_);
    entry_ = std::move(changed);
  } catch (const std::exception&) {
    // What was learned stays in memory for this process and is learned again by a later one.
  }
}

// ---- learned keys ------------------------------------------------------------------------------

QCoro::Task<void> SecureStorage::learnKey(std::string label, Bytes key) {
  WipeOnExit wipeKey(key);
  // The write key is never learned, and without a key-encryption key there is no entry to keep a
  // learned key in.
  if (!kek_ || !writeKey_ || constantTimeEquals(key, *writeKey_)) co_return;
  const std::string lid = learnedKeyId(*kek_, key);
  if (std::any_of(learned_.begin(), learned_.end(), [&](const LearnedKey& k) { return k.lid == lid; })) co_return;
  const std::int64_t now = nowSeconds();
  std::vector<LearnedKey> added;
  added.emplace_back(lid, std::move(label), key, now);
  // Goes into memory first, so the key can be used in this process even when the keyring write
  // below fails.
  learned_ = mergeLearnedKeys(std::move(learned_), added, *writeKey_);
  refreshStatus();
  // Merges again with the stored list, which may hold keys another process learned since this one
  // started. The entry is returned as it is when the key is already there, and updateKeyringEntry
  // then skips the write.
  KeyringEntryChange change = [this, added, now](const StorageKeyringEntry& entry, const std::vector<LearnedKey>& stored) {
    std::vector<LearnedKey> merged = mergeLearnedKeys(stored, added, *writeKey_);
    return lidsOf(merged) == lidsOf(stored) ? entry : entry.withLearned(*kek_, merged, now);
  };
  co_await updateKeyringEntry(std::move(change));
}

// Notes that a learned key was used. Uses within kLearnedKeyTouchSeconds of the last noted one are
// ignored, so reading many values with one key does not rewrite the keyring each time.
QCoro::Task<void> SecureStorage::touchLearnedKey(std::string lid) {
  const auto it = std::find_if(learned_.begin(), learned_.end(), [&](const LearnedKey& k) { return k.lid == lid; });
  const std::int64_t now = nowSeconds();
  if (it == learned_.end() || now - it->used <= kLearnedKeyTouchSeconds) co_return;
  it->used = now;
  KeyringEntryChange change = [this, lid, now](const StorageKeyringEntry& entry, const std::vector<LearnedKey>& stored) {
    std::vector<LearnedKey> touched = stored;
    for (auto& key : touched)
      if (key.lid == lid) key.used = now;
    return entry.withLearned(*kek_, touched, now);
  };
  co_await updateKeyringEntry(std::move(change));
}

// ---- re-seal -----------------------------------------------------------------------------------

QCoro::Task<bool> SecureStorage::reseal(std::string preferenceKey, std::string plaintext, std::string oldRaw) {
  // Sealing happens before the lock is taken, so the lock covers just the compare and the write.
  // If sealing fails, the old value stays and the result is false.
  std::string fresh;
  try {
    fresh = seal(plaintext, preferenceKey);
  } catch (const std::exception&) {
    wipe(plaintext);
    co_return false;
  }
  wipe(plaintext);
  const bool identitySlot =
      preferenceKey.starts_with(kValuePrefix) && isIdentitySlot(std::string_view(preferenceKey).substr(kValuePrefix.size()));
  auto guard = co_await lock_.lock();
  bool written = false;
  try {
    // The reload lets the comparison with oldRaw see a write by another process; without it a
    // newer value could be overwritten with old content.
    reloadPreferences();
    // Someone wrote meanwhile: their value stands.
    if (preferenceText(preferenceKey) != oldRaw) co_return false;
    written = prefs_.setString(preferenceKey, fresh);
  } catch (const std::exception&) {
    written = false;
  }
  if (!written && identitySlot) {
    try {
      reloadIdentityStorage();  // the slots must not read a view a failed write left behind
    } catch (const std::exception&) {
    }
  }
  co_return written;
}

// ---- post-start --------------------------------------------------------------------------------

QCoro::Task<void> SecureStorage::sweepKeyring() {
  // A sweep needs wrap mode with its write key.
  if (mode_ != StorageKeyMode::wrap || !kid_ || !writeKey_ || !prefsLoaded_) co_return;
  // One finished sweep per key id is enough. A marker without a kid yields null here, which equals
  // no id, so the sweep runs.
  if (const auto marker = decodeModeObject(preferenceText(kKeyringSweep)); marker && marker->value("kid", ordered_json()) == *kid_)
    co_return;

  std::vector<SweepCandidate> candidates;
  // True for the write key and for keys already in the list, which keeps the same key from being
  // tried twice on every value.
  const auto listed = [&](const Bytes& key) {
    return constantTimeEquals(key, *writeKey_) ||
           std::any_of(candidates.begin(), candidates.end(), [&](const SweepCandidate& c) { return constantTimeEquals(c.key, key); });
  };
  // Learned keys come first, so a match is credited to the learned key and its time of use can be
  // updated. The candidates hold copies because learned_ is replaced when the entry is updated
  // during the sweep.
  for (const auto& learned : learned_) candidates.emplace_back(learned.label, learned.key, learned.lid);
  for (const auto& [memoKey, key] : derivedKeys_)
    if (!listed(key)) candidates.emplace_back("derived", key, std::nullopt);

  std::int64_t resealed = 0;
  // The outer optional says whether the v2 key was asked for, the inner one whether there is such
  // a key. So it is fetched at the first v2 value and not again, even when the answer was none.
  std::optional<std::optional<Bytes>> v2Key;
  std::vector<SweepValue> closed;
  // The value now opens under the candidate: re-sealed under the write key, and a key of the
  // machine values kept as a learned key.
  const auto rewrite = [this, &resealed](const std::string& name, const std::string& raw, std::string plain,
                                          const std::string& label) -> QCoro::Task<void> {
    const std::string key = valueKey(name);
    fallback_->noteResealed(key, raw);
    // Counts what was really written. A value that someone changed meanwhile, or whose write
    // failed, raises neither the count nor a warning.
    if (co_await reseal(key, std::move(plain), raw)) {
      ++resealed;
      status_.noteWarning("decrypt[" + name + "]=" + label);
    }
  };
  for (const std::string_view field : protectedKeys()) {
    const std::string name(field);
    const auto raw = preferenceText(valueKey(name));
    if (!raw) continue;
    // Values with neither prefix pass through both branches untouched and are not listed as
    // unreadable.
    if (raw->starts_with(sealed_value::kV3)) {
      // Already under the write key: the decrypted text served as a test and is wiped at once.
      if (auto plain = sealed_value::openWith(*writeKey_, *raw, valueKey(name), sealed_value::kV3)) {
        wipe(*plain);
        continue;
      }
      bool opened = false;
      for (const auto& candidate : candidates) {
        auto plain = sealed_value::openWith(candidate.key, *raw, valueKey(name), sealed_value::kV3);
        if (!plain) continue;
        opened = true;
        if (candidate.lid) co_await touchLearnedKey(*candidate.lid);
        co_await rewrite(name, *raw, std::move(*plain), candidate.label);
        break;
      }
      if (!opened) closed.push_back({name, *raw});
    } else if (raw->starts_with(sealed_value::kV2)) {
      if (!v2Key) v2Key = co_await fallback_->legacyV2Key();
      // Without a v2 key the value counts as closed, just like one the key does not open.
      auto plain = *v2Key ? LegacyValueKeys::openV2(**v2Key, *raw, valueKey(name)) : std::nullopt;
      if (plain) {
        co_await rewrite(name, *raw, std::move(*plain), "v2");
      } else {
        closed.push_back({name, *raw});
      }
    }
  }
  if (v2Key && *v2Key) wipe(**v2Key);

  // The machine keys with and without the hardware id, for what is left.
  if (std::any_of(closed.begin(), closed.end(), [](const SweepValue& v) { return v.raw.starts_with(sealed_value::kV3); })) {
    std::vector<SweepCandidate> live;
    const MachineIdentity identity = machineIdentityInputs(true);
    const std::pair<const char*, KeyMaterialOptions> machineKeys[] = {{"live", {}}, {"none_live", {.dropUdid = true}}};
    for (const auto& [label, options] : machineKeys) {
      try {
        Bytes key = co_await deriveMachineKey(keyMaterialParts(identity, options));
        // A key tried in the first round is left out, since it has already failed on every value
        // in closed. The candidate takes a copy, so the local key can be wiped right after.
        if (!listed(key)) live.emplace_back(label, key, std::nullopt);
        wipe(key);
      } catch (const std::exception&) {
        // Not derivable now: the values stay as they are, listed as unreadable.
      }
    }
    std::vector<SweepValue> still;
    for (auto& value : closed) {
      bool opened = false;
      if (value.raw.starts_with(sealed_value::kV3)) {
        for (const auto& candidate : live) {
          auto plain = sealed_value::openWith(candidate.key, value.raw, valueKey(value.name), sealed_value::kV3);
          if (!plain) continue;
          opened = true;
          // Learned before the re-seal, so the key is already at hand for this value should the
          // re-seal fail.
          co_await learnKey(candidate.label, candidate.key);
          co_await rewrite(value.name, value.raw, std::move(*plain), candidate.label);
          break;
        }
      }
      if (!opened) still.push_back(std::move(value));
    }
    closed = std::move(still);
  }

  // What stays closed: the machine-value combinations already derived in this process are noted
  // as tried, so the value reader's fallback search does not derive them again.
  std::vector<MemoEntry> memoTags;
  // Without a tag key no combination can be noted; the sweep still writes its marker.
  if (auto tagKey = diagnosticTagKey()) {
    WipeOnExit wipeTagKey(*tagKey);
    const auto variants =
        keyringMachineIdentityVariants(machineIdentityInputs(true), collectMachineIdentityInputs().etcHostnameCandidates());
    for (const auto& value : closed) {
      if (!value.raw.starts_with(sealed_value::kV3)) continue;
      MemoEntry entry{valueKey(value.name), rescue_memo::fingerprint(value.raw), {}};
      bool opened = false;
      for (const auto& variant : variants) {
        // Looks up keys this process has already derived and derives none itself. A combination
        // without a key gets no tag, so it stays open for a later search.
        const Bytes* key = derivedKeyFor(variant.parts);
        if (!key) continue;
        // If a combination opens the value after all, its tags are discarded as a whole, because a
        // value that can be opened must not be recorded as a failure.
        if (auto plain = sealed_value::openWith(*key, value.raw, entry.preferenceKey, sealed_value::kV3)) {
          wipe(*plain);
          opened = true;
          break;
        }
        entry.tags.push_back(rescue_memo::tag(*tagKey, partsLabel(variant.parts)));
      }
      if (!opened && !entry.tags.empty()) memoTags.push_back(std::move(entry));
    }
  }

  ordered_json unreadable = ordered_json::array();
  for (const auto& value : closed) unreadable.push_back(value.name);
  // Taken only now, because reseal and updateKeyringEntry above take the same lock for themselves.
  auto guard = co_await lock_.lock();
  try {
    reloadPreferences();
    if (!memoTags.empty()) {
      // Parsed after the reload and extended, so notes made by another process are kept.
      ordered_json memo = rescue_memo::parse(preferenceText(rescue_memo::kPreferenceKey));
      for (const auto& entry : memoTags)
        rescue_memo::record(memo, entry.preferenceKey, entry.fingerprint, entry.tags, nowSeconds());
      prefs_.setString(rescue_memo::kPreferenceKey, memo.dump());
    }
    // Written last, after the memo, so an exception before it leaves no marker. Unreadable values
    // do not hold it back: with 2 re-sealed and 1 closed the marker says so, and later starts
    // under this key id skip the sweep.
    const ordered_json marker{{"kid", *kid_}, {"at", nowSeconds()}, {"resealed", resealed}, {"unreadable", unreadable}};
    prefs_.setString(kKeyringSweep, marker.dump());
  } catch (const std::exception&) {
    // The next start sweeps again.
  }
}

// Compares the host name and home folder of today with those pinned in the entry. The entry holds
// tags made with the key-encryption key instead of the plain values, so the live values are tagged
// the same way and the tags compared.
QCoro::Task<void> SecureStorage::checkHostDrift() {
  if (mode_ != StorageKeyMode::wrap || !kek_ || !entry_) co_return;
  const MachineIdentity live = machineIdentityInputs(false);
  const ordered_json& doc = entry_->json();
  const auto pin = doc.find("pin");
  // A missing pin, or a pin without this member, counts as no drift, since there is nothing to
  // compare with.
  const auto drifted = [&](const char* member, const std::optional<std::string>& value) {
    if (pin == doc.end() || !pin->is_object()) return false;
    const auto tag = pin->find(member);
    return tag != pin->end() && tag->is_string() && tag->get<std::string>() != pinTag(*kek_, member, value);
  };
  const bool host = drifted("host", live.hostName);
  const bool home = drifted("home", live.home);
  if (!host && !home) co_return;
  // The event carries the classes of the two host names, not the names. If host and home both
  // changed, drift is "both"; otherwise it names the one that did.
  ordered_json fields{{"live_class", classifyHostName(live.hostName)},
                      {"pin_class", entry_->text("pin_class").value_or("-")},
                      {"drift", host && home ? "both" : host ? "host" : "home"}};
  co_await recordStorageEvent("host_drift", std::move(fields));
}

// Sends the adoption report late, for an entry found at start that is not yet marked as reported.
// A start that created the entry has another status and does nothing here.
QCoro::Task<void> SecureStorage::reportKeyringAdopted() {
  if (mode_ != StorageKeyMode::wrap || !entry_ || entry_->reported() || keyringStatus_ != "hit") co_return;
  ordered_json fields{{"src", entry_->text("src_label").value_or("-")},
                      {"src_udid", entry_->text("src_udid").value_or("-")},
                      {"pin_class", entry_->text("pin_class").value_or("-")},
                      {"kr", "late"},
                      {"udid_parity", entry_->text("udid_parity").value_or("-")},
                      {"salt", saltOutcome_}};
  // The mark is set only once the event is recorded; if that fails the entry stays unreported and
  // a later start tries again.
  if (!co_await recordStorageEvent("keyring_adopted", std::move(fields))) co_return;
  KeyringEntryChange markReported = [](const StorageKeyringEntry& entry, const std::vector<LearnedKey>&) {
    return entry.with("reported", true);
  };
  co_await updateKeyringEntry(std::move(markReported));
}

}  // namespace kq
