/*
 * Answers the envelope-extension probe from the native core: loads it on first need, looks up the
 * validator slot and puts answers to it as status 200.
 */
#include "client/panel/core_envelope_extension.h"

#include "client/core/zuvavoroz.h"

namespace kq {

QCoro::Task<bool> ZuvavOrozEnvelopeExtensionCore::ensureLoaded() {
  if (core_.loaded()) co_return true;
  co_return co_await core_.initialize();
}

bool ZuvavOrozEnvelopeExtensionCore::hasResponseValidator() const {
  return core_.hasSlot("dravi_provider_v3_validate_response_v1");
}

bool ZuvavOrozEnvelopeExtensionCore::accepts(const std::string& action, const std::string& answerText) {
  try {
    return core_.validateProviderV3Response(action, false, 200, answerText) == ProviderV3ResponseDecision::accept;
  } catch (...) {
    // Whatever the core throws counts as not accepted.
    return false;
  }
}

}  // namespace kq
