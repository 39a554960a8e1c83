#pragma once
// Failures of the shell, shop, telemetry, policy bundles and device identity lookups.
#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

// The start-up environment wait of the security start-up ran out.
class StartupStepTimeout : public AppException {
 public:
  explicit StartupStepTimeout(std::chrono::milliseconds limit = std::chrono::milliseconds(20000))
      : AppException("Startup environment initialization exceeded " + std::to_string(limit.count()) + "ms"),
        limit_(limit) {}
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  std::chrono::milliseconds limit_;
};

// The order submission fence: the base type, and its two variants that callers raise.
class PlanOrderFenceException : public AppException {
 protected:
  using AppException::AppException;
};

// Carries the armed fence's record as its JSON, so the checkout can resume that attempt.
class PlanOrderFenceActiveException : public PlanOrderFenceException {
 public:
  explicit PlanOrderFenceActiveException(nlohmann::ordered_json existing = nullptr)
      : PlanOrderFenceException("PlanOrderFenceActiveException: an order submission is already active"),
        existing_(std::move(existing)) {}
  const nlohmann::ordered_json& existing() const { return existing_; }

 private:
  nlohmann::ordered_json existing_;
};

class PlanOrderFenceStaleException : public PlanOrderFenceException {
 public:
  PlanOrderFenceStaleException() : PlanOrderFenceException("PlanOrderFenceStaleException: the order fence is stale") {}
};

// A client observation event batch was partly rejected by the server: how many events, and whether
// for good.
class ObservationPartialRejection : public StateError {
 public:
  explicit ObservationPartialRejection(const std::string& message, std::int64_t rejected = 0,
                                       bool permanentlyRejected = false)
      : StateError("ObservationPartialRejection", message), rejected_(rejected), permanentlyRejected_(permanentlyRejected) {}
  ObservationPartialRejection(std::int64_t rejected, bool permanentlyRejected)
      : ObservationPartialRejection("client observation event batch was partially rejected", rejected,
                                    permanentlyRejected) {}
  std::int64_t rejected() const { return rejected_; }
  bool permanentlyRejected() const { return permanentlyRejected_; }

 private:
  std::int64_t rejected_;
  bool permanentlyRejected_;
};

KQ_MESSAGE_EXCEPTION(BundleException);

// A system lookup command could not be started ("start"), ran too long ("timeout") or gave no
// usable output ("output").
class HostLookupFailed : public AppException {
 public:
  explicit HostLookupFailed(std::string stage) : AppException("HostLookupFailed(" + stage + ")"), stage_(std::move(stage)) {}
  const std::string& stage() const { return stage_; }

 private:
  std::string stage_;
};

}  // namespace kq
