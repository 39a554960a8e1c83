#pragma once
// Secure storage and keys: key sources, key modes and stored value states.
// Declaration order is the order of positions; wire texts are what the values are stored as.
#include "client/foundation/enums/enum_names.h"

namespace kq {

KQ_ENUM(ClientIdentityOperationKind, register_, refresh);
KQ_ENUM(KeySource, local, remote, derived);
KQ_ENUM(StorageKeyMode, uninitialized, wrap, legacy, locked);
KQ_ENUM(StoredValueState, absent, value, unreadable);

}  // namespace kq
