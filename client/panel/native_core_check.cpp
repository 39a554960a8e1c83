#include "client/panel/native_core_check.h"

#include <string>

#include "client/core/core_load_failure.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/errors/panel_exceptions.h"

namespace kq {

QCoro::Task<void> ensureNativeCoreLoaded(ZuvavOroz& core) {
  if (!core.loaded()) (void)co_await core.initialize();
  if (core.loaded() && core.hasSlot("dravi_provider_v3_validate_response_v1")) co_return;
  std::string detail = "core_validator_export_missing";
  if (!core.loaded()) detail = core.loadFailure() ? loadFailureReasonText(*core.loadFailure()) : "core_not_loaded";
  throw ProviderV3ContractIncompatibility("provider_v3_response_validator_unavailable", std::move(detail));
}

QCoro::Task<bool> canUseV3ClientScope(ZuvavOroz& core) {
  try {
    co_await ensureNativeCoreLoaded(core);
  } catch (...) {
    co_return false;
  }
  co_return true;
}

}  // namespace kq
