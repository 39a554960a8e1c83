#pragma once
// The keys of the two sealed formats that older versions wrote and the store still reads. "ENC:"
// values open under a key bound to the machine and a fixed label, without salt, computed anew for
// each use. "ENCv2:" values open under a machine key that also holds the OS version, so an OS
// update orphans them; it is derived at most once per process, through the store's memoised
// derivation, and kept with its outcome (none once it failed) for the rest of the process.
#include <optional>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "client/device/identity/machine_identity.h"
#include "client/foundation/async/shared_task.h"
#include "client/secure_storage/byte_codec.h"

namespace kq {

class SecureStorage;

// Fixed for good: stored "ENC:" values open only under this label.
inline constexpr std::string_view kLegacyV1KeyLabel = "kindelvar_secure_store_v1_2019";
static_assert(kLegacyV1KeyLabel.size() == 30);

// The v1 key: SHA-256 over the label and the machine values, then 10,000 HMAC rounds. Blocking.
Bytes deriveLegacyV1Key(const MachineIdentity& identity);

class LegacyValueKeys {
 public:
  explicit LegacyValueKeys(SecureStorage& store);
  ~LegacyValueKeys();
  LegacyValueKeys(const LegacyValueKeys&) = delete;
  LegacyValueKeys& operator=(const LegacyValueKeys&) = delete;

  // On a worker; never kept.
  QCoro::Task<Bytes> legacyV1Key();
  // None without an install salt or after a failed derivation.
  QCoro::Task<std::optional<Bytes>> legacyV2Key();
  // The v2 key only when it is already held (no derivation).
  const std::optional<Bytes>& heldV2Key() const { return v2Key_; }

  // Plaintext of an "ENC:" or "ENCv2:" text (v2 bound to its preference key), none when it does not open.
  QCoro::Task<std::optional<std::string>> openV1(std::string text);
  static std::optional<std::string> openV2(const Bytes& key, std::string_view text, std::string_view preferenceKey);

 private:
  QCoro::Task<std::optional<Bytes>> deriveV2();

  SecureStorage& store_;
  std::optional<SharedTask<std::optional<Bytes>>> v2_;
  std::optional<Bytes> v2Key_;
};

}  // namespace kq
