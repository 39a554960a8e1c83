#pragma once
// Settings: tunnel and route modes, theme mode, notices and port-conflict choices.
// Declaration order is the order of positions; wire texts are what the values are stored as.
#include "client/foundation/enums/enum_names.h"

namespace kq {

KQ_WIRE_ENUM(TunnelMode, (proxyOnly, systemProxy, tun),
             "proxy_only", "system_proxy", "tun");
KQ_ENUM(RouteMode, global, rule);
KQ_WIRE_ENUM(AppThemeMode, (light, dark, system),
             "light", "dark", "system");
KQ_ENUM(WebrtcLeakNoticeKind, none, withTunAdvice, withoutTunAdvice);
KQ_ENUM(LocalPortConflictChoice, useAnotherPort, openSettings);

}  // namespace kq
