#pragma once
// Failures of the client identity key operations. Their messages are read back by the start-up
// issue classification (the code after "V3 key operation rejected (code=" and the detail after
// ", detail="), so the texts are part of the interface.
#include <optional>
#include <string>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/secure_storage/pending_key_operation.h"

namespace kq {

class KeyOperationRejectedError : public StateError {
 public:
  KeyOperationRejectedError(ClientIdentityOperationKind kind, std::optional<int> code, std::optional<std::string> detail)
      : StateError("KeyOperationRejectedError", text(code, detail)), kind_(kind), code_(code), detail_(std::move(detail)) {}
  ClientIdentityOperationKind kind() const { return kind_; }
  const std::optional<int>& code() const { return code_; }
  const std::optional<std::string>& detail() const { return detail_; }

  // A refresh whose proof the panel did not accept: a replacement key is registered.
  bool isRejectedRefreshProof() const {
    return kind_ == ClientIdentityOperationKind::refresh &&
           (code_ == 1001 || (code_ == 1003 && detail_ == std::string("key_proof")));
  }

 private:
  static std::string text(const std::optional<int>& code, const std::optional<std::string>& detail) {
    std::string t = "V3 key operation rejected (code=" + (code ? std::to_string(*code) : std::string("invalid"));
    if (detail) t += ", detail=" + *detail;
    return t + ")";
  }
  ClientIdentityOperationKind kind_;
  std::optional<int> code_;
  std::optional<std::string> detail_;
};

class KeyOperationNetworkError : public StateError {
 public:
  explicit KeyOperationNetworkError(const std::string& cause)
      : StateError("KeyOperationNetworkError", "V3 key operation network failure: " + cause) {}
};

class WaivedIdentityPendingError : public StateError {
 public:
  WaivedIdentityPendingError() : StateError("WaivedIdentityPendingError", "secure waived identity pending") {}
};

}  // namespace kq
