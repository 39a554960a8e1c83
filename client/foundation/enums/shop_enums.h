#pragma once
// Shop: entitlement states and panel types.
// Declaration order is the order of positions; wire texts are what the values are stored as.
#include "client/foundation/enums/enum_names.h"

namespace kq {

KQ_WIRE_ENUM(EntitlementAccessState, 
             (active, expired, overQuota, banned, disabled, deleted, inactive, unknown),
             "active", "expired", "over_quota", "banned", "disabled", "deleted", "inactive", "unknown");
KQ_ENUM(PanelType, v2boardFamily, ssPanelMetron);

}  // namespace kq
