#pragma once

namespace kq {

// The production entry pool and lane reason registry, and the connection service's entry pool
// hooks. Runs after wireConnection.
void wireLanes();

}  // namespace kq
