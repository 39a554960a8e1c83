/*
 * Hands out claims as rising numbers, starting at 1, with the latest one active until released;
 * releasing a stale number empties its holder and changes nothing else.
 */
#include "client/account/auto_connect_claim.h"

namespace kq {

AutoConnectClaims& AutoConnectClaims::instance() {
  static AutoConnectClaims claims;
  return claims;
}

int AutoConnectClaims::claim() {
  active_ = ++counter_;
  released_.reset();
  return counter_;
}

void AutoConnectClaims::release(std::optional<int>& held) {
  if (!held) return;
  if (active_ == held) {
    released_ = held;
    active_.reset();
  }
  held.reset();
}

bool AutoConnectClaims::isActive(int claim) const { return active_ == claim && released_ != claim; }

}  // namespace kq
