#pragma once
// The device subsystem's production wiring: the collided ids this deployment trusts, the machine
// facts only the connectivity service knows, the device manager's reach to the panel and the
// subscription service, and the start-up gate's background registration.
namespace kq {

void wireDevice();

}  // namespace kq
