#pragma once
// The start-up auto-connect claim: one process-wide counter with the active and the released
// claim. The gate takes a claim after a signed-in start-up and keeps its number; sign-out, a
// rejected session and every manual connect or disconnect release it, and the auto-connect stops
// at its next step once its claim is no longer the active one. UI thread only.
#include <optional>

namespace kq {

class AutoConnectClaims {
 public:
  AutoConnectClaims() = default;
  AutoConnectClaims(const AutoConnectClaims&) = delete;
  AutoConnectClaims& operator=(const AutoConnectClaims&) = delete;
  static AutoConnectClaims& instance();

  // A new claim, now the active one; any earlier claim is no longer active.
  int claim();
  // Releases the held claim when it is still the active one (a stale claim leaves a newer one
  // alone) and clears `held` in any case.
  void release(std::optional<int>& held);
  bool isActive(int claim) const;

 private:
  int counter_ = 0;
  std::optional<int> active_;
  std::optional<int> released_;
};

}  // namespace kq
