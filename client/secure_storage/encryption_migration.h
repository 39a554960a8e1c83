#pragma once
// The one-time rewrite of every protected value into the current "ENCv3:" form: values that older
// versions kept in plain text or sealed as "ENCv2:" or "ENC:", and three caches that once lived as
// plain preferences, lifted into the store. It runs inside the store's initialisation, once per
// process, until the marker "secure_encrypted_migration_v8" holds the boolean true. A value that
// no longer opens (an "ENCv2:" value after an OS update) is left as it is: later reads try again.
#include <memory>

#include <qcoro/qcorotask.h>

namespace kq {

class LegacyValueKeys;
class SecureStorage;

class EncryptionMigration {
 public:
  static constexpr const char* kMarker = "secure_encrypted_migration_v8";

  EncryptionMigration(SecureStorage& store, std::shared_ptr<LegacyValueKeys> legacyKeys);

  // Per-key failures are logged and skipped; only a refused marker write fails the migration,
  // and the next initialisation runs it again.
  QCoro::Task<void> migrateEncryptionV8();

 private:
  QCoro::Task<bool> lift(const char* key);
  enum class InPlace { skipped, encrypted, unrecoverable };
  QCoro::Task<InPlace> resealInPlace(std::string key);

  SecureStorage& store_;
  std::shared_ptr<LegacyValueKeys> legacyKeys_;
  bool done_ = false;
};

}  // namespace kq
