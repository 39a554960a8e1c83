#pragma once
// Nodes and subscriptions: access reasons and refresh outcomes.
// Declaration order is the order of positions; wire texts are what the values are stored as.
#include "client/foundation/enums/enum_names.h"

namespace kq {

KQ_WIRE_ENUM(SubscriptionAccessReason, (expired, quotaExceeded),
             "subscription_expired", "subscription_quota_exceeded");
KQ_ENUM(RefreshOutcome, success, failure);

}  // namespace kq
