#pragma once
// Failures of the system proxy, TUN and egress layer.
#include <array>
#include <exception>
#include <string>
#include <string_view>

#include "client/foundation/errors/message_exception.h"

namespace kq {

// Reading or setting the per-connection proxy options through WinInet failed.
KQ_MESSAGE_EXCEPTION(WindowsWinInetException);
// Writing the per-connection proxy options failed.
KQ_MESSAGE_EXCEPTION(WindowsWinInetWriteException);

// Opening, writing or deleting a proxy value of the Internet Settings key failed.
class WindowsRegistryException : public AppException {
 public:
  WindowsRegistryException(const std::string& message, long code)
      : AppException("WindowsRegistryException(" + std::to_string(code) + "): " + message), message_(message), code_(code) {}
  const std::string& message() const { return message_; }
  long code() const { return code_; }

 private:
  std::string message_;
  long code_;
};

// The error codes with which an egress management call of the native core may answer "ok" false.
inline constexpr std::array<std::string_view, 11> kTransactionalEgressErrorCodes{
    "invalid_request",     "invalid_lifecycle",      "scope_mismatch",     "unsupported_protocol_scope",
    "recovery_required",   "not_armed",              "fingerprint_mismatch", "generation_mismatch",
    "persistence_failed",  "data_plane_unavailable", "internal_error"};

constexpr bool isTransactionalEgressErrorCode(std::string_view code) {
  for (auto c : kTransactionalEgressErrorCodes)
    if (c == code) return true;
  return false;
}

class TransactionalEgressException : public AppException {
 public:
  explicit TransactionalEgressException(const std::string& errorCode)
      : AppException("Transactional egress management error: " + errorCode), errorCode_(errorCode) {}
  const std::string& errorCode() const { return errorCode_; }

 private:
  std::string errorCode_;
};

// Replaying a committed egress switch of the host failed. `mayHaveMutated` is set once the
// pending intent had reached the ledger: the core may then have moved, so the outcome is unknown
// rather than "previous egress kept".
class TransactionalEgressReplayException : public AppException {
 public:
  static constexpr std::string_view kCode = "transactional_egress_host_replay_failed";
  TransactionalEgressReplayException(std::string context, std::exception_ptr cause, bool mayHaveMutated = false)
      : AppException(std::string(kCode)),
        context_(std::move(context)),
        cause_(std::move(cause)),
        mayHaveMutated_(mayHaveMutated) {}
  std::string code() const { return std::string(kCode); }
  const std::string& context() const { return context_; }
  const std::exception_ptr& cause() const { return cause_; }
  bool mayHaveMutated() const { return mayHaveMutated_; }

 private:
  std::string context_;
  std::exception_ptr cause_;
  bool mayHaveMutated_;
};

class WindowsTunRequiresAdminException : public AppException {
 public:
  WindowsTunRequiresAdminException()
      : AppException("WindowsTunRequiresAdminException: Windows TUN mode requires administrator privileges; current "
                     "process is asInvoker") {}

 protected:
  explicit WindowsTunRequiresAdminException(const std::string& text) : AppException(text) {}
};

// The Linux form of the same refusal, so that it leads to the same administrator prompt.
class LinuxTunRequiresCapabilityException : public WindowsTunRequiresAdminException {
 public:
  LinuxTunRequiresCapabilityException()
      : WindowsTunRequiresAdminException(
            "LinuxTunRequiresCapabilityException: Linux TUN mode requires CAP_NET_ADMIN for the device and its "
            "routes; the current process does not hold it") {}
};

class WindowsTunArm64UnsupportedException : public AppException {
 public:
  WindowsTunArm64UnsupportedException()
      : AppException("WindowsTunArm64UnsupportedException: TUN mode is not supported on Windows ARM64 (wintun.dll is "
                     "amd64-only and its kernel-mode driver cannot be emulated)") {}
};

}  // namespace kq
