#pragma once
// Foundations: request ids of presented errors, request failure facts, breadcrumbs.
// Declaration order is the order of positions; wire texts are what the values are stored as.
#include "client/foundation/enums/enum_names.h"

namespace kq {

KQ_ENUM(RidOrigin, sent, local);
KQ_ENUM(RequestFailureFact,
        other, timeout, dns, offline, connectFailed, connectionLost, tls, realityNotSent, realityUncertain,
        transportConfigInvalid, httpsFallbackDisabled, responseTooLarge, redirectRefused, untrustedResponse,
        localClockSkew);
KQ_ENUM(BreadcrumbLevel, info, warning, error);

}  // namespace kq
