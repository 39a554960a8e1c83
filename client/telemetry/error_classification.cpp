/*
 * Turns a caught failure into a display code with an optional kind of network trouble, and reads
 * the integer code out of a JSON body. The attempt trace runs its failures through the same
 * classification and keeps a count and the latest result. Input that cannot be used gives none,
 * not an exception.
 */
#include "client/telemetry/error_classification.h"

#include <nlohmann/json.hpp>

#include "client/foundation/classify/display_code.h"

namespace kq {

std::optional<ErrorClassification> classifyErrorCode(const std::exception_ptr& failure) noexcept {
  if (!failure) return std::nullopt;
  auto code = displayCodeOfFailure(failure);
  if (!code) return std::nullopt;
  std::optional<RequestFailureFact> kind = code->fact;
  // The catch-all kind says nothing about the trouble, so it becomes none while the display code
  // stays.
  if (kind == RequestFailureFact::other) kind = std::nullopt;
  return ErrorClassification{std::move(code->code), kind};
}

std::optional<std::int64_t> extractBodyCode(std::string_view body) noexcept {
  if (body.empty()) return std::nullopt;
  try {
    const auto doc = nlohmann::json::parse(body);
    if (!doc.is_object()) return std::nullopt;
    const auto it = doc.find("code");
    if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
    // Past the signed range the number would wrap to another code.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
    return it->get<std::int64_t>();
  } catch (...) {
    return std::nullopt;
  }
}

void ApiAttemptTrace::noteError(ApiAttemptTrace& trace, const std::exception_ptr& error) noexcept {
  ++trace.failedAttempts_;
  trace.lastFailure_ = classifyErrorCode(error);
  const auto kind = trace.lastFailure_ ? trace.lastFailure_->networkKind : std::nullopt;
  // A failure without a kind differs from both values, so it sets the flag too; nothing here
  // clears it again.
  if (kind != RequestFailureFact::dns && kind != RequestFailureFact::connectFailed) trace.reachedServer_ = true;
}

}  // namespace kq
