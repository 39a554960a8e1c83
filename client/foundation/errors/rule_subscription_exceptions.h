#pragma once
// Failures of rule subscriptions and of the rule blobs they download.
#include <string>

#include "client/foundation/enums/rule_subscription_enums.h"
#include "client/foundation/errors/message_exception.h"

namespace kq {

class RuleSubscriptionException : public AppException {
 public:
  RuleSubscriptionException(int code, const std::string& message)
      : AppException("RuleSubscriptionException(" + std::to_string(code) + "): " + message), code_(code),
        message_(message) {}
  int code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  int code_;
  std::string message_;
};

// Rule data is not available for a connect.
KQ_MESSAGE_EXCEPTION(RuleSubscriptionUnavailableException);
KQ_MESSAGE_EXCEPTION(RuleSubscriptionReorderException);
// A local rule draft cannot become a cloud rule group.
KQ_MESSAGE_EXCEPTION(RuleDraftRejectedException);

class RuleSubscriptionScopeSupersededException : public AppException {
 public:
  RuleSubscriptionScopeSupersededException()
      : AppException("Rule subscription operation discarded because its account or airport changed.") {}
};

// A downloaded rule blob failed its integrity check or could not be decoded.
class RuleBlobFailure : public AppException {
 public:
  explicit RuleBlobFailure(RuleBlobFailureKind kind, std::string detail = {})
      : AppException("RuleBlobFailure(" + std::string(enumName(kind)) + ")"), kind_(kind), detail_(std::move(detail)) {}
  RuleBlobFailureKind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

 private:
  RuleBlobFailureKind kind_;
  std::string detail_;
};

}  // namespace kq
