#pragma once
// Seams of the store that later work fills in: the field backups (copies kept before a value is
// overwritten, archives of wrong-typed values, the automatic restore) and the fallback search for
// a protected value that the write key does not open. The defaults do the honest minimum: there
// are no backup records, and a value that the write key does not open has no other key to try.
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/secure_storage/backup_record.h"
#include "client/secure_storage/byte_codec.h"

namespace kq {

// The result of opening a protected value: the plaintext, the key that opened it ("primary",
// "v2", "v1", a label) or why nothing did ("not_ready", "v2_key_unavailable", "none", "memo",
// "unrecognized", "exception").
struct DecryptOutcome {
  std::optional<std::string> value;
  std::string reason;
  std::vector<std::string> tried;
  bool isTransientFailure() const { return !value && (reason == "not_ready" || reason == "exception"); }
};

class FieldBackupHook {
 public:
  virtual ~FieldBackupHook() = default;
  // Before a protected value is replaced: true when a copy was made; may raise
  // "secure storage backup failed" (then nothing is written). Takes the store lock itself.
  virtual QCoro::Task<bool> backupBeforeOverwrite(std::string key) = 0;
  // Inside the store lock, before a protected value is replaced or removed; may raise
  // "secure storage backup supersede failed".
  virtual void supersedeBackup(const std::string& key) = 0;
  // A protected value that is missing: the restored text, or none.
  virtual QCoro::Task<std::optional<std::string>> recoverFieldFromBackup(std::string key, bool startup) = 0;
  // A "secure_" preference that holds something other than text.
  virtual void archiveInvalidValue(const std::string& preferenceKey) = 0;
  // Copies the stored value of field into its backup record when it still equals expectedRaw;
  // with remove, the value is then removed.
  virtual QCoro::Task<BackupWrite> backupField(std::string field, nlohmann::ordered_json expectedRaw,
                                               std::string reason, bool remove,
                                               std::vector<std::string> triedLabels) = 0;
  // The start-up passes.
  virtual QCoro::Task<void> runRecoveryPass() = 0;
  virtual QCoro::Task<void> expireBackups() = 0;
  // The values their owners merge themselves.
  virtual QCoro::Task<std::vector<RestorableBackup>> listRestorableBackups(std::string field) = 0;
  virtual QCoro::Task<SettleView> readSettledMarkers(std::string field) = 0;
  virtual QCoro::Task<bool> settleOwnerMergedValue(std::string field, std::string item, std::int64_t seconds) = 0;
};

class UnsealingFallback {
 public:
  virtual ~UnsealingFallback() = default;
  // The write key did not open raw (stored under preferenceKey); search the other keys.
  virtual QCoro::Task<DecryptOutcome> openWithFallbackKeys(std::string raw, std::string preferenceKey) = 0;
  // The key of "ENCv2:" values, none when it cannot be had (a fallback without legacy keys).
  virtual QCoro::Task<std::optional<Bytes>> legacyV2Key() { co_return std::nullopt; }
  // raw under preferenceKey is being re-sealed elsewhere (the keyring sweep and adoption): a read
  // in this process does not schedule it again. Nothing to do for a fallback that never re-seals.
  virtual void noteResealed(const std::string&, const std::string&) {}
};

class NoFieldBackups final : public FieldBackupHook {
 public:
  QCoro::Task<bool> backupBeforeOverwrite(std::string) override { co_return false; }
  void supersedeBackup(const std::string&) override {}
  QCoro::Task<std::optional<std::string>> recoverFieldFromBackup(std::string, bool) override {
    co_return std::nullopt;
  }
  void archiveInvalidValue(const std::string& preferenceKey) override;
  // Without records a copy can never be written, and there is nothing to recover, list or guard.
  QCoro::Task<BackupWrite> backupField(std::string, nlohmann::ordered_json, std::string, bool,
                                       std::vector<std::string>) override {
    co_return BackupWrite::failed;
  }
  QCoro::Task<void> runRecoveryPass() override { co_return; }
  QCoro::Task<void> expireBackups() override { co_return; }
  QCoro::Task<std::vector<RestorableBackup>> listRestorableBackups(std::string) override { co_return {}; }
  QCoro::Task<SettleView> readSettledMarkers(std::string) override;
  QCoro::Task<bool> settleOwnerMergedValue(std::string, std::string, std::int64_t) override { co_return false; }
};

class NoFallbackKeys final : public UnsealingFallback {
 public:
  QCoro::Task<DecryptOutcome> openWithFallbackKeys(std::string raw, std::string preferenceKey) override;
};

}  // namespace kq
