#include "client/telemetry/error_classification.h"

#include "client/foundation/classify/display_code.h"

namespace kq {

std::optional<ErrorClassification> classifyErrorCode(const std::exception_ptr& failure) noexcept {
  if (!failure) return std::nullopt;
  auto code = displayCodeOfFailure(failure);
  if (!code) return std::nullopt;
  std::optional<RequestFailureFact> kind = code->fact;
  if (kind == RequestFailureFact::other) kind = std::nullopt;
  return ErrorClassification{std::move(code->code), kind};
}

void ApiAttemptTrace::noteError(ApiAttemptTrace& trace, const std::exception_ptr& error) noexcept {
  ++trace.failedAttempts_;
  trace.lastFailure_ = classifyErrorCode(error);
  const auto kind = trace.lastFailure_ ? trace.lastFailure_->networkKind : std::nullopt;
  if (kind != RequestFailureFact::dns && kind != RequestFailureFact::connectFailed) trace.reachedServer_ = true;
}

}  // namespace kq
