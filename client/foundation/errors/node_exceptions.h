#pragma once
// Failures of nodes and subscriptions.
#include <string>

#include "client/foundation/enums/node_enums.h"
#include "client/foundation/errors/app_exception.h"

namespace kq {

// The subscription is expired or its traffic is used up; the text is also the category subkind.
class SubscriptionAccessException : public AppException {
 public:
  explicit SubscriptionAccessException(SubscriptionAccessReason reason)
      : AppException(std::string(enumWire(reason))), reason_(reason) {}
  SubscriptionAccessReason reason() const { return reason_; }

 private:
  SubscriptionAccessReason reason_;
};

class SubscriptionFetchSupersededException : public AppException {
 public:
  SubscriptionFetchSupersededException()
      : AppException("Subscription response discarded because its cache generation changed.") {}
};

// Choosing a chain-proxy exit failed. Prints "<code>: <message>".
class ChainProxyError : public AppException {
 public:
  ChainProxyError(std::string code, std::string message)
      : AppException(code + ": " + message), code_(std::move(code)), message_(std::move(message)) {}
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  std::string code_;
  std::string message_;
};

}  // namespace kq
