#pragma once

namespace kq {

// Points the process-wide connection manager at the services that sit above the connection
// library: the airport's routing-rules pack, whose changes also reload a running session's routing.
// The settings learn the connection history's record check.
void wireConnection();

}  // namespace kq
