#include "client/telemetry/outbox_journal_key.h"

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

// QCoro's co_return moves from a non-const lvalue, so the cached key is returned as a copy.
QCoro::Task<JournalKeyBytes> OutboxJournalKey::get() {
  if (cached_) co_return JournalKeyBytes(cached_);
  auto key = co_await source_();
  if (!key || key->size() != kSealKeyBytes) throw StateError("journal key unavailable");
  // A load that finished while another was waiting keeps the first key: lines are sealed under one.
  if (!cached_) cached_ = std::move(key);
  co_return JournalKeyBytes(cached_);
}

}  // namespace kq
