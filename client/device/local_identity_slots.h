#pragma once
// The secure store's part of the local identity reset: the six identity slots emptied, the key
// bundle last. Each value moves into its slot's backup record, and every record is marked as reset,
// so nothing of the old identity is restored, listed or merged again. A slot that another writer
// changed meanwhile is tried again, at most three times. UI thread only.
#include <functional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace kq {

class SecureStorage;

// The slots still holding a value afterwards (never the key bundle), and the time of the reset in
// "storage_meta_v1_identity_reset_at". Fails with the StateError "local identity reset incomplete
// (<slot>: <stage>)": a quarantine stage, "changed" after three tries, "reload", "mark", or, for the
// key bundle, "flush" and "present".
QCoro::Task<std::vector<std::string>> resetLocalIdentitySlots(SecureStorage& store);

// An empty slot's backup record gets its "reset_at" (and "superseded_at" unless it has one); false
// when a value appeared in the slot meanwhile.
QCoro::Task<bool> markSlotBackupReset(SecureStorage& store, std::string slot);

namespace detail {
// Test seam: awaited in each try between the read of the slot and the step that checks it is
// unchanged, where another writer may refill it. Empty (nothing runs) unless a test sets it.
void setResetSlotReadHookForTesting(std::function<QCoro::Task<void>(std::string slot)> hook);
}  // namespace detail

}  // namespace kq
