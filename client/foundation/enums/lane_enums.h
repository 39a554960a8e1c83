#pragma once
// Entry pools and lanes: lane kinds, entry networks, lane rule sets and probes.
// Declaration order is the order of positions; wire texts are what the values are stored as.
#include "client/foundation/enums/enum_names.h"

namespace kq {

KQ_ENUM(EntryLaneKind, dedicated, public_);
KQ_ENUM(EntryDownloadMatchKind, exact, suffix, regex);
KQ_ENUM(LaneRegexRejection, tooLong, notAnchored, outsideSubset);
KQ_WIRE_ENUM(EntryNetworkSourceRegion, (mainlandCn, nonMainlandCn, unknown),
             "mainland_cn", "non_mainland_cn", "unknown");
KQ_ENUM(EntryNetworkObservation, fresh, retained, unavailable, unknown);
KQ_ENUM(EntryNetworkRecheckStatus, updated, stillSuitable, unsupported, failed);
KQ_ENUM(LaneSwapKind, disruptive, failback);
KQ_ENUM(LaneRuleSetInstallResult, written, reused, gzipShaMismatch, badGzip, rawMismatch, ioError);
KQ_WIRE_ENUM(LaneRuleSetAppliedReason, (shed, fallbackFailed),
             "shed", "fallback_failed");
KQ_WIRE_ENUM(LatencyFailureKind, (targetUnreachable, transportFailed, unknown),
             "target_unreachable", "transport_failed", "unknown");
KQ_ENUM(TunBypassMutationOutcome, applied, rejectedAndRestored, ownerSessionEnded);
KQ_ENUM(TunnelProbeResult, ok, failed, unavailable);
KQ_ENUM(BreakerEvidence, failing, succeeding, unknown);

// The rule prefix of each match kind in a download rule ("full:", "domain:", "regexp:").
constexpr std::string_view entryDownloadMatchPrefix(EntryDownloadMatchKind kind) {
  constexpr std::array<std::string_view, enumCount<EntryDownloadMatchKind>()> prefixes{"full:", "domain:", "regexp:"};
  return prefixes[enumPosition(kind)];
}

}  // namespace kq
