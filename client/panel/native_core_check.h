#pragma once
// Whether the native core can judge provider V3 answers: loaded, with its response validator.
// Every V3 path asks before it sends, so a request never goes out whose answer cannot be checked.
#include <qcoro/qcorotask.h>

namespace kq {

class ZuvavOroz;

// Loads the core when it is not loaded yet. Raises ProviderV3ContractIncompatibility
// "provider_v3_response_validator_unavailable" with the detail "core_validator_export_missing"
// (loaded without the validator), the recorded load failure, or "core_not_loaded".
QCoro::Task<void> ensureNativeCoreLoaded(ZuvavOroz& core);

// True when ensureNativeCoreLoaded succeeds, false on any failure.
QCoro::Task<bool> canUseV3ClientScope(ZuvavOroz& core);

}  // namespace kq
