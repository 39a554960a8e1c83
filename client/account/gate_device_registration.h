#pragma once
// The start-up gate's background device registration, filled by the device wiring above the
// account: called with the gate's device-limit handler once a session stands. Unset, nothing is
// registered.
#include <functional>
#include <string>

namespace kq {

using GateDeviceRegistration = std::function<void(std::function<void(std::string message)> onDeviceLimit)>;

void setGateDeviceRegistration(GateDeviceRegistration registration);
const GateDeviceRegistration& gateDeviceRegistration();

}  // namespace kq
