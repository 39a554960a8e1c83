/*
 * Loads the native core on demand, then leaves the refusal to the core; the boolean form turns any
 * exception into false.
 */
#include "client/panel/native_core_check.h"

#include "client/core/zuvavoroz.h"

namespace kq {

QCoro::Task<void> ensureNativeCoreLoaded(ZuvavOroz& core) {
  if (!core.loaded()) (void)co_await core.initialize();
  core.requireResponseValidator();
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
