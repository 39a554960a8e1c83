/*
 * Lets a device id through unchanged when no provisional id is left, and otherwise runs one shared
 * settle for it. The settle probes the identity slots under a deadline, then hands the id and the
 * slot states to the settle step. A locked store or a deferred adoption goes up to the caller.
 * Other failures, like a bundle still pending, note a warning and give the id back, so that a
 * later call tries again.
 */
#include "client/device/device_id_reconcile.h"

#include "client/foundation/async/clock.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/errors/storage_exceptions.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {

std::string noteDeviceIdSettlePending(std::string id, SecureStorageStatus& status) {
  status.noteWarning("device_id_settle=pending");
  return id;
}

DeviceIdReconcile::DeviceIdReconcile(SecureStorage& store, SecureStorageStatus& status, Clock& clock, Settle settle)
    : store_(store), status_(status), clock_(clock), settle_(std::move(settle)) {}

QCoro::Task<std::string> DeviceIdReconcile::reconcileDeviceIdOnce(std::string id) {
  if (!store_.hasProvisionalDeviceId()) co_return id;
  // The id is copied into the closure, since the work can outlast this call. A caller that joins a
  // running flight gets the answer for the first caller's id, not for its own.
  std::function<QCoro::Task<std::string>()> reconcile = [this, id] { return reconcileWithIdentityBundle(id); };
  auto task = flight_.run(std::move(reconcile));
  co_return co_await std::move(task);
}

QCoro::Task<std::string> DeviceIdReconcile::reconcileWithIdentityBundle(std::string id) {
  IdentitySlotStates slots;
  bool probed = false;
  try {
    auto probe = withTimeout(store_.probeIdentitySlotsOnce(), std::chrono::duration_cast<std::chrono::milliseconds>(kProbeWait),
                             clock_);
    slots = co_await std::move(probe);
    probed = true;
  } catch (const SecureStorageLockedException&) {
    throw;
  } catch (const StorageAdoptionDeferred&) {
    throw;
  } catch (const std::exception&) {
    probed = false;  // a time-out or any other failure: try again on the next read of the id
  }
  if (!probed || slots.bundle == IdentitySlotState::pending || !settle_) co_return noteDeviceIdSettlePending(id, status_);
  try {
    co_return co_await settle_(id, slots);
  } catch (const SecureStorageLockedException&) {
    throw;
  } catch (const StorageAdoptionDeferred&) {
    throw;
  } catch (const std::exception&) {
    // Any other failure leaves the settle pending: the next read of the id tries again.
  }
  co_return noteDeviceIdSettlePending(id, status_);
}

}  // namespace kq
