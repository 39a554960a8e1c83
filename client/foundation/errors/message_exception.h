#pragma once
// KQ_MESSAGE_EXCEPTION(Name): an application exception that carries a message and prints
// "<Name>: <message>"; its type is what callers and the error categories read.
#include <string>

#include "client/foundation/errors/app_exception.h"

#define KQ_MESSAGE_EXCEPTION(Name)                                                                \
  class Name : public ::kq::AppException {                                                        \
   public:                                                                                        \
    explicit Name(const std::string& message) : AppException(#Name ": " + message), message_(message) {} \
    const std::string& message() const { return message_; }                                       \
                                                                                                  \
   private:                                                                                       \
    std::string message_;                                                                         \
  }

// KQ_STATE_ERROR(Name): a specialisation of StateError (platform_exceptions.h), same text shape.
#define KQ_STATE_ERROR(Name)                                                   \
  class Name : public ::kq::StateError {                                       \
   public:                                                                     \
    explicit Name(const std::string& message) : StateError(#Name, message) {}  \
  }
