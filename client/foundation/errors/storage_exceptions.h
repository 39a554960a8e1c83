#pragma once
// Failures of the key lifecycle and the secure store; each is a state error of its own type.
#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

KQ_STATE_ERROR(KeyOperationNetworkException);    // a key operation failed on the network
KQ_STATE_ERROR(KeyOperationRejectedException);   // the panel rejected a key operation
KQ_STATE_ERROR(SecureStorageLockedException);    // the secure store is locked
KQ_STATE_ERROR(StorageAdoptionDeferred);         // adoption deferred because a host lookup failed
KQ_STATE_ERROR(WaivedIdentityPendingException);  // a waived device identity is pending

}  // namespace kq
