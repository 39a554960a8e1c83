/*
 * Keeps one process-wide callback in a function-local static; setting replaces it, and callers
 * must test for empty before invoking it.
 */
#include "client/account/gate_device_registration.h"

namespace kq {
namespace {

GateDeviceRegistration& slot() {
  static GateDeviceRegistration registration;
  return registration;
}

}  // namespace

void setGateDeviceRegistration(GateDeviceRegistration registration) { slot() = std::move(registration); }
const GateDeviceRegistration& gateDeviceRegistration() { return slot(); }

}  // namespace kq
