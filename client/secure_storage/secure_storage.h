#pragma once
// The application's encrypted key-value store. It has no file of its own: every value lives in the
// preferences store under "secure_" + key. The 43 protected keys hold only sealed text ("ENCv3:"),
// under a per-value sub-key of the write key; any other key is kept in plain text.
//
// Start-up decides the write key: the machine key (PBKDF2 over the machine's identity values with
// the random install salt), or none while the store is locked because a hardware id that this
// machine had before cannot be read. Where the hardware probe supplies a canonical hardware id, the
// store runs in keyring mode instead: the write key is kept sealed under a key-encryption key of
// that id in the keyring documents, so a changed host name or home folder keeps it. Every access operation first awaits readiness. All of it runs
// on the UI thread; the preference writes of the store run inside its one lock; key derivations run
// on workers. No secret, key or value is ever logged: log lines name keys and outcomes only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <qcoro/qcorotask.h>

#include "client/device/identity/device_identity_platform.h"
#include "client/device/identity/hardware_id_probe.h"
#include "client/device/identity/machine_identity_inputs.h"
#include "client/foundation/async/async_lock.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/async/single_flight.h"
#include "client/foundation/enums/secure_storage_enums.h"
#include "client/foundation/platform/flush_on.h"
#include "client/secure_storage/byte_codec.h"
#include "client/secure_storage/identity_slots.h"
#include "client/secure_storage/key_hierarchy.h"
#include "client/secure_storage/secure_storage_status.h"
#include "client/secure_storage/storage_hooks.h"
#include "client/secure_storage/storage_keyring.h"

namespace kq {

class Clock;
class FieldBackups;
class PreferencesStore;

struct StorageReadResult {
  StoredValueState state = StoredValueState::absent;
  std::optional<std::string> value;  // only with StoredValueState::value
};

enum class LockedProofOutcome { superseded, taken, notApplicable };

class SecureStorage {
 public:
  struct KdfStats {
    std::int64_t started = 0;
    std::int64_t inFlight = 0;
    std::int64_t peakInFlight = 0;
    std::set<std::string> implementations;
  };

  SecureStorage(PreferencesStore& prefs, Clock& clock, const DeviceIdentityPlatform& platform, HardwareIdProbe& probe,
                SecureStorageStatus& status = SecureStorageStatus::instance());
  ~SecureStorage();
  SecureStorage(const SecureStorage&) = delete;
  SecureStorage& operator=(const SecureStorage&) = delete;

  static SecureStorage& instance();

  // Access. A write flushed on a worker (FlushOn::worker) is for callers that await it to its end;
  // either way it is on disk when the task ends.
  QCoro::Task<void> write(std::string key, std::string value, FlushOn flush = FlushOn::callingThread);
  QCoro::Task<void> writeBytes(std::string key, Bytes bytes);
  QCoro::Task<void> writeJson(std::string key, nlohmann::ordered_json object);
  QCoro::Task<std::optional<std::string>> read(std::string key);
  QCoro::Task<std::optional<Bytes>> readBytes(std::string key);
  QCoro::Task<std::optional<nlohmann::ordered_json>> readJsonMap(std::string key);
  QCoro::Task<StorageReadResult> readWithState(std::string key);
  QCoro::Task<bool> containsKey(std::string key);
  QCoro::Task<void> remove(std::string key);
  // An identity slot's sealed document, written (none removes it) under the store lock; with
  // `compare` only while the stored document still equals `expected`: false when it moved.
  QCoro::Task<bool> writeIdentitySlot(std::string slot, std::optional<nlohmann::ordered_json> document, bool compare,
                                      std::optional<nlohmann::ordered_json> expected,
                                      FlushOn flush = FlushOn::callingThread);

  // "ENCv3:" text of value for the preference key context; raises the seal gate's errors.
  std::string seal(std::string_view value, std::string_view context) const;
  // Opens a protected value with the write key, else through the fallback search.
  QCoro::Task<DecryptOutcome> decryptAndRemember(std::string raw, std::string preferenceKey);

  // Readiness, lock and events.
  QCoro::Task<bool> awaitReady(std::string key);
  // Raises "storage recovery write failed" for a write that reported failure, after reloading the
  // preferences from disk.
  void checkRecoveryWrite(bool written);
  QCoro::Task<void> awaitPendingWrite();
  void refreshStatus();
  QCoro::Task<bool> recordStorageEvent(std::string name, nlohmann::ordered_json fields,
                                       FlushOn flush = FlushOn::callingThread);
  QCoro::Task<bool> recordStorageEvent(std::string name);
  // For callers outside the store: records on the process-wide store without waiting.
  static void noteEvent(std::string name, nlohmann::ordered_json fields);
  QCoro::Task<void> flushDiagOutbox();
  std::vector<nlohmann::ordered_json> readDiagOutbox() const;
  QCoro::Task<void> writeMarkerQuietly(std::string preferenceKey, std::string text,
                                       FlushOn flush = FlushOn::callingThread);
  QCoro::Task<void> removeMarkerQuietly(std::string preferenceKey);
  AsyncLock& lock() { return lock_; }

  // Keys.
  QCoro::Task<Bytes> loadInstallSalt();
  void setInstallSalt(const Bytes& salt);
  QCoro::Task<Bytes> machineKey();
  QCoro::Task<Bytes> deriveMachineKey(std::vector<std::string> parts);
  MachineIdentity machineIdentityInputs(bool attachHardwareId = true);
  StorageKeyringPair keyringPair() const;

  // Keyring mode (keyring_mode.cpp, keyring_adoption.cpp).
  const std::optional<std::string>& keyringKid() const { return kid_; }
  const std::string& keyringStatus() const { return keyringStatus_; }
  const std::vector<LearnedKey>& learnedKeys() const { return learned_; }
  const std::optional<StorageKeyringEntry>& keyringEntry() const { return entry_; }
  // The adoption's machine values: those of machineIdentityInputs with the hardware id, and the
  // name in /etc/hostname for the "linux_machine_id" kind.
  MachineIdentityInputs collectMachineIdentityInputs();
  // A key other than the write key that opened a stored value joins the entry's learned keys; a
  // learned key that opened one has its last use refreshed (at most daily). Both persist.
  QCoro::Task<void> learnKey(std::string label, Bytes key);
  QCoro::Task<void> touchLearnedKey(std::string lid);
  // Seals plaintext under the write key in place of oldRaw, only while oldRaw is still what is
  // stored; false when it was not written (the seal gate, a reload failure, another writer).
  QCoro::Task<bool> reseal(std::string preferenceKey, std::string plaintext, std::string oldRaw);

  // Start-up.
  QCoro::Task<void> ensureInitialized();
  QCoro::Task<void> initializeKeyState();
  QCoro::Task<bool> awaitUnlock();
  HardwareIdProbeResult probeHardwareId(bool retry = false);
  void noteLockedWriteDropped(const std::string& key);
  // User actions while locked: continue without the hardware id; probe again; wait.
  QCoro::Task<void> waiveDeviceIdentity();
  QCoro::Task<bool> tryUnlockNow();
  QCoro::Task<bool> waitForUnlock(std::chrono::milliseconds timeout);

  // Seams filled by later work.
  // Field backups installed here also keep the identity slots' copies; any other hook leaves the
  // identity copies to whatever was set, unless that was the hook being replaced.
  void setFieldBackupHook(std::unique_ptr<FieldBackupHook> hook);
  void setUnsealingFallback(std::unique_ptr<UnsealingFallback> fallback) { fallback_ = std::move(fallback); }
  void setEncryptionMigration(std::function<QCoro::Task<void>()> migration) { migration_ = std::move(migration); }
  // Tasks run once after start-up, in the order added; one with `after` is skipped when the task
  // of that name failed or was skipped.
  void addPostInitTask(std::string name, std::function<QCoro::Task<void>()> task, std::string after = {});

  // Field backups (secure_storage_backups.cpp; the work is the installed FieldBackupHook's).
  // A protected state value copied into its backup record and removed: true when written.
  QCoro::Task<bool> backupStateValue(std::string key, std::string reason);
  QCoro::Task<bool> backupUnreadableValue(std::string key, std::string reason);
  QCoro::Task<void> runRecoveryPass();
  QCoro::Task<void> expireBackups();
  QCoro::Task<std::vector<RestorableBackup>> listRestorableBackups(std::string key);
  QCoro::Task<SettleView> readSettledMarkers(std::string key);
  QCoro::Task<bool> settleOwnerMergedValue(std::string key, std::string item, std::int64_t seconds);
  // Keyed tags under the current write key's tag key; none without a write key.
  std::optional<Bytes> diagnosticTagKey() const;
  std::optional<std::string> restoreTag(std::string_view identity) const;
  std::optional<std::string> diagTagFor(std::string_view value) const;
  std::optional<std::string> openWithWriteKey(std::string_view raw, std::string_view context) const;
  // Copies of the keys held: the write key first, then the learned keys, then the machine keys
  // derived in this process.
  std::vector<Bytes> keysAtHand() const;
  std::string modeLabel() const { return modeText(); }
  bool hasWriteKey() const { return writeKey_.has_value(); }
  // For the fallback key search and the migration of older forms.
  std::optional<std::string> readRaw(const std::string& preferenceKey);
  std::optional<std::string> preferenceText(const std::string& preferenceKey) const;
  const std::optional<Bytes>& writeKey() const { return writeKey_; }
  bool hasInstallSalt() const { return salt_.has_value(); }
  // A derivation over these parts is done or under way.
  bool hasDerivation(const std::vector<std::string>& parts) const;
  // The key a finished derivation over these parts gave, none when there is none.
  const Bytes* derivedKeyFor(const std::vector<std::string>& parts) const;
  const std::map<std::string, Bytes>& derivedKeys() const { return derivedKeys_; }
  bool preferencesReady() const { return prefsLoaded_; }
  PreferencesStore& preferences() { return prefs_; }
  SecureStorageStatus& status() { return status_; }
  FieldBackupHook& backups() { return *backups_; }
  Clock& clock() { return clock_; }

  // State, for diagnostics and tests.
  StorageKeyMode mode() const { return mode_; }
  const std::optional<std::string>& keySource() const { return keySource_; }
  bool isReady() const { return ready_; }
  bool initDone() const { return initDone_; }
  const std::string& lockDetail() const { return lockDetail_; }
  const std::string& saltOutcome() const { return saltOutcome_; }
  const std::optional<std::string>& currentSaltTag() const { return saltTag_; }
  const std::string& launchId() const { return launchId_; }
  const KdfStats& kdfStats() const { return kdf_; }
  bool postInitDone() const { return postInitDone_; }
  // The store clock's time in whole seconds.
  std::int64_t nowSeconds() const;

  static constexpr const char* kAppVersion = "1.2.52+862";

  // Markers, identity slots and their journals (storage_markers.cpp, identity_slots.cpp).
  // Drops dead and surplus rescue memo entries, after start-up.
  QCoro::Task<void> pruneRescueMemo();
  QCoro::Task<void> syncLogoutRevocationMarker(std::optional<nlohmann::ordered_json> journal);
  void reloadIdentityStorage();
  QCoro::Task<IdentitySlotRaw> readIdentitySlotRaw(std::string slot);
  QCoro::Task<std::optional<nlohmann::ordered_json>> readIdentitySlot(std::string slot);
  QCoro::Task<SlotAnswer> quarantineIdentitySlot(std::string slot, IdentitySlotRaw raw, std::string reason,
                                                 QuarantineOptions options = {});
  QCoro::Task<SlotAnswer> restoreIdentitySlot(std::string slot, bool startup);
  QCoro::Task<SlotAnswer> mergeMutationJournalBackups(std::optional<nlohmann::ordered_json> current,
                                                      std::optional<std::string> currentRaw, bool startup);
  QCoro::Task<IdentitySlotStates> probeIdentitySlots();
  QCoro::Task<IdentitySlotStates> probeIdentitySlotsOnce();
  bool hasProvisionalDeviceId() const;
  // The slot's quarantine backup record still offers its primary copy for restore.
  bool hasRestorableBackup(const std::string& slot) const;
  // The field backups that keep the identity slots' copies; without them a slot is never removed.
  void setIdentityBackups(FieldBackups* backups) { identityBackups_ = backups; }
  using IdentityJournalSink = std::function<void(std::string tag, std::string message)>;
  void setIdentityJournalSink(IdentityJournalSink sink) { identityJournal_ = std::move(sink); }
  const std::set<std::string>& identityReloadSet() const { return identityReloadSet_; }

 private:
  struct Attempt {
    std::int64_t counter;
    SharedTask<void> task;
  };
  struct Memo {
    std::int64_t sequence;
    SharedTask<Bytes> task;
  };
  enum class RawKind { absent, text, other };
  struct RawValue {
    RawKind kind = RawKind::absent;
    std::string text;
  };

  RawValue rawPreference(const std::string& preferenceKey) const;
  nlohmann::ordered_json wrongTypedValue(const std::string& preferenceKey) const;
  bool preferencesLoaded() const { return prefsLoaded_; }
  void reloadPreferences();
  QCoro::Task<void> runPendingReload();
  QCoro::Task<void> writeChecked(std::string preferenceKey, std::string text);

  QCoro::Task<void> initialize();
  SharedTask<void> startAttempt();
  bool attemptPending() const;
  QCoro::Task<void> trackedAttempt(std::int64_t counter);
  void forgetAttempt(std::int64_t counter);
  QCoro::Task<void> attemptUnlock(std::int64_t counter);
  QCoro::Task<void> reportHwidProbeEvents(HardwareIdProbeResult probe);
  QCoro::Task<LockedProofOutcome> proveWithoutUdid(std::int64_t counter);
  void enterLocked(const HardwareIdProbeResult& probe);
  void adoptKey(StorageKeyMode mode, std::string source, Bytes key);
  QCoro::Task<void> runAfterStartMarkers();
  QCoro::Task<void> runPostInitTasks();
  QCoro::Task<bool> runPostInitTask(const std::string& name, const std::function<QCoro::Task<void>()>& task);
  void completeReadySignal();
  bool udidExpectedMarker() const;
  std::string modeText() const;
  std::int64_t probeElapsedMs() const { return probe_ ? probe_->elapsedMs : 0; }
  QCoro::Task<Bytes> runKdf(std::string password, Bytes salt);
  QCoro::Task<Bytes> runMemoKdf(std::string memoKey, std::int64_t sequence, std::string password, Bytes salt);
  QCoro::Task<void> flushPass();
  std::string nowIsoUtc() const;

  // Keyring mode.
  struct KeyringOpened {
    KeyringOpened(Bytes key, std::vector<LearnedKey> keys, StorageKeyringEntry e, bool hit)
        : writeKey(std::move(key)), learned(std::move(keys)), entry(std::move(e)), existed(hit) {}
    KeyringOpened(KeyringOpened&&) = default;
    KeyringOpened& operator=(KeyringOpened&&) = default;
    ~KeyringOpened() { wipe(writeKey); }
    Bytes writeKey;
    std::vector<LearnedKey> learned;
    StorageKeyringEntry entry;
    bool existed = false;
  };
  using KeyringEntryChange =
      std::function<StorageKeyringEntry(const StorageKeyringEntry& entry, const std::vector<LearnedKey>& learned)>;
  QCoro::Task<Bytes> deriveKek(HardwareIdProbeResult probe, Bytes salt);
  QCoro::Task<void> openKeyring(HardwareIdProbeResult probe);
  StorageKeyringLookup lookupKeyringEntry(const StorageKeyringPair& pair) const;
  QCoro::Task<KeyringOpened> openOrCreateKeyringEntry(StorageKeyringEntry entry, std::vector<LearnedKey> learned,
                                                      Bytes writeKey);
  // Inside the store lock.
  void writeKeyring(const StorageKeyringPair& pair, const StorageKeyringEntry& entry, std::string_view protectedKid,
                    std::optional<std::string_view> dropKid);
  QCoro::Task<void> updateKeyringEntry(KeyringEntryChange change);
  QCoro::Task<void> adoptKeyring();
  QCoro::Task<void> sweepKeyring();
  QCoro::Task<void> checkHostDrift();
  QCoro::Task<void> reportKeyringAdopted();
  void clearKeyring();

  PreferencesStore& prefs_;
  Clock& clock_;
  const DeviceIdentityPlatform& platform_;
  HardwareIdProbe& probe_source_;
  SecureStorageStatus& status_;
  std::unique_ptr<FieldBackupHook> backups_;
  std::unique_ptr<UnsealingFallback> fallback_;
  std::function<QCoro::Task<void>()> migration_;
  struct PostInitTask {
    std::string name;
    std::function<QCoro::Task<void>()> task;
    std::string after;
  };
  std::vector<PostInitTask> postInitTasks_;

  AsyncLock lock_;
  StorageKeyMode mode_ = StorageKeyMode::uninitialized;
  std::optional<std::string> keySource_;
  std::optional<Bytes> writeKey_;
  std::optional<Bytes> salt_;
  std::optional<std::string> saltTag_;
  std::string saltOutcome_ = "ok";
  std::string keyringStatus_ = "-";
  std::string lockDetail_ = "-";
  std::optional<std::chrono::steady_clock::time_point> lockTime_;
  std::optional<HardwareIdProbeResult> probe_;
  bool ready_ = false;
  bool initDone_ = false;
  bool prefsLoaded_ = false;
  bool reloadPending_ = false;
  std::string launchId_;

  std::optional<SharedTask<void>> init_;
  std::int64_t initSequence_ = 0;
  std::optional<Attempt> attempt_;
  std::int64_t attemptCounter_ = 0;
  std::int64_t attemptToForget_ = -1;
  Completer<void> readySignal_;

  std::optional<MachineIdentity> machineValues_;  // read once per process; the udid is attached per call
  std::optional<std::optional<std::string>> etcHostname_;  // read once per process
  std::map<std::string, Memo> memo_;
  std::int64_t memoCounter_ = 0;
  std::map<std::string, Bytes> derivedKeys_;
  KdfStats kdf_;

  std::optional<Bytes> kek_;
  std::optional<std::string> kid_;
  std::optional<StorageKeyringEntry> entry_;
  std::vector<LearnedKey> learned_;
  bool entryMissing_ = false;    // the after-start markers run the adoption
  bool machineKeyOwed_ = false;  // both keyring copies damaged: the machine key is adopted after start
  // The key-encryption key started beside a salt repair's machine key. The key lands in a slot
  // that wipes it when the last holder lets go, rather than in the task's shared result.
  struct PreStartedKek {
    Bytes salt;
    std::shared_ptr<Bytes> kek;
    SharedTask<void> task;
  };
  std::optional<PreStartedKek> preStartedKek_;
  void preStartKek(const HardwareIdProbeResult& probe, const Bytes& salt);

  std::optional<SharedTask<void>> postInit_;
  bool postInitDone_ = false;
  bool flushEnabled_ = false;
  bool flushRunning_ = false;
  bool flushRerun_ = false;
  std::set<std::string> recordedEvents_;

  std::optional<nlohmann::ordered_json> backupRecord(const std::string& key) const;
  void noteIdentityWarning(const std::string& warning, const std::string& slot, const std::string& action,
                           const std::string& reason);
  QCoro::Task<IdentitySlotState> backupSlotState(std::string key);
  FieldBackups* identityBackups_ = nullptr;
  IdentityJournalSink identityJournal_;
  std::set<std::string> identityReloadSet_;
  SingleFlightTask<IdentitySlotStates> slotProbe_;
};

// Production wiring of the markers: the rescue memo prune as a post-initialisation task after the
// backup expiry, and the identity journal lines into the error journal.
void wireStorageMarkers(SecureStorage& store);

}  // namespace kq
