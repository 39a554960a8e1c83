/*
 * Keeps the fence document under one fixed key of the secure store and translates between the
 * store's forms and those the fences use. Reading turns stored text into a JSON object or a state
 * that explains its absence; settle times go in as milliseconds, are kept as whole seconds and
 * come back as milliseconds. The remaining calls pass straight through with the key added.
 */
#include <algorithm>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/values/value_readers.h"
#include "client/secure_storage/secure_storage.h"
#include "client/shop/plan_order_fence_storage.h"

namespace kq {

// The document may be used only when the state is `value`: after a failed check it can be null or
// hold JSON of another kind.
QCoro::Task<FenceDocumentRead> SecurePlanOrderFenceStorage::readDocument() {
  const StorageReadResult read = co_await store_.readWithState(kDocumentKey);
  FenceDocumentRead out;
  out.state = read.state;
  if (read.state != StoredValueState::value) co_return out;
  try {
    out.document = decodeJson(read.value.value_or(""));
  } catch (const FormatException&) {
    // Text that is not JSON is reported like a value the store could not read, so the caller needs
    // one path for both. Other exceptions pass through.
    out.state = StoredValueState::unreadable;
    co_return out;
  }
  if (!out.document.is_object()) out.state = StoredValueState::unreadable;
  co_return out;
}

QCoro::Task<void> SecurePlanOrderFenceStorage::writeDocument(nlohmann::ordered_json document) {
  co_await store_.writeJson(kDocumentKey, std::move(document));
}

QCoro::Task<void> SecurePlanOrderFenceStorage::deleteDocument() { co_await store_.remove(kDocumentKey); }

QCoro::Task<void> SecurePlanOrderFenceStorage::waitUntilReady() {
  co_await store_.ensureInitialized();
  co_await store_.awaitPendingWrite();
}

QCoro::Task<std::vector<RestorableBackup>> SecurePlanOrderFenceStorage::listBackups() {
  co_return co_await store_.listRestorableBackups(kDocumentKey);
}

// The markers are read once and the returned function answers from that snapshot, so marks made
// later need a new lookup.
QCoro::Task<FenceSettledAt> SecurePlanOrderFenceStorage::settledAtLookup() {
  // Shared, so that copies of the returned function use one view and keep it alive.
  auto view = std::make_shared<SettleView>(co_await store_.readSettledMarkers(kDocumentKey));
  co_return [view](const std::string& scopeKey) -> std::optional<std::int64_t> {
    // A `lost` time applies to whatever scope is asked for, even one without a marker of its own.
    std::optional<std::int64_t> seconds = view->lost;
    for (const auto& tag : view->tagsFor(scopeKey)) {
      auto it = view->settled.find(tag);
      // The latest time wins among the scope's tags and `lost`; with nothing to compare, the first
      // match stands.
      if (it != view->settled.end()) seconds = std::max(seconds.value_or(it->second), it->second);
    }
    if (!seconds) return std::nullopt;
    return *seconds * 1000;
  };
}

QCoro::Task<void> SecurePlanOrderFenceStorage::markSettled(std::string scopeKey, std::int64_t atMs) {
  // Integer division cuts towards zero, so negative times need their own branch to round down:
  // 1500 gives 1, and -1500 gives -(2499 / 1000) = -2.
  const std::int64_t seconds = atMs >= 0 ? atMs / 1000 : -((-atMs + 999) / 1000);
  co_await store_.settleOwnerMergedValue(kDocumentKey, std::move(scopeKey), seconds);
}

QCoro::Task<bool> SecurePlanOrderFenceStorage::quarantine(std::string reason) {
  co_return co_await store_.backupUnreadableValue(kDocumentKey, std::move(reason));
}

QCoro::Task<void> SecurePlanOrderFenceStorage::recordEvent(std::string name, nlohmann::ordered_json details) {
  co_await store_.recordStorageEvent(std::move(name), std::move(details));
}

}  // namespace kq
