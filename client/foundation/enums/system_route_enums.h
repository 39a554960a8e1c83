#pragma once
// System proxy, TUN and egress: transactional egress phases and proxy observations.
// Declaration order is the order of positions; wire texts are what the values are stored as.
#include "client/foundation/enums/enum_names.h"

namespace kq {

KQ_ENUM(TransactionalEgressRecoveryPhase, clean, prepared, committed);
KQ_ENUM(EgressSwitchStatus, committed, failed, superseded, committedButNotPersisted, dataPlaneUnavailable);
KQ_WIRE_ENUM(TransactionalEgressHostPhase, (pending, armed, committed, applied),
             "pending", "armed", "committed", "applied");
KQ_ENUM(TransactionalEgressStartupRecovery, ready, discardedPrepared, replayedCommitted, blocked);
KQ_ENUM(SystemProxyObservation, healthy, mismatch, unknown);
KQ_ENUM(ShellExecuteRunAsResult, spawned, cancelled, failed);
KQ_ENUM(WindowsLegacyProxyRelease, disableOwned, clearInertOwnedServer, leaveForeign);

// Whether an egress intent record in this phase carries "generation_id".
constexpr bool carriesGenerationId(TransactionalEgressHostPhase phase) {
  return phase != TransactionalEgressHostPhase::pending;
}

}  // namespace kq
