#pragma once
// Failures of the routing rules and the core configuration build.
#include <string>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

// The binary routing-rules pack could not be decoded.
KQ_MESSAGE_EXCEPTION(RoutingRulesBinaryDecodeException);

// The rules download answered 304: the caller reuses its cache. An HTTP failure by family.
class RuleBlobNotModified : public HttpException {
 public:
  RuleBlobNotModified() : HttpException("RuleBlobNotModified", "304 not modified — caller should reuse cache", {}) {}
};

// The routing table needs regular-expression routing that the core lacks, or exceeds its budget.
class RoutingRegexCapabilityException : public AppException {
 public:
  static constexpr std::string_view kBudgetExceeded = "routing_regex_budget_exceeded";
  static constexpr std::string_view kUnsupported = "routing_regex_unsupported";

  // source: "server_block" (while adding the airport's block rules) or "final_guard".
  RoutingRegexCapabilityException(std::string code, int ruleCount, std::string gate, std::string source)
      : AppException(format(code, ruleCount, gate, source)), code_(std::move(code)), ruleCount_(ruleCount),
        gate_(std::move(gate)), source_(std::move(source)) {}
  const std::string& code() const { return code_; }
  int ruleCount() const { return ruleCount_; }
  const std::string& gate() const { return gate_; }
  const std::string& source() const { return source_; }

 private:
  static std::string format(const std::string& code, int count, const std::string& gate, const std::string& source) {
    if (code == kBudgetExceeded)
      return code + ": " + std::to_string(count) + " regexp rule(s) exceed the kernel regex budget (gate=" + gate +
             ", source=" + source +
             "). The airport block rules or a rule subscription carry too many regexp:, DOMAIN-REGEX, or wildcard "
             "rules.";
    return code + ": the active kernel did not advertise regular-expression routing support for " +
           std::to_string(count) +
           " rule(s). Update the app runtime or remove regexp:, DOMAIN-REGEX, and wildcard domain rules.";
  }
  std::string code_;
  int ruleCount_;
  std::string gate_;
  std::string source_;
};

}  // namespace kq
