#pragma once
// The capability headers of the V3 query paths: they tell the panel which answer members the
// native core of this installation accepts, so the panel sends operation receipts and entitlement
// generations only to clients that can read them. Probed once per core through its answer
// validator; without a loaded core or without the validator there are none.
#include <optional>

#include <qcoro/qcorotask.h>

#include "client/net/rhttp_client.h"
#include "client/panel/encrypted_http_client.h"

namespace kq {

class ProviderCapabilityHeaders {
 public:
  explicit ProviderCapabilityHeaders(EnvelopeExtensionCore& core) : core_(core) {}

  // "X-Client-Operation-Receipt": "completed-v1" and "X-Client-Entitlement-Generation": "1" as far
  // as the core accepts the sample answers; cached once the core could be asked.
  QCoro::Task<HttpHeaders> providerV3CapabilityHeaders();

 private:
  HttpHeaders probe();

  EnvelopeExtensionCore& core_;
  std::optional<HttpHeaders> cached_;
};

}  // namespace kq
