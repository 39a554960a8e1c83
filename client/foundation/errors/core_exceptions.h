#pragma once
// Failures of the local core daemon client. Each prints "HubrinFailure(<variant text>)".
#include <optional>
#include <string>

#include "client/foundation/errors/app_exception.h"

namespace kq {

class HubrinFailure : public AppException {
 public:
  const std::string& description() const { return description_; }

 protected:
  explicit HubrinFailure(std::string description)
      : AppException("HubrinFailure(" + description + ")"), description_(std::move(description)) {}

 private:
  std::string description_;
};

// The daemon answered with an HTTP error, or the request failed (no status then).
class HubrinHttpError : public HubrinFailure {
 public:
  HubrinHttpError(std::optional<int> status, std::string message)
      : HubrinFailure("hubrin HTTP error" + (status ? " [" + std::to_string(*status) + "]" : std::string()) + ": " +
                      message),
        status_(status), message_(std::move(message)) {}
  std::optional<int> status() const { return status_; }
  const std::string& message() const { return message_; }

 private:
  std::optional<int> status_;
  std::string message_;
};

class HubrinNotRunning : public HubrinFailure {
 public:
  explicit HubrinNotRunning(std::string message)
      : HubrinFailure("hubrin daemon not running: " + message), message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// The loaded core has no embedded daemon (a function unbound, or not "embedded_supported").
class HubrinUnavailable : public HubrinFailure {
 public:
  HubrinUnavailable() : HubrinFailure("embedded hubrin capability missing") {}
};

}  // namespace kq
