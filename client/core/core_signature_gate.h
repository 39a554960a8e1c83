#pragma once
// The signature check placed in front of opening the core library. The real check (a detached
// CMS signature beside the library, checked against the pinned signer) comes with its own piece
// of work; until then the gate built here answers that it cannot verify, which only matters when a
// signer thumbprint is pinned (an empty pin makes the check advisory).
#include <qcoro/qcorotask.h>

#include <filesystem>
#include <optional>

#include "client/foundation/records/core_records.h"

namespace kq {

struct CoreSignatureVerdict {
  bool verified = false;
  std::optional<NativeCoreLoadFailure> failure;  // why not, when not verified
};

class CoreSignatureGate {
 public:
  virtual ~CoreSignatureGate() = default;
  virtual QCoro::Task<CoreSignatureVerdict> verify(std::filesystem::path library) = 0;
};

class UnavailableSignatureGate final : public CoreSignatureGate {
 public:
  QCoro::Task<CoreSignatureVerdict> verify(std::filesystem::path library) override;
};

}  // namespace kq
