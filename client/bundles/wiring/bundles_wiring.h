#pragma once
// The policy bundles' production wiring: the runtime's disconnect and session-key hooks, and the
// connection service's bundle steps (identity, connect-time recovery, the held switch, the pause
// flag and the fetch after a connect).
namespace kq {

void wireBundles();
// The runtime's hooks, each on its own: the start-up wires them again after the first frame.
void installBundleDisconnectHook();
void installBundleSessionKeyProvider();

}  // namespace kq
