#pragma once
// Failures of the platform layers (sockets, TLS, HTTP, files, processes, method channels, formats).
// Their text forms are what the failure classifiers read, so every layer that raises one of these
// families uses these types and nothing ad hoc.
#include <optional>
#include <string>

#include "client/foundation/errors/app_exception.h"
#include "client/foundation/errors/message_exception.h"

namespace kq {

// An OS error: the number (errno on Linux, GetLastError/WSA codes on Windows) and its message.
struct OsError {
  int code = 0;
  std::string message;
  std::string toString() const { return "OS Error: " + message + ", errno = " + std::to_string(code); }
};

namespace detail {
inline std::string withOsError(std::string text, const std::optional<OsError>& os) {
  if (os) text += " (" + os->toString() + ")";
  return text;
}
}  // namespace detail

class SocketException : public AppException {
 public:
  SocketException(std::string message, std::optional<OsError> osError = std::nullopt, std::string address = {},
                  std::optional<int> port = std::nullopt)
      : AppException(format(message, osError, address, port)),
        message_(std::move(message)), osError_(std::move(osError)), address_(std::move(address)), port_(port) {}
  const std::string& message() const { return message_; }
  const std::optional<OsError>& osError() const { return osError_; }
  const std::string& address() const { return address_; }
  std::optional<int> port() const { return port_; }

 private:
  static std::string format(const std::string& m, const std::optional<OsError>& os, const std::string& a,
                            std::optional<int> p) {
    std::string t = detail::withOsError("SocketException: " + m, os);
    if (!a.empty()) t += ", address = " + a;
    if (p) t += ", port = " + std::to_string(*p);
    return t;
  }
  std::string message_;
  std::optional<OsError> osError_;
  std::string address_;
  std::optional<int> port_;
};

// Any TLS failure; HandshakeException is the handshake's own kind.
class TlsException : public AppException {
 public:
  explicit TlsException(const std::string& message, std::optional<OsError> osError = std::nullopt)
      : TlsException("TlsException", message, std::move(osError)) {}
  const std::string& message() const { return message_; }
  const std::optional<OsError>& osError() const { return osError_; }

 protected:
  TlsException(const std::string& type, const std::string& message, std::optional<OsError> osError)
      : AppException(detail::withOsError(type + ": " + message, osError)), message_(message), osError_(std::move(osError)) {}

 private:
  std::string message_;
  std::optional<OsError> osError_;
};

class HandshakeException : public TlsException {
 public:
  explicit HandshakeException(const std::string& message, std::optional<OsError> osError = std::nullopt)
      : TlsException("HandshakeException", message, std::move(osError)) {}
};

// The server certificate failed validation.
class CertificateException : public TlsException {
 public:
  explicit CertificateException(const std::string& message, std::optional<OsError> osError = std::nullopt)
      : TlsException("CertificateException", message, std::move(osError)) {}
};

class HttpException : public AppException {
 public:
  explicit HttpException(const std::string& message, const std::string& uri = {})
      : HttpException("HttpException", message, uri) {}
  const std::string& message() const { return message_; }
  const std::string& uri() const { return uri_; }

 protected:
  HttpException(const std::string& type, const std::string& message, const std::string& uri)
      : AppException(type + ": " + message + (uri.empty() ? "" : ", uri = " + uri)), message_(message), uri_(uri) {}

 private:
  std::string message_;
  std::string uri_;
};

class FileSystemException : public AppException {
 public:
  FileSystemException(const std::string& message, const std::string& path = {}, std::optional<OsError> osError = std::nullopt)
      : AppException(detail::withOsError("FileSystemException: " + message + (path.empty() ? "" : ", path = '" + path + "'"), osError)),
        message_(message), path_(path), osError_(std::move(osError)) {}
  const std::string& message() const { return message_; }
  const std::string& path() const { return path_; }
  const std::optional<OsError>& osError() const { return osError_; }

 private:
  std::string message_;
  std::string path_;
  std::optional<OsError> osError_;
};

class ProcessException : public AppException {
 public:
  ProcessException(const std::string& executable, const std::string& message, int errorCode = 0)
      : AppException("ProcessException: " + message + "\n  Command: " + executable), executable_(executable),
        message_(message), errorCode_(errorCode) {}
  const std::string& executable() const { return executable_; }
  const std::string& message() const { return message_; }
  int errorCode() const { return errorCode_; }

 private:
  std::string executable_;
  std::string message_;
  int errorCode_;
};

// A method-channel call that the other side answered with an error envelope.
class PlatformException : public AppException {
 public:
  PlatformException(const std::string& code, const std::optional<std::string>& message = std::nullopt)
      : AppException("PlatformException(" + code + ", " + message.value_or("null") + ")"), code_(code), message_(message) {}
  const std::string& code() const { return code_; }
  const std::optional<std::string>& message() const { return message_; }

 private:
  std::string code_;
  std::optional<std::string> message_;
};

// Text that does not have the expected format (JSON, base64, numbers, documents).
class FormatException : public AppException {
 public:
  explicit FormatException(const std::string& message) : AppException("FormatException: " + message), message_(message) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// The programming and state failures of the application's own code, one type per family that the
// error categories tell apart. Each prints "<Type>: <message>".
class StateError : public AppException {
 public:
  explicit StateError(const std::string& message) : StateError("StateError", message) {}
  const std::string& message() const { return message_; }

 protected:
  StateError(const std::string& type, const std::string& message) : AppException(type + ": " + message), message_(message) {}

 private:
  std::string message_;
};

KQ_MESSAGE_EXCEPTION(ArgumentError);
KQ_MESSAGE_EXCEPTION(RangeError);
KQ_MESSAGE_EXCEPTION(UnsupportedError);
KQ_MESSAGE_EXCEPTION(UnimplementedError);
KQ_MESSAGE_EXCEPTION(ConcurrentModificationError);
// A platform plug-in (method channel handler) that is not installed.
KQ_MESSAGE_EXCEPTION(MissingPluginException);
// A failure that a worker forwarded as text only.
KQ_MESSAGE_EXCEPTION(RemoteError);
KQ_MESSAGE_EXCEPTION(AssertionError);
// A general failure that only carries its message ("Exception: <message>").
KQ_MESSAGE_EXCEPTION(Exception);

}  // namespace kq
