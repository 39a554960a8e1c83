#pragma once
// Account and session: sign-in modes, session verification and resets.
// Declaration order is the order of positions; wire texts are what the values are stored as.
#include "client/foundation/enums/enum_names.h"

namespace kq {

KQ_ENUM(AuthMode, login, register_, reset);
KQ_ENUM(SavedSessionVerification,
        accepted, offlineTrusted, unverified, rejected, rejectionTeardownPending, superseded);
KQ_WIRE_ENUM(DesktopQrLoginStatusKind, (pending, confirmed, consumed, expired, unknown, notFound),
             "pending", "confirmed", "consumed", "expired", "unknown", "not_found");
KQ_ENUM(QuickLoginKind, tokenLogin, desktopConfirm);
KQ_ENUM(LocalIdentityResetOutcome, complete, partial, notNeeded);
KQ_ENUM(SessionRenewalOutcome, renewed, rejected, failed);
KQ_ENUM(OfflineTrustState, valid, absent, expired, unreadable);
KQ_ENUM(StartupSignInResetResult, reset, partlyReset, logoutPending, failed, notNeeded);

}  // namespace kq
