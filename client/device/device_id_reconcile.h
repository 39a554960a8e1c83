#pragma once
// Settling the device id while a provisional one (taken while the hardware id was waived) is left
// over: the client identity key bundle decides which id stays. One settle runs at a time; later
// callers join it. While the bundle cannot be read yet the settle stays pending and the id stands.
#include <chrono>
#include <functional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/single_flight.h"
#include "client/secure_storage/identity_slots.h"

namespace kq {

class Clock;
class SecureStorage;
class SecureStorageStatus;

// Notes "device_id_settle=pending" on the store's status and answers the id unchanged.
std::string noteDeviceIdSettlePending(std::string id, SecureStorageStatus& status);

class DeviceIdReconcile {
 public:
  // The choice between the id, the provisional id and the bundle's ids once both slots were probed.
  using Settle = std::function<QCoro::Task<std::string>(std::string id, IdentitySlotStates slots)>;
  static constexpr std::chrono::seconds kProbeWait{10};

  // Without a settle step the settle stays pending whatever the probe finds.
  DeviceIdReconcile(SecureStorage& store, SecureStorageStatus& status, Clock& clock, Settle settle = {});

  QCoro::Task<std::string> reconcileDeviceIdOnce(std::string id);
  QCoro::Task<std::string> reconcileWithIdentityBundle(std::string id);

 private:
  SecureStorage& store_;
  SecureStorageStatus& status_;
  Clock& clock_;
  Settle settle_;
  SingleFlightTask<std::string> flight_;
};

}  // namespace kq
