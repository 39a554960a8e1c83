#pragma once
// The record with which a failed asynchronous operation completes: the error and the stack trace
// of where it was raised. It prints as the wrapped error; classifiers look through it.
#include <exception>
#include <string>

#include "client/foundation/errors/app_exception.h"
#include "client/foundation/errors/error_text.h"

namespace kq {

class AsyncError : public AppException {
 public:
  AsyncError(std::exception_ptr error, std::string stackTrace = {})
      : AppException(errorText(error)), error_(std::move(error)), stackTrace_(std::move(stackTrace)) {}
  const std::exception_ptr& error() const { return error_; }
  const std::string& stackTrace() const { return stackTrace_; }

 private:
  std::exception_ptr error_;
  std::string stackTrace_;
};

}  // namespace kq
