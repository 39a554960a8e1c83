#pragma once
// Application shell: sub-pages, tray quit, hidden-UI reasons, start-up recovery.
// Declaration order is the order of positions; wire texts are what the values are stored as.
#include "client/foundation/enums/enum_names.h"

namespace kq {

KQ_ENUM(SubPage, none, deviceManagement, orderHistory, tools, checkout, connectionHistory, ruleSubscription,
        customerService, bundleRuntimeDetails);
// The root shell's connection presentation.
KQ_ENUM(ShellStatus, disconnected, connecting, disconnecting, connected, error);
KQ_ENUM(TrayQuitOutcome, exited, deferredTeardownUnfinished);
KQ_ENUM(UiHiddenSource, lifecycle, minimized, windowHidden);
KQ_ENUM(PrefsRecoveryOutcome, clean, recovered);
KQ_ENUM(AndroidCoreHostMode, unknown);

}  // namespace kq
