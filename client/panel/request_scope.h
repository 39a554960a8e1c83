#pragma once
// The request scope of one user-level call and the context of one transport request. All panel
// traffic of a call shares the scope id, so its request ids share their first 10 digits. The scope
// is handed explicitly to nested calls and to the sender; a request without one gets a scope of
// its own.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "client/foundation/async/clock.h"
#include "client/foundation/classify/request_ids.h"
#include "client/net/rhttp_client.h"

namespace kq {

class RequestScope {
 public:
  static constexpr std::chrono::seconds kRotateAfter{600};

  static std::shared_ptr<RequestScope> create(Clock& clock = Clock::system());

  const std::string& scopeId() const { return scopeId_; }
  std::string requestId();
  // A scope that served another label draws a new scope id first.
  std::string requestIdFor(const std::string& label);

  explicit RequestScope(Clock& clock);

 private:
  void rotate();
  void rotateIfStale();

  Clock& clock_;
  std::string scopeId_;
  std::chrono::system_clock::time_point startedAt_;
  std::optional<std::string> lastLabel_;
  std::optional<std::string> lastIssued_;
};

class RequestContext {
 public:
  // Binds the given scope, or a new one of its own.
  static std::shared_ptr<RequestContext> create(std::string label, std::shared_ptr<RequestScope> scope = nullptr,
                                                Clock& clock = Clock::system());

  // A copy of the headers with "X-KQ-Request-Id" set to the id issued for this request.
  HttpHeaders withRequestIdHeader(const HttpHeaders& headers);
  void markSent() { sent_ = true; }
  // The id that went out when the request was sent, else a local id of the scope.
  RequestIdRecord ridRecord();
  const std::shared_ptr<RequestScope>& scope() const { return scope_; }

  RequestContext(std::string label, std::shared_ptr<RequestScope> scope);

 private:
  std::shared_ptr<RequestScope> scope_;
  std::string label_;
  std::optional<std::string> sentRequestId_;
  bool sent_ = false;
};

}  // namespace kq
