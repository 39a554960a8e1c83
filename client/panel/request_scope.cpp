/*
 * Hands out request ids whose common prefix ties the requests of one call together. A
 * RequestContext keeps one scope and one label and draws its ids through requestIdFor, which may
 * first replace the scope id because of age or a changed label. The context reports its drawn id
 * as sent only after markSent; before that it reports a local one.
 */
#include "client/panel/request_scope.h"

namespace kq {

RequestScope::RequestScope(Clock& clock) : clock_(clock), scopeId_(newOperationId()), startedAt_(clock.now()) {}

std::shared_ptr<RequestScope> RequestScope::create(Clock& clock) { return std::make_shared<RequestScope>(clock); }

std::shared_ptr<RequestScope> RequestScope::current(const std::shared_ptr<RequestScope>& scope) {
  // A closed scope counts as none, so callers need only one null test.
  return scope && !scope->closed() ? scope : nullptr;
}

void RequestScope::rotate() {
  scopeId_ = newOperationId();
  startedAt_ = clock_.now();
  lastIssued_.reset();
}

void RequestScope::rotateIfStale() {
  // The limit is inclusive: at 599 seconds the id stays, at 600 it changes.
  if (clock_.now() - startedAt_ >= kRotateAfter) rotate();
}

std::string RequestScope::requestId() {
  rotateIfStale();
  return composeRequestId(scopeId_);
}

std::string RequestScope::requestIdFor(const std::string& label) {
  rotateIfStale();
  // The first label never rotates, as there is none to compare it with.
  if (lastLabel_ && *lastLabel_ != label) rotate();
  lastLabel_ = label;
  lastIssued_ = composeRequestId(scopeId_);
  return *lastIssued_;
}

std::optional<std::string> zoneOperationLabel(const std::shared_ptr<RequestScope>& scope) {
  const auto open = RequestScope::current(scope);
  if (!open || !open->signInToken() || open->signInToken()->empty()) return std::nullopt;
  return open->signInToken();
}

RequestContext::RequestContext(std::string label, std::shared_ptr<RequestScope> scope)
    : scope_(std::move(scope)), label_(std::move(label)) {}

std::shared_ptr<RequestContext> RequestContext::create(std::string label, std::shared_ptr<RequestScope> scope,
                                                       Clock& clock) {
  scope = RequestScope::current(scope);
  if (!scope) scope = RequestScope::create(clock);
  return std::make_shared<RequestContext>(std::move(label), std::move(scope));
}

std::string RequestContext::requestId() {
  sentRequestId_ = scope_->requestIdFor(label_);
  return *sentRequestId_;
}

HttpHeaders RequestContext::withRequestIdHeader(const HttpHeaders& headers) {
  HttpHeaders out = headers;
  setHeader(out, "X-KQ-Request-Id", requestId());
  return out;
}

RequestIdRecord RequestContext::ridRecord() {
  // Drawing an id is not enough, since the request may fail before it goes out.
  if (sent_ && sentRequestId_) return {*sentRequestId_, RidOrigin::sent};
  return {scope_->requestId(), RidOrigin::local};
}

}  // namespace kq
