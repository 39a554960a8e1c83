#pragma once
// The errors of a locked store.
#include <string>

#include "client/foundation/errors/storage_exceptions.h"

namespace kq {

// Initialisation while the store stays locked; carries the lock detail ("smbios_load",
// "absent_expected", ...). A kind of the secure-store-locked failure the classifiers know.
class DeviceIdentityUnavailable : public SecureStorageLockedException {
 public:
  explicit DeviceIdentityUnavailable(const std::string& detail)
      : SecureStorageLockedException("device identity unavailable (" + detail + ")"), detail_(detail) {}
  const std::string& detail() const { return detail_; }

 private:
  std::string detail_;
};

}  // namespace kq
