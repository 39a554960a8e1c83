/*
 * Chooses the short code shown for a failure. A well-formed explicit code wins; otherwise the
 * exception's type, status and business code are examined, then its wording, and the phrase rules
 * of classifyClientError are the last resort. Each stage returns an empty optional to hand over to
 * the next.
 */
#include "client/foundation/classify/display_code.h"

#include <array>
#include <nlohmann/json.hpp>

#include "client/foundation/classify/client_error_code.h"
#include "client/foundation/classify/failure_recognition.h"
#include "client/foundation/classify/failure_ref.h"
#include "client/foundation/classify/server_clock.h"
#include "client/foundation/errors/exceptions.h"
#include "client/foundation/text/strings.h"

namespace kq {
namespace {

using F = RequestFailureFact;

// Results made here carry the fact beside its code; "MW-" and "HTTP-" results have no fact.
DisplayCode factCode(F fact) { return {std::string(requestFailureCode(fact)), fact}; }

// Expects lower-cased text. The order decides mixed wording: "tls handshake timed out" is a TLS
// failure, because the handshake check precedes the timeout check.
std::optional<F> factOfLower(std::string_view l) {
  if (containsAny(l, {"redirect loop", "too many redirects", "redirect refused"})) return F::redirectRefused;
  if (containsAny(l, {"failed host lookup", "no address associated with hostname"}) || mentionsErrno(l, 7))
    return F::dns;
  if (containsAny(l, {"network is unreachable", "no route to host", "network is down"})) return F::offline;
  if (containsAny(l, {"connection refused", "actively refused"})) return F::connectFailed;
  if (containsAny(l, {"connection reset", "reset by peer", "broken pipe", "connection closed"})) return F::connectionLost;
  if (containsAny(l, {"certificate_verify_failed", "handshake", "tlsexception"})) return F::tls;
  if (containsAny(l, {"timed out", "timeoutexception"})) return F::timeout;
  return std::nullopt;
}

bool isDigits(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The integer "code" member of a JSON object body.
std::optional<long long> bodyCode(const std::optional<std::string>& body) {
  if (!body) return std::nullopt;
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object and
  // so ends at the next check.
  auto doc = nlohmann::json::parse(*body, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("code");
  // A code sent as a string or as 1001.0 is not accepted.
  if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

std::optional<DisplayCode> ofFailure(const FailureRef& f) {
  if (auto* e = f.exactly<EncryptedHttpException>()) {
    // Clock skew and an oversized body are tested before the status, so they win whatever the
    // status is.
    if (e->clockSkew()) return factCode(F::localClockSkew);
    if (e->bodyTooLarge()) return factCode(F::responseTooLarge);
    if (!e->httpStatus() || *e->httpStatus() == 200) {
      // Comes before the business code, so a response that failed its integrity check never has
      // its code displayed.
      if (e->integrityFailure()) return factCode(F::untrustedResponse);
      if (auto mw = mwCode(e->code())) return DisplayCode{*mw, std::nullopt};
      if (auto fact = factOfLower(f.lower())) return factCode(*fact);
      return factCode(F::other);
    }
    // On an error status the body's business code is preferred. With status 403, {"code":1203}
    // gives MW-1203, while {"code":42} gives HTTP-403.
    if (auto c = bodyCode(e->body()))
      if (auto mw = mwCode(*c)) return DisplayCode{*mw, std::nullopt};
    return DisplayCode{"HTTP-" + std::to_string(*e->httpStatus()), std::nullopt};
  }
  if (auto* a = f.exactly<AuthApiException>()) {
    if (!a->httpStatus() || *a->httpStatus() == 200) {
      if (auto mw = mwCode(a->code())) return DisplayCode{*mw, std::nullopt};
      // Without a telling HTTP status, a code in the HTTP range is shown as one: 404 becomes
      // HTTP-404.
      if (a->code() >= 100 && a->code() <= 599 && a->code() != 200)
        return DisplayCode{"HTTP-" + std::to_string(a->code()), std::nullopt};
      return factCode(F::other);
    }
    return DisplayCode{"HTTP-" + std::to_string(*a->httpStatus()), std::nullopt};
  }
  if (f.as<ApiRealityRequestUncertain>()) return factCode(F::realityUncertain);
  if (f.as<ApiRealityFallbackDisabledException>()) return factCode(F::httpsFallbackDisabled);
  if (f.as<TimeoutException>()) return factCode(F::timeout);
  if (f.as<TlsException>()) return factCode(F::tls);
  // Tried before the general socket case, so a socket error saying "connection refused" gets the
  // specific fact.
  if (auto fact = factOfLower(f.lower())) return factCode(*fact);
  if (f.as<SocketException>()) return factCode(F::other);
  return std::nullopt;
}

}  // namespace

std::string_view requestFailureCode(RequestFailureFact fact) {
  // Indexed by position, so the codes must stay in the order in which the enum declares its facts.
  // The numbers have gaps and can't be computed from the position.
  constexpr std::array<std::string_view, enumCount<RequestFailureFact>()> codes{
      "KQ-C900", "KQ-C901", "KQ-C902", "KQ-C903", "KQ-C904", "KQ-C905", "KQ-C907", "KQ-C910",
      "KQ-C911", "KQ-C912", "KQ-C913", "KQ-C914", "KQ-C915", "KQ-C920", "KQ-C921"};
  return codes[enumPosition(fact)];
}

std::optional<RequestFailureFact> requestFailureFactOfText(const std::exception_ptr& failure) noexcept {
  // The function is noexcept, so building the FailureRef must also happen inside the try; an
  // escaping exception would end the process.
  try {
    return factOfLower(FailureRef(failure).lower());
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> mwCode(long long businessCode) {
  // Only four-digit codes qualify: 999 and 10000 give nothing.
  if (businessCode >= 1000 && businessCode <= 9999) return "MW-" + std::to_string(businessCode);
  return std::nullopt;
}

std::optional<DisplayCode> displayCodeOfFailure(const std::exception_ptr& failure) noexcept {
  try {
    return ofFailure(FailureRef(failure));
  } catch (...) {
    return std::nullopt;
  }
}

std::string displayCodeFor(const std::exception_ptr& failure, std::optional<std::string_view> explicitCode) {
  // A malformed explicit code is ignored, and the failure itself decides.
  if (explicitCode && isValidDisplayCode(explicitCode)) return std::string(*explicitCode);
  if (auto code = displayCodeOfFailure(failure)) return code->code;
  auto skew = ClockSkew::recent();
  return classifyClientError(failure, skew ? std::optional<long long>(skew->seconds) : std::nullopt).code;
}

bool isValidDisplayCode(std::optional<std::string_view> text) {
  if (!text) return false;
  std::string_view t = *text;
  auto tail = [&](std::string_view prefix, std::size_t a, std::size_t b) {
    // A text shorter than the prefix yields a shorter view and compares unequal. Once the prefix
    // matches, the next substr can't be out of range.
    if (t.substr(0, prefix.size()) != prefix) return false;
    std::string_view rest = t.substr(prefix.size());
    for (std::size_t n = a; n <= b; ++n)
      if (isDigits(rest, n)) return true;
    return false;
  };
  // The whole rest must be digits, so "MW-12345" and "KQ-C10x" are refused.
  return tail("KQ-C", 3, 3) || tail("KQ-R", 3, 3) || tail("MW-", 3, 4) || tail("HTTP-", 3, 3);
}

}  // namespace kq
