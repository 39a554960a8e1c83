#pragma once
// The store's field backups: before a protected value that no key opens is removed or overwritten,
// its stored text goes into a backup record in the same preferences file; a missing value comes
// back from its record once a key at hand opens the copy; copies expire after 30 days. Each record
// remembers (as keyed tags) which candidate keys already failed on each copy, so none is derived
// and tried twice. Every change to a record runs inside the store lock after a reload of the
// preferences and a re-check of what it is about to replace. No value or key is ever logged.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/secure_storage/backup_record.h"
#include "client/secure_storage/owner_merged_backups.h"
#include "client/secure_storage/storage_hooks.h"

namespace kq {

class Clock;
class PreferencesStore;
class SecureStorage;
class SecureStorageStatus;

// A key that may open a backup copy: a key at hand, or machine inputs to derive one from.
struct BackupKeyCandidate {
  std::string label;     // the "via" of a copy it opens
  std::string identity;  // what its restore tag is computed over
  std::optional<Bytes> key;
  std::vector<std::string> machineParts;  // derived (memoised) when there is no key
  bool budgeted = false;  // a start-up pass pays one unit of the restore budget to derive it
  bool quick = false;     // an ordinary read may derive it
};

struct LegacyBackupKey {
  std::string identity;
  Bytes key;
};

// Where the candidate keys of a copy come from. The default offers the write key only: the
// alternative machine keys and the legacy keys come from the fallback search.
class BackupKeySource {
 public:
  virtual ~BackupKeySource() = default;
  virtual QCoro::Task<std::vector<BackupKeyCandidate>> candidates(bool refresh) = 0;
  // The machine-bound key of "ENCv2:" copies; none when it cannot be had (without derivation when
  // mayDerive is off).
  virtual QCoro::Task<std::optional<LegacyBackupKey>> legacyV2Key(bool mayDerive) = 0;
  // The key of "ENC:" copies.
  virtual std::optional<Bytes> legacyV1Key() = 0;
};

class WriteKeyCandidates final : public BackupKeySource {
 public:
  explicit WriteKeyCandidates(SecureStorage& store) : store_(store) {}
  QCoro::Task<std::vector<BackupKeyCandidate>> candidates(bool refresh) override;
  QCoro::Task<std::optional<LegacyBackupKey>> legacyV2Key(bool) override { co_return std::nullopt; }
  std::optional<Bytes> legacyV1Key() override { return std::nullopt; }

 private:
  SecureStorage& store_;
};

class FieldBackups final : public FieldBackupHook {
 public:
  // Restores an identity slot from its record in the start-up pass; identity slots are opened,
  // validated and merged by the identity storage, which installs its own.
  using SlotRecovery = std::function<QCoro::Task<void>(std::string slot)>;

  FieldBackups(SecureStorage& store, PreferencesStore& prefs, Clock& clock, SecureStorageStatus& status,
               std::unique_ptr<BackupKeySource> keys = nullptr);

  // The hook of the store's write, delete and read paths.
  QCoro::Task<bool> backupBeforeOverwrite(std::string field) override;
  void supersedeBackup(const std::string& field) override;
  QCoro::Task<std::optional<std::string>> recoverFieldFromBackup(std::string field, bool startup) override;
  // Starts the archive without waiting: the read that met the value answers none meanwhile.
  void archiveInvalidValue(const std::string& storeKey) override;
  QCoro::Task<BackupWrite> backupField(std::string field, nlohmann::ordered_json expectedRaw, std::string reason,
                                       bool remove, std::vector<std::string> triedLabels) override;
  QCoro::Task<void> runRecoveryPass() override;
  QCoro::Task<void> expireBackups() override;
  QCoro::Task<std::vector<RestorableBackup>> listRestorableBackups(std::string field) override;
  QCoro::Task<SettleView> readSettledMarkers(std::string field) override;
  QCoro::Task<bool> settleOwnerMergedValue(std::string field, std::string item, std::int64_t seconds) override;

  nlohmann::ordered_json buildBackupRecord(const std::optional<nlohmann::ordered_json>& existing,
                                           const std::string& field, const nlohmann::ordered_json& raw,
                                           const std::string& reason, const std::vector<std::string>& triedLabels,
                                           bool keepHistory = true);
  QCoro::Task<std::optional<BackupOpenResult>> openBackupEntry(
      std::string backupKey, std::string storeKey, BackupEntry entry, bool startup,
      std::optional<std::vector<BackupKeyCandidate>> candidates = std::nullopt, bool mayDerive = true);
  // The caller holds the store lock and has reloaded the preferences.
  bool consumeBackupEntry(const std::string& backupKey, const BackupEntry& entry, const std::string& via,
                          const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());
  // Seals a wrong-typed value into its field recovery archive; the value itself stays.
  QCoro::Task<void> archiveInvalidValueNow(std::string storeKey);
  bool shouldOfferRestore(const std::string& field, const BackupEntry& entry, const BackupKeyCandidate& candidate);
  // Whether some key of the store's candidate list has not yet been tried on the entry (an ordinary
  // read skips the ones it may not derive).
  QCoro::Task<bool> offersRestore(std::string field, BackupEntry entry);

  void setSlotRecovery(SlotRecovery recovery) { slotRecovery_ = std::move(recovery); }
  OwnerMergedBackups& ownerMerged() { return owner_; }
  std::int64_t restoreBudget() const { return restoreBudget_; }

 private:
  friend class OwnerMergedBackups;

  std::int64_t nowSeconds() const;
  std::optional<nlohmann::ordered_json> readRecord(const std::string& backupKey) const;
  std::string failedTagText(const std::string& backupKey, const BackupEntry& entry, const std::string& tag) const;
  QCoro::Task<void> recordTriedTags(std::string backupKey, BackupEntry entry, std::vector<std::string> tags);
  QCoro::Task<std::optional<Bytes>> candidateKey(const BackupKeyCandidate& candidate, bool startup, bool mayDerive);

  SecureStorage& store_;
  PreferencesStore& prefs_;
  Clock& clock_;
  SecureStorageStatus& status_;
  std::unique_ptr<BackupKeySource> keys_;
  SlotRecovery slotRecovery_;
  OwnerMergedBackups owner_;
  std::set<std::string> failedTags_;
  std::int64_t restoreBudget_ = 6;
};

// Production wiring: the real hook on the store, also keeping its identity slots' copies (the
// start-up pass restores those slots through the store), and the start-up recovery and expiry
// passes as its post-initialisation tasks "backup_recovery" and "backup_expiry".
FieldBackups& installFieldBackups(SecureStorage& store, PreferencesStore& prefs, Clock& clock,
                                  SecureStorageStatus& status);

}  // namespace kq
