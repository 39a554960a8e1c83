/*
 * Fetches an airport's bootstrap document, and afterwards its provider contract, from a short
 * ordered list of trusted https origins. A bootstrap walks the origins within one shared time
 * budget; each attempt gets its own HTTP client, passes the answer through the status, size, type
 * and JSON checks, and ends in a result or a ClientBootstrapException whose kind decides whether
 * the next origin is asked. The result carries the origin that really answered, which the caller
 * needs for the contract request. A contract that can't be fetched is simply none, while broken
 * invariants of our own code pass through both paths unchanged.
 */
#include "client/panel/bootstrap_client.h"

#include <stdexcept>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/classify/error_category.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/text/text_units.h"
#include "client/foundation/text/http_header_lines.h"
#include "client/panel/airport_service.h"
#include "client/panel/bootstrap_document.h"
#include "client/telemetry/error_classification.h"

namespace kq {
namespace {

using nlohmann::ordered_json;
using std::chrono::milliseconds;

constexpr const char* kBootstrapPath = "/api/v3/client/bootstrap";
constexpr const char* kContractPath = "/api/v3/client/contract";

// Broken invariants of our own code: never turned into a bootstrap failure.
bool isInternalError(const std::exception_ptr& failure) {
  // Rethrowing is how the type behind the pointer is found, so the pointer must not be null. JSON
  // library exceptions don't derive from std::logic_error and need their own handler.
  try {
    std::rethrow_exception(failure);
  } catch (const std::logic_error&) {
    return true;
  } catch (const nlohmann::ordered_json::exception&) {
    return true;
  } catch (const AssertionError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The origin part of an absolute URL (scheme, host, port), when it is an https origin.
std::optional<std::string> originOfUrl(const std::string& url) {
  // The search for the end of the origin starts behind the "://", whose slashes would otherwise
  // end it. Without a path, query or fragment the whole string is kept.
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  return normalizeHttpsOrigin(url.substr(0, url.find_first_of("/?#", scheme + 3)));
}

struct JsonAnswer {
  ordered_json value;
  std::string origin;
};

// GET origin + path under the bootstrap's request rules.
QCoro::Task<JsonAnswer> getJson(std::shared_ptr<AddressHintHttpClient> http, std::vector<std::string> trusted,
                                std::string origin, std::string airportId, std::string path) {
  PlatformHttpRequest request;
  request.url = origin + path;
  request.headers = {{"X-Airport-ID", airportId}};
  // A redirect must not carry the request on to an address outside the trusted list.
  request.maxRedirects = 0;
  const PlatformHttpResponse response = co_await http->send(std::move(request));
  // The client may have been answered by one of the alternates. If the first origin was asked and
  // the second replied, the second is reported; an answering origin that isn't on the list is
  // ignored and the asked one kept.
  std::string effective = origin;
  if (auto answered = originOfUrl(response.url);
      answered && std::find(trusted.begin(), trusted.end(), *answered) != trusted.end())
    effective = *answered;
  // Checked before size and type, so a 404 with an HTML page is reported as a 404 and not as a
  // malformed body.
  if (response.status != 200) {
    auto [failure, detail] = bootstrapFailureForStatus(response.status);
    throw ClientBootstrapException(failure, detail);
  }
  // Refuses early on the announced length. The header may be absent or wrong, so the loop below
  // counts the bytes as well; a body of exactly the limit passes both.
  if (response.contentLength && *response.contentLength > static_cast<std::int64_t>(kBootstrapMaxBytes))
    throw ClientBootstrapException(ClientBootstrapFailure::responseTooLarge);
  const auto contentType = firstHeaderLineAnyCase(response.headers, "content-type");
  if (!contentType || !isJsonUtf8ContentType(*contentType))
    throw ClientBootstrapException(ClientBootstrapFailure::malformedBody, "content-type");
  std::string body;
  while (auto piece = co_await http->readBody()) {
    body += *piece;
    if (body.size() > kBootstrapMaxBytes) {
      // Stops the rest of the download. ClosesClient closes the same client again later, so close
      // has to bear a second call.
      http->close();
      throw ClientBootstrapException(ClientBootstrapFailure::responseTooLarge);
    }
  }
  // Starts as discarded so that invalid UTF-8 and invalid JSON meet in one check. The parse is
  // told not to throw, because a JSON exception would count as an internal error and not as a bad
  // answer.
  ordered_json value(ordered_json::value_t::discarded);
  if (isValidUtf8(body)) value = ordered_json::parse(body, nullptr, false);
  if (value.is_discarded()) throw ClientBootstrapException(ClientBootstrapFailure::malformedBody);
  co_return JsonAnswer{std::move(value), std::move(effective)};
}

QCoro::Task<BootstrapResult> fetchDocument(std::shared_ptr<AddressHintHttpClient> http, std::vector<std::string> trusted,
                                           std::string origin, std::string airportId) {
  // The airport id is passed on as a copy, since the document is checked against it after the
  // request.
  JsonAnswer answer = co_await getJson(std::move(http), std::move(trusted), std::move(origin), airportId, kBootstrapPath);
  const ordered_json config = parseBootstrapDocument(answer.value, airportId);
  co_return BootstrapResult{AirportConfig::fromJson(config), std::move(answer.origin)};
}

QCoro::Task<std::optional<ordered_json>> fetchContractAnswer(std::shared_ptr<AddressHintHttpClient> http,
                                                             std::vector<std::string> trusted, std::string origin,
                                                             std::string airportId) {
  JsonAnswer answer = co_await getJson(std::move(http), std::move(trusted), std::move(origin), std::move(airportId),
                                       kContractPath);
  co_return contractFromAnswer(answer.value);
}

// Closes the request's client however the request ends.
struct ClosesClient {
  std::shared_ptr<AddressHintHttpClient> http;
  // The fetching coroutine holds its own reference to the client, so dropping this one wouldn't
  // end the request; closing it does.
  ~ClosesClient() { http->close(); }
};

}  // namespace

BootstrapClient::BootstrapClient(const BootstrapTransport& transport, Clock& clock)
    : trustedOrigins_(trustedOriginsOf(transport.candidateOrigins)), httpClients_(transport.httpClients), clock_(clock) {}

BootstrapClient BootstrapClient::forService(const AirportService& service) {
  if (!service.transportMode())
    throw AirportBootstrapUnsupportedException(AirportConfigError::transportModeInvalid, "transport_mode");
  return BootstrapClient(service.bootstrapTransport(), service.clock());
}

// Keeps the order of the candidates, which is the order of asking. The limit counts candidates,
// not accepted origins, so an invalid or repeated entry uses up a place. Duplicates are compared
// after normalising.
std::vector<std::string> BootstrapClient::trustedOriginsOf(const std::vector<std::string>& candidates) {
  std::vector<std::string> origins;
  for (std::size_t i = 0; i < candidates.size() && i < kMaxCandidates; ++i) {
    auto origin = normalizeHttpsOrigin(candidates[i]);
    if (origin && std::find(origins.begin(), origins.end(), *origin) == origins.end()) origins.push_back(*origin);
  }
  return origins;
}

// Compares exact text, so the origin has to be in normalised form.
bool BootstrapClient::isTrustedOrigin(const std::string& origin) const {
  return std::find(trustedOrigins_.begin(), trustedOrigins_.end(), origin) != trustedOrigins_.end();
}

QCoro::Task<BootstrapResult> BootstrapClient::fetch(std::string airportId) {
  if (!isValidAirportId(airportId)) throw ClientBootstrapException(ClientBootstrapFailure::invalidScope);
  if (trustedOrigins_.empty()) throw ClientBootstrapException(ClientBootstrapFailure::noTrustedOrigin);
  // The monotonic clock keeps the budget right when the system time is changed during a fetch.
  const auto start = clock_.monotonicNow();
  std::optional<ClientBootstrapException> last;
  for (const std::string& origin : trustedOrigins_) {
    const auto remaining = kTotalBudget - std::chrono::duration_cast<milliseconds>(clock_.monotonicNow() - start);
    if (remaining <= milliseconds::zero()) throw ClientBootstrapException(ClientBootstrapFailure::timeout);
    // An attempt never gets more than what is left: with 12 s remaining it gets the 8 s cap, with
    // 3 s remaining it gets 3 s. A time-out in the first case may move on, in the second the
    // budget is spent.
    const milliseconds timeout = std::min(kAttemptCap, remaining);
    try {
      co_return co_await fetchFromOrigin(origin, airportId, timeout);
    } catch (const ClientBootstrapException& e) {
      // Only the 8 s cap running out, not the budget, lets a time-out move on.
      const bool capped = e.failure() == ClientBootstrapFailure::timeout && timeout < remaining;
      if (isTerminal(e.failure()) && !capped) throw;
      last = e;
    }
  }
  // Set by now: the list isn't empty, and each pass returns, throws or stores its failure. The
  // caller sees the failure of the last origin asked.
  throw *last;
}

QCoro::Task<BootstrapResult> BootstrapClient::fetchFromOrigin(std::string origin, std::string airportId,
                                                              milliseconds timeout) {
  const ClosesClient request{httpClients_()};
  request.http->setTimeout(timeout);
  std::vector<std::string> alternates;
  for (const auto& other : trustedOrigins_)
    if (other != origin) alternates.push_back(other);
  // The other trusted origins, for the client to race against the asked one. With two origins that
  // both fail, each is therefore asked twice per fetch.
  request.http->setAlternateOrigins(std::move(alternates));
  try {
    // Bounds the whole attempt, reading and parsing included, on the injected clock, in addition
    // to the client's own time-out.
    co_return co_await withTimeout(fetchDocument(request.http, trustedOrigins_, origin, airportId), timeout, clock_);
  } catch (const ClientBootstrapException&) {
    // Has to come first, or the general handler would turn a precise failure such as a bad status
    // into a transport failure.
    throw;
  } catch (const TimeoutException&) {
    throw ClientBootstrapException(ClientBootstrapFailure::timeout);
  } catch (...) {
    const auto failure = std::current_exception();
    // The handlers inside isInternalError have finished here, so the bare throw still raises the
    // original exception.
    if (isInternalError(failure)) throw;
    throw ClientBootstrapException(ClientBootstrapFailure::transport, transportFailureDetail(failure));
  }
}

// An invalid airport id or an origin outside the list gives none without a request.
QCoro::Task<std::optional<ordered_json>> BootstrapClient::fetchContract(std::string origin, std::string airportId) {
  if (!isValidAirportId(airportId) || !isTrustedOrigin(origin)) co_return std::nullopt;
  const ClosesClient request{httpClients_()};
  request.http->setTimeout(kAttemptCap);
  try {
    co_return co_await withTimeout(fetchContractAnswer(request.http, trustedOrigins_, origin, airportId), kAttemptCap,
                                   clock_);
  } catch (...) {
    // The contract is optional, so network failures, refused answers and time-outs all end as none
    // below.
    if (isInternalError(std::current_exception())) throw;
  }
  co_return std::nullopt;
}

// Returns a kind, a slash and the error category's label, so a refused connection begins with
// "refused/". The pointer must not be null.
std::string transportFailureDetail(const std::exception_ptr& failure) {
  std::string kind = "other";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    // Certificate trouble is recognised by the message text, in any letter case, and takes
    // precedence over the classified network kind.
    if (toLowerAscii(e.what()).find("certificate") != std::string::npos) kind = "cert";
  } catch (...) {
  }
  if (kind != "cert") {
    const auto classified = classifyErrorCode(failure);
    // An unclassified failure, or one without a network kind, counts as other and leaves the kind
    // at "other".
    switch (classified ? classified->networkKind.value_or(RequestFailureFact::other) : RequestFailureFact::other) {
      case RequestFailureFact::dns: kind = "dns"; break;
      case RequestFailureFact::connectFailed: kind = "refused"; break;
      case RequestFailureFact::connectionLost: kind = "reset"; break;
      case RequestFailureFact::tls: kind = "tls"; break;
      case RequestFailureFact::timeout: kind = "timeout"; break;
      case RequestFailureFact::offline: kind = "offline"; break;
      default: break;
    }
  }
  return kind + "/" + ErrorCategory::of(failure).label();
}

}  // namespace kq
