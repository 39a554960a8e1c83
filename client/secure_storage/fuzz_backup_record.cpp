// libFuzzer target: backup records as found in the preferences file, which another writer or a
// damaged disk may have left in any shape. Reading never throws; a merge over whatever was there
// keeps its copies well formed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/secure_storage/backup_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto record = kq::decodeBackupRecord(text);
  if (!record) return 0;
  for (const auto& entry : kq::parseBackupRecord(*record)) {
    if (entry.rawSha256.empty() || !kq::recordHoldsCopy(*record, entry)) __builtin_trap();
  }
  for (const char* field : {"user_subscriptions", "auth_api_token"}) {
    kq::BackupRecordInput input;
    input.field = field;
    input.raw = "ENCv3:copy";
    input.reason = "decrypt_failed";
    input.now = 1 << 30;
    const auto merged = kq::buildBackupRecord(record, input);
    const auto copies = kq::parseBackupRecord(merged);
    if (copies.empty()) __builtin_trap();
    (void)kq::backupSizeWarning(merged);
    (void)kq::withTriedTags(merged, copies.back(), {"0123abcd"});
    (void)kq::primaryCopyDue(merged, input.now);
  }
  return 0;
}
