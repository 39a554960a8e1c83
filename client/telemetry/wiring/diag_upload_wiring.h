#pragma once
// The production diagnostic upload: the pack builder over the shell's sources, the sealed queue and
// the quota in the diagnostics folder, the exchange through the panel's app-owned route; attached to
// the diagnostic centre once, and re-planned on every connectivity change.
#include "client/telemetry/diag_pack_sources.h"

namespace kq {

// Once per process; never throws.
void attachDiagnosticUpload(DiagPackSources sources) noexcept;

}  // namespace kq
