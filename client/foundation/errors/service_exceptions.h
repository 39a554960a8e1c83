#pragma once
// Failures of the shell, shop, telemetry, policy bundles and device identity lookups.
#include <chrono>
#include <string>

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

class PlanOrderFenceActiveException : public PlanOrderFenceException {
 public:
  PlanOrderFenceActiveException() : PlanOrderFenceException("PlanOrderFenceActiveException: an order submission is already active") {}
};

class PlanOrderFenceStaleException : public PlanOrderFenceException {
 public:
  PlanOrderFenceStaleException() : PlanOrderFenceException("PlanOrderFenceStaleException: the order fence is stale") {}
};

// A client observation event batch was partly rejected by the server.
KQ_STATE_ERROR(ObservationPartialRejection);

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
