#include "client/core/core_signature_gate.h"

namespace kq {

QCoro::Task<CoreSignatureVerdict> UnavailableSignatureGate::verify(std::filesystem::path) {
  co_return CoreSignatureVerdict{false, NativeCoreLoadFailure{NativeCoreLoadStage::signatureUnverifiable,
                                                              std::string("gate_not_available")}};
}

}  // namespace kq
