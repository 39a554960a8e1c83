#pragma once
// Failures of account actions, sign-in and the session.
#include <optional>
#include <string>

#include "client/foundation/errors/message_exception.h"
#include "client/foundation/errors/panel_exceptions.h"

namespace kq {

// An account action failed; made from an EncryptedHttpException by the account layer.
class AuthApiException : public AppException {
 public:
  struct Fields {
    std::string message = {};
    int code = 0;
    std::optional<int> httpStatus = std::nullopt;
    bool businessResponse = false;   // the panel answered with a business failure
    bool untrustedResponse = false;  // the answer failed its integrity checks
  };
  explicit AuthApiException(Fields fields)
      : AppException("AuthApiException(" + std::to_string(fields.code) + "): " + fields.message), f_(std::move(fields)) {}
  // The account failure of a failed panel request (the caller carries its trace id over).
  static AuthApiException fromHttpError(const EncryptedHttpException& error) {
    return AuthApiException(Fields{error.message(), error.code(), error.httpStatus(), error.isBusinessError(),
                                   error.integrityFailure()});
  }
  const std::string& message() const { return f_.message; }
  int code() const { return f_.code; }
  std::optional<int> httpStatus() const { return f_.httpStatus; }
  bool businessResponse() const { return f_.businessResponse; }
  bool untrustedResponse() const { return f_.untrustedResponse; }

 private:
  Fields f_;
};

// The reCAPTCHA verification failed; its message is what the user sees.
class RecaptchaException : public AppException {
 public:
  explicit RecaptchaException(const std::string& message) : AppException(message), message_(message) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

KQ_MESSAGE_EXCEPTION(QuickLoginException);

// Desktop QR sign-in; the two kinds below are the scope change and the rejected device key.
class DesktopQrError : public AppException {
 public:
  explicit DesktopQrError(const std::string& message) : AppException(message), message_(message) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

class DesktopQrKeyError : public DesktopQrError {
 public:
  using DesktopQrError::DesktopQrError;
};

// The device, airport or login generation changed while the QR sign-in ran.
class DesktopQrBindingChanged : public DesktopQrError {
 public:
  using DesktopQrError::DesktopQrError;
};

class SessionRenewalAccountMismatch : public AppException {
 public:
  SessionRenewalAccountMismatch() : AppException("SessionRenewalAccountMismatch") {}
};

// A response arrived for a user session that is no longer current.
class UserDataSupersededException : public AppException {
 public:
  UserDataSupersededException() : AppException("Authenticated response discarded because the user session changed.") {}
};

class PendingLogoutRevocationException : public AppException {
 public:
  PendingLogoutRevocationException()
      : AppException("PendingLogoutRevocationException: a sign-out has not reached the server") {}
};

}  // namespace kq
