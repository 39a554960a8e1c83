#pragma once
// Copies of the two values their owners merge themselves (the order submission fences and the
// user subscriptions): the start-up pass opens them ahead, the owner lists what opens with the keys
// at hand and consumes a copy once it took what it wants. Settle marks (keyed tags of deleted
// items with the deletion time) keep a deleted item from coming back out of an older copy.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/secure_storage/backup_record.h"

namespace kq {

class FieldBackups;

class OwnerMergedBackups {
 public:
  static constexpr std::size_t kMaxSettled = 256;

  explicit OwnerMergedBackups(FieldBackups& backups) : backups_(backups) {}
  ~OwnerMergedBackups();
  OwnerMergedBackups(const OwnerMergedBackups&) = delete;
  OwnerMergedBackups& operator=(const OwnerMergedBackups&) = delete;

  QCoro::Task<void> preopenOwnerBackups(std::string field);
  QCoro::Task<std::vector<RestorableBackup>> listRestorableBackups(std::string field);
  QCoro::Task<SettleView> readSettledMarkers(std::string field);
  QCoro::Task<bool> settleOwnerMergedValue(std::string field, std::string item, std::int64_t seconds);
  // Settled-by tag and tag key of every store key at hand, in key order, the first per tag.
  std::vector<std::pair<std::string, Bytes>> settleTagKeys(const std::string& field);

 private:
  static std::string cacheKey(const std::string& backupKey, const BackupEntry& entry);
  QCoro::Task<bool> restoreCopy(std::string field, BackupEntry entry, std::string via);

  FieldBackups& backups_;
  std::map<std::string, BackupOpenResult> opened_;
};

}  // namespace kq
