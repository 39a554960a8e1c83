#pragma once
// Routing rules and core configuration: regex admission and routing entries.
// Declaration order is the order of positions; wire texts are what the values are stored as.
#include "client/foundation/enums/enum_names.h"

namespace kq {

KQ_ENUM(RegexAdmission, notRegex, admitted, duplicateInMatcher, emptyPattern, patternTooLong, matcherFull,
        referencesExhausted, uniqueExhausted, sourceBytesExhausted);
KQ_ENUM(RoutingEntryKind, domain, ip, skipMatchAll, skipRuleSet);

}  // namespace kq
