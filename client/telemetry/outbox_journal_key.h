#pragma once
// The key the telemetry outboxes seal their lines with, and the reader of those lines. The key is
// the error journal's: the one process-wide loader mints it once, so two outboxes that find none
// at the same moment still end up with the same key. Each outbox keeps its own copy after the
// first load.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/foundation/log/sealed_line.h"

namespace kq {

using JournalKeyBytes = std::shared_ptr<const std::vector<std::uint8_t>>;
// Loads (or mints) the shared journal key; raises the secure store's failures.
using JournalKeySource = std::function<QCoro::Task<JournalKeyBytes>()>;

// The text of a sealed journal line, or none. Never throws.
inline std::optional<std::string> unsealLogLine(std::string_view line, std::span<const std::uint8_t> key) noexcept {
  return openSealedLogLine(line, key);
}

class OutboxJournalKey {
 public:
  explicit OutboxJournalKey(JournalKeySource source) : source_(std::move(source)) {}

  // The cached key, else the loaded one (cached from then on). Store failures pass to the caller,
  // and the next call tries again.
  QCoro::Task<JournalKeyBytes> get();

 private:
  JournalKeySource source_;
  JournalKeyBytes cached_;
};

}  // namespace kq
