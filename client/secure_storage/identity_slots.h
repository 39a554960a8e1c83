#pragma once
// The six identity slots of the store (the client identity's key bundle and its operation
// journals) as the store reads, quarantines, repairs and restores them, and the backup records
// it keeps of them. A slot's backup record is a plain preference "identity_quarantine_v1_" + slot;
// a copy taken from a slot is never thrown away.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

namespace kq {

class SecureStorage;

// A slot's stored preference as found: absent, text, or a value of another type (its JSON form).
struct IdentitySlotRaw {
  enum class Kind { absent, text, other };
  Kind kind = Kind::absent;
  nlohmann::ordered_json value;  // the text, or the other value

  static IdentitySlotRaw text(std::string t) { return {Kind::text, nlohmann::ordered_json(std::move(t))}; }
  bool operator==(const IdentitySlotRaw&) const = default;
};

// An answer of a slot operation: an object, none, or "changed": the stored value changed under
// the caller, who reads again.
struct SlotAnswer {
  bool changed = false;
  std::optional<nlohmann::ordered_json> object;

  static SlotAnswer changedValue() { return {true, std::nullopt}; }
  static SlotAnswer of(std::optional<nlohmann::ordered_json> object) { return {false, std::move(object)}; }
};

struct QuarantineOptions {
  std::vector<std::string> tried;                // labels of the keys that failed to open the value
  bool keepHistory = true;
  std::optional<nlohmann::ordered_json> repaired;  // stored in place of the value when given
  bool reset = false;                            // a local identity reset: failures raise
};

enum class IdentitySlotState { readable, pending, absent, unopenable };

struct IdentitySlotStates {
  IdentitySlotState provisional = IdentitySlotState::absent;  // "device_id_provisional"
  IdentitySlotState bundle = IdentitySlotState::absent;       // the identity key bundle
};

// One copy inside a backup record.
struct BackupEntry {
  std::string raw;
  std::string rawSha256;
  std::set<std::string> tried;
  bool primary = true;
};

struct BackupOpenResult {
  std::string text;
  std::string via;  // the label of the key that opened it
};

// Builds, reads, opens and consumes the copies in backup records for the identity slot paths.
class IdentityBackupRecords {
 public:
  virtual ~IdentityBackupRecords() = default;
  // The record to store (no I/O).
  virtual nlohmann::ordered_json buildBackupRecord(const std::optional<nlohmann::ordered_json>& existing,
                                                   const std::string& key, const IdentitySlotRaw& raw,
                                                   const std::string& reason, const std::vector<std::string>& tried,
                                                   bool keepHistory) = 0;
  // The primary copy first, then the extra ones in stored order; malformed ones are skipped.
  virtual std::vector<BackupEntry> parseBackupRecord(const nlohmann::ordered_json& record) = 0;
  virtual QCoro::Task<std::optional<BackupOpenResult>> openBackupEntry(std::string backupKey, std::string storeKey,
                                                                       BackupEntry entry, bool startup) = 0;
  // The caller holds the store lock and has reloaded the preferences.
  virtual bool consumeBackupEntry(const std::string& backupKey, const BackupEntry& entry, const std::string& via,
                                  const nlohmann::ordered_json& extra) = 0;
  // Whether some key not yet tried on the copy could still be offered for it.
  virtual bool mayStillOpen(const std::string& key, const BackupEntry& entry) = 0;
};

// The minimum the store can do alone: a fresh record for every copy (its count carried on), and
// copies opened with the write key only. The full field backups replace it.
class PrimaryKeyBackupRecords final : public IdentityBackupRecords {
 public:
  explicit PrimaryKeyBackupRecords(SecureStorage& store) : store_(store) {}
  nlohmann::ordered_json buildBackupRecord(const std::optional<nlohmann::ordered_json>& existing,
                                           const std::string& key, const IdentitySlotRaw& raw,
                                           const std::string& reason, const std::vector<std::string>& tried,
                                           bool keepHistory) override;
  std::vector<BackupEntry> parseBackupRecord(const nlohmann::ordered_json& record) override;
  QCoro::Task<std::optional<BackupOpenResult>> openBackupEntry(std::string backupKey, std::string storeKey,
                                                               BackupEntry entry, bool startup) override;
  bool consumeBackupEntry(const std::string& backupKey, const BackupEntry& entry, const std::string& via,
                          const nlohmann::ordered_json& extra) override;
  bool mayStillOpen(const std::string& key, const BackupEntry& entry) override;

 private:
  SecureStorage& store_;
};

// "identity_quarantine_v1_" + k for an identity slot, else "storage_unreadable_v1_" + k.
std::string backupKeyFor(const std::string& key);

}  // namespace kq
