#pragma once
// Failures of the panel API: the encrypted request layer, the device answers, the request scope
// fence, the client bootstrap and the airport configuration.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/foundation/enums/panel_enums.h"
#include "client/foundation/errors/app_exception.h"

namespace kq {

// The receipt of an operation that the server reports as already completed.
struct OperationReceipt {
  std::string id;
  std::int64_t createdAt = 0;
  bool operator==(const OperationReceipt&) const = default;
};

// A failed panel request. Prints "EncryptedHttpException(<code>): <message>".
class EncryptedHttpException : public AppException {
 public:
  struct Fields {
    std::string message = {};
    int code = 0;                                  // inner "c", top-level "code", HTTP status, 500 or 0
    bool isBusinessError = false;                  // a failed inner answer
    std::optional<OperationReceipt> operationReceipt = std::nullopt;
    bool clockSkew = false;                        // the answer's timestamp was off
    bool integrityFailure = false;                 // the answer failed a shape, signature or decryption check
    std::optional<int> httpStatus = std::nullopt;                 // status of a non-200 answer
    std::optional<std::string> body = std::nullopt;               // body of a non-200 answer (none above 64 KiB)
    bool bodyTooLarge = false;
    std::optional<std::vector<std::string>> retryAfterHeader = std::nullopt;  // raw "retry-after" values, unparsed
    std::optional<std::string> reason = std::nullopt;             // known reason word of a failed inner answer
    std::optional<std::string> relayReason = std::nullopt;        // known reason word of a top-level or non-200 body
    std::optional<int> retryAfterSeconds = std::nullopt;          // 1..300
  };

  explicit EncryptedHttpException(Fields fields)
      : AppException("EncryptedHttpException(" + std::to_string(fields.code) + "): " + fields.message),
        f_(std::move(fields)) {}
  EncryptedHttpException(int code, std::string message) : EncryptedHttpException(Fields{std::move(message), code}) {}

  const std::string& message() const { return f_.message; }
  int code() const { return f_.code; }
  bool isBusinessError() const { return f_.isBusinessError; }
  const std::optional<OperationReceipt>& operationReceipt() const { return f_.operationReceipt; }
  bool clockSkew() const { return f_.clockSkew; }
  bool integrityFailure() const { return f_.integrityFailure; }
  std::optional<int> httpStatus() const { return f_.httpStatus; }
  const std::optional<std::string>& body() const { return f_.body; }
  bool bodyTooLarge() const { return f_.bodyTooLarge; }
  const std::optional<std::vector<std::string>>& retryAfterHeader() const { return f_.retryAfterHeader; }
  const std::optional<std::string>& reason() const { return f_.reason; }
  const std::optional<std::string>& relayReason() const { return f_.relayReason; }
  std::optional<int> retryAfterSeconds() const { return f_.retryAfterSeconds; }
  const Fields& fields() const { return f_; }

 private:
  Fields f_;
};

// The account's device limit is reached (panel code 3001); carries the panel's message unchanged.
class DeviceLimitException : public AppException {
 public:
  explicit DeviceLimitException(const std::string& message) : AppException(message), message_(message) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// This device was signed out by the panel (panel code 3002).
class DeviceKickedException : public AppException {
 public:
  explicit DeviceKickedException(const std::string& message) : AppException(message), message_(message) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// After a wait, the airport id or the login generation no longer matches the request.
class RequestScopeSupersededException : public AppException {
 public:
  RequestScopeSupersededException()
      : AppException("Authenticated request discarded because its account or airport changed.") {}
};

class ClientBootstrapException : public AppException {
 public:
  explicit ClientBootstrapException(ClientBootstrapFailure failure, std::optional<std::string> detail = std::nullopt)
      : AppException("ClientBootstrapException(" + std::string(enumName(failure)) + (detail ? ": " + *detail : "") + ")"),
        failure_(failure), detail_(std::move(detail)) {}
  ClientBootstrapFailure failure() const { return failure_; }
  const std::optional<std::string>& detail() const { return detail_; }

 private:
  ClientBootstrapFailure failure_;
  std::optional<std::string> detail_;
};

// An airport configuration without a usable transport mode, or a legacy fetch while the transport
// is not legacy. `detail` names what is unsupported ("transport_mode", "legacy_transport_disabled").
class AirportBootstrapUnsupportedException : public AppException {
 public:
  AirportBootstrapUnsupportedException(AirportConfigError error, std::string detail)
      : AppException("AirportBootstrapUnsupportedException(" + detail + ")"), error_(error), detail_(std::move(detail)) {}
  AirportConfigError error() const { return error_; }
  const std::string& detail() const { return detail_; }

 private:
  AirportConfigError error_;
  std::string detail_;
};

// The panel answered code 4001 to the airport configuration request.
class AirportInvalidException : public AppException {
 public:
  AirportInvalidException() : AppException("无效的机场编号") {}
  std::string message() const { return toString(); }
};

// The panel answered code 4002: the airport service is paused.
class AirportDisabledException : public AppException {
 public:
  AirportDisabledException() : AppException("机场服务已暂停") {}
  std::string message() const { return toString(); }
};

class ProviderV3ContractIncompatibility : public AppException {
 public:
  explicit ProviderV3ContractIncompatibility(std::string reason, std::optional<std::string> detail = std::nullopt)
      : AppException("ProviderV3ContractIncompatibility(" + reason + (detail ? "; " + *detail : "") + ")"),
        reason_(std::move(reason)), detail_(std::move(detail)) {}
  const std::string& reason() const { return reason_; }
  const std::optional<std::string>& detail() const { return detail_; }

 private:
  std::string reason_;
  std::optional<std::string> detail_;
};

}  // namespace kq
