#pragma once
// Failures of rule subscriptions and of the rule blobs they download.
#include <optional>
#include <string>

#include "client/foundation/enums/rule_subscription_enums.h"
#include "client/foundation/errors/message_exception.h"

namespace kq {

// The panel refused a rule action with a code in 4201..4299; details: the reason its answer gave.
class RuleSubscriptionException : public AppException {
 public:
  RuleSubscriptionException(int code, const std::string& message, std::optional<std::string> details = std::nullopt)
      : AppException("RuleSubscriptionException(" + std::to_string(code) + "): " + message), code_(code),
        message_(message), details_(std::move(details)) {}
  int code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::optional<std::string>& details() const { return details_; }

 private:
  int code_;
  std::string message_;
  std::optional<std::string> details_;
};

// Rule data is not available for a connect.
KQ_MESSAGE_EXCEPTION(RuleSubscriptionUnavailableException);
// A reorder stopped at a failed request; the message is the whole text.
class RuleSubscriptionOrderNotSaved : public AppException {
 public:
  explicit RuleSubscriptionOrderNotSaved(const std::string& firstFailure)
      : AppException("Rule subscription order was not fully saved: " + firstFailure),
        message_("Rule subscription order was not fully saved: " + firstFailure) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};
// A local rule draft cannot become a cloud rule group.
KQ_MESSAGE_EXCEPTION(RuleCloudUnsupportedException);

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
