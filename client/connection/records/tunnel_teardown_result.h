#pragma once
// What a bounded tunnel teardown found: the sign-out, the revoked access and the entitlement
// watch's revocation read it the same way.
#include <exception>

namespace kq {

struct TunnelTeardownResult {
  std::exception_ptr error;  // none when the disconnect and the check finished
  bool stillConnected = false;
};

}  // namespace kq
