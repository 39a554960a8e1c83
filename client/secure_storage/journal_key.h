#pragma once
// The key of the error journal, shared with the operational error outbox and the diagnostic ring
// log: 32 random bytes in the protected secure value "security_error_journal_key". Every user
// loads it through the one process-wide loader, so concurrent first uses mint a single key.
#include <memory>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/single_flight.h"
#include "client/secure_storage/byte_codec.h"

namespace kq {

class SecureStorage;

// One buffer for every holder; its bytes are wiped when the last holder lets go.
using SharedKey = std::shared_ptr<const Bytes>;

class JournalKeyLoader {
 public:
  static constexpr const char* kStorageKey = "security_error_journal_key";
  static constexpr std::size_t kKeyBytes = 32;

  explicit JournalKeyLoader(SecureStorage& store);
  JournalKeyLoader(const JournalKeyLoader&) = delete;
  JournalKeyLoader& operator=(const JournalKeyLoader&) = delete;

  // Over the process-wide store.
  static JournalKeyLoader& instance();

  // The stored key. A new one is minted and stored only when nothing usable is stored (absent,
  // unopenable under the store's keys, or not 32 bytes long); a read that could not decide
  // because the store is locked or not ready raises instead. Callers during a load share it.
  // Raises the store's errors. Callers keep their own cache.
  QCoro::Task<SharedKey> load();

 private:
  QCoro::Task<SharedKey> loadOnce();

  SecureStorage& store_;
  SingleFlightTask<SharedKey> flight_;
};

}  // namespace kq
