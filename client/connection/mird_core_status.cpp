// The core's run state as the connection service reads it: the runtime status document and the
// details taken from it for reports, the TUN data-plane verdict, the lifecycle state and the last
// core error.
#include "client/connection/mird_core.h"

#include "client/connection/runtime_status_document.h"
#include "client/core/zuvavoroz.h"

namespace kq {

std::optional<json> MirdCore::freshRuntimeStatus() {
  if (!core_->loaded()) return std::nullopt;
  auto document = core_->queryRuntimeStatus();
  if (!document || !document->is_object()) return std::nullopt;
  session.runtimeStatus = *document;
  contractCheck_.check("desktop-runtime-status", *session.runtimeStatus);
  session.lastContractSignature = contractCheck_.lastContractSignature();
  return document;
}

std::optional<json> MirdCore::runtimeStatus() {
  freshRuntimeStatus();
  return session.runtimeStatus;
}

json MirdCore::runtimeStatusSummary() {
  std::optional<json> document;
  try {
    document = runtimeStatus();
  } catch (...) {
    document.reset();
  }
  return runtimeStatusDetails(document);
}

std::optional<std::int64_t> MirdCore::coreLifecycleState() {
  if (!ffiLoaded()) return std::nullopt;
  try {
    return core_->lifecycleState();
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> MirdCore::lastCoreError() {
  if (!core_->loaded()) return std::nullopt;
  try {
    return core_->lastError();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kq
