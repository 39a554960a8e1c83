/*
 * Carries API requests over the REALITY entries of a signed transport document and keeps that
 * document fresh. Built-in, stored and fetched documents all pass through acceptDocument(), which
 * alone replaces current_. request() loads the built-in document, may start a refresh, then tries
 * the entries in turn; the refresh itself travels through request() with refreshing turned off. An
 * empty result tells the caller it may use another transport, while an exception tells it that
 * fallback is forbidden or that the request may already have been sent.
 */
#include "client/net/api_reality_service.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <algorithm>

#include "client/core/zuvavoroz.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/errors/network_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/text/text_units.h"
#include "client/foundation/values/value_readers.h"
#include "client/net/api_reality_native.h"
#include "client/net/net_settings.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kApiPathPrefix = "/api/v3/client/";
constexpr std::string_view kTransportConfigPath = "/api/v3/client/transport-config/";
constexpr microseconds kReserveCap{200000};
constexpr microseconds kLaterAttempt{2200000};
constexpr microseconds kFirstAttemptMax{3000000};
constexpr microseconds kAttemptCap{5000000};
constexpr microseconds kLeftForOthers{1400000};
// One millisecond, the smallest budget that does not truncate to 0 in the request's
// "connect_timeout_ms".
constexpr microseconds kShortestAttempt{1000};
constexpr seconds kRefreshBackoffBase{30};
constexpr int kMaxRefreshDoublings = 3;
constexpr int kMaxRefreshFailures = 4;
constexpr seconds kRefreshDelayCap{300};

void logLine(const std::string& line) { appLog("[ApiRealityService] " + line); }

// Timers count whole milliseconds; rounding up never ends a wait before its budget is spent.
milliseconds timerLimit(microseconds limit) { return std::max(milliseconds(1), std::chrono::ceil<milliseconds>(limit)); }

// The scheme's default port is dropped, so URLs that differ only in spelling out 443 for https or
// 80 otherwise give the same origin.
std::string originOf(const HttpUri& url) {
  std::string origin = url.scheme + "://" + (url.host.find(':') == std::string::npos ? url.host : "[" + url.host + "]");
  if (url.port && *url.port != (url.scheme == "https" ? 443 : 80)) origin += ":" + std::to_string(*url.port);
  return origin;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The body of a GET through the platform client: none for a status other than 200, and
// "manifest_size" as soon as more than the fetch limit has arrived.
QCoro::Task<std::optional<std::string>> readTransportConfig(std::shared_ptr<PlatformHttpClient> client,
                                                            std::string url) {
  PlatformHttpRequest request;
  request.url = std::move(url);
  request.followRedirects = false;
  auto sending = client->send(std::move(request));
  const PlatformHttpResponse response = co_await std::move(sending);
  if (response.status != 200) co_return std::nullopt;
  std::string body;
  for (;;) {
    auto reading = client->readBody();
    std::optional<std::string> piece = co_await std::move(reading);
    if (!piece) break;
    // Tested before appending, so the buffer never grows past the limit; exactly 100000 bytes
    // still pass.
    if (body.size() + piece->size() > kTransportConfigBodyLimit) throw FormatException("manifest_size");
    body += *piece;
  }
  co_return body;
}

}  // namespace

// Runs on the monotonic clock, so a change of the wall clock neither stretches nor cuts a budget.
struct ApiRealityService::Stopwatch {
  const Clock& clock;
  std::chrono::steady_clock::time_point start;
  microseconds elapsed() const { return std::chrono::duration_cast<microseconds>(clock.monotonicNow() - start); }
};

ApiRealityService::ApiRealityService(ApiRealityServiceParts parts)
    : clock_(parts.clock),
      core_(parts.core),
      airportId_(std::move(parts.airportId)),
      transportBundle_(std::move(parts.transportBundle)),
      resolveHost_(std::move(parts.resolveHost)),
      forgetHost_(std::move(parts.forgetHost)),
      readStored_(std::move(parts.readStored)),
      writeStored_(std::move(parts.writeStored)),
      httpClients_(std::move(parts.httpClients)) {}

// --- the document store ---

QCoro::Task<bool> ApiRealityService::loadCore() {
  if (!core_.loaded()) {
    auto initializing = core_.initialize();
    if (!co_await std::move(initializing)) co_return false;
  }
  co_return core_.loaded() && core_.libraryPath().has_value();
}

// Fails closed: an unavailable core, a missing verdict and any verdict other than 1 all count as
// not verified. Key and signature travel as arrays of byte numbers, the payload as the exact text
// that was signed.
QCoro::Task<bool> ApiRealityService::verifySignature(std::vector<std::uint8_t> key, std::string payload,
                                                     std::vector<std::uint8_t> signature) {
  auto loading = loadCore();
  if (!co_await std::move(loading)) co_return false;
  json request = json::object();
  request["key"] = json::array();
  for (std::uint8_t byte : key) request["key"].push_back(byte);
  request["payload"] = std::move(payload);
  request["signature"] = json::array();
  for (std::uint8_t byte : signature) request["signature"].push_back(byte);
  auto checking = core_.verifyTransportDocument(request.dump());
  const std::optional<std::int32_t> verdict = co_await std::move(checking);
  co_return verdict && *verdict == 1;
}

// The single gate for documents, with the checks in a fixed order: signature, parse, validity
// period, revision. With requireCurrent the document must be valid now and is also stored; the
// built-in and stored copies come in without it, so an expired one can still serve to fetch its
// successor. State changes only after every check has passed.
QCoro::Task<bool> ApiRealityService::acceptDocument(json signedDocument, bool requireCurrent) {
  if (signingKey_.empty()) co_return false;
  const std::optional<ApiSignedDocument> signedDoc = ApiSignedDocument::read(signedDocument);
  if (!signedDoc) co_return false;
  auto checking = verifySignature(signingKey_, signedDoc->payload, signedDoc->signatureBytes());
  if (!co_await std::move(checking)) co_return false;
  // Parsed only once the signature holds, so unverified payload text never reaches the parser.
  auto document = ApiTransportDocument::parse(signedDoc->payload, airportId_);
  if (requireCurrent && !document->isCurrent(clock_.now())) co_return false;
  // Revisions never go back, and one revision stands for one payload. At revision 7, a 6 is
  // refused, a 7 is accepted only with the identical payload, and an 8 replaces it.
  if (document->revision() < currentRevision_ ||
      (document->revision() == currentRevision_ && signedDoc->payload != currentPayload_)) {
    co_return false;
  }
  if (requireCurrent) {
    // Written before the members change, so a store that throws leaves the current document in
    // place.
    auto writing = writeStored_(storageKey(), signedDocument);
    co_await std::move(writing);
  }
  const bool changed = signedDoc->payload != currentPayload_;
  currentRevision_ = document->revision();
  currentPayload_ = signedDoc->payload;
  // A newer document may list no entries; the last one that did is kept so that a refresh still
  // has a route to travel on.
  if (!document->entries().empty()) lastWithEntries_ = document;
  current_ = std::move(document);
  // Accepting the same payload again succeeds without notifying, so listeners see only real
  // changes.
  if (changed) {
    logLine("accepted transport document revision " + std::to_string(currentRevision_));
    documentChanges_.bump();
  }
  co_return true;
}

// The load runs once per service: the first caller starts it and later callers await the same
// shared task. request() puts its own time limit around the wait, not around the load's single
// start.
QCoro::Task<void> ApiRealityService::loadBuiltInDocument() {
  if (!builtInLoad_) builtInLoad_.emplace(runBuiltInLoad());
  SharedTask<void> load = *builtInLoad_;
  co_await load;
}

QCoro::Task<void> ApiRealityService::runBuiltInLoad() {
  if (transportBundle_.empty()) co_return;  // no deployment data yet: every request goes over HTTPS
  try {
    ApiTransportBundle bundle = ApiTransportBundle::decode(transportBundle_);
    // Must be set before the first acceptDocument(), which refuses everything while the key is
    // empty.
    signingKey_ = std::move(bundle.signingKey);
    auto acceptingBuiltIn = acceptDocument(std::move(bundle.document), false);
    co_await std::move(acceptingBuiltIn);
    // Captured before the stored document is read, because that one may replace current_. It stays
    // empty if the built-in document was refused.
    builtIn_ = current_;
    builtInOrigins_ = builtIn_ ? builtIn_->origins() : std::vector<std::string>{};
    auto reading = readStored_(storageKey());
    std::optional<json> stored = co_await std::move(reading);
    if (stored && stored->is_object()) {
      // Goes through the same revision rule, so a stored copy older than the built-in document is
      // ignored.
      auto acceptingStored = acceptDocument(std::move(*stored), false);
      co_await std::move(acceptingStored);
    }
  } catch (const std::exception&) {
    logLine("transport document load ended early");  // the texts may hold document content: not logged
  }
}

// Tries each known origin, first over REALITY and then, where the carrier permits, over HTTPS,
// until one delivers an acceptable document. A refresh already running or not yet due makes this
// return at once, which keeps overlapping calls from fetching twice.
QCoro::Task<void> ApiRealityService::fetchTransportConfig() {
  if (refreshInFlight_) co_return;
  if (nextRefreshAt_ && clock_.now() < *nextRefreshAt_) co_return;
  refreshInFlight_ = true;
  std::vector<std::string> origins = current_ ? current_->origins() : std::vector<std::string>{};
  // Built-in origins follow those of the current document without repeats, so they remain
  // reachable when a newer document names only others.
  for (const std::string& origin : builtInOrigins_) {
    if (!contains(origins, origin)) origins.push_back(origin);
  }
  bool fetched = false;
  for (const std::string& origin : origins) {
    const std::string url = origin + transportConfigPath();
    // Prefers the last document with entries, since the current one may have none to connect
    // through. It is read afresh for each origin.
    auto carrier = lastWithEntries_ ? lastWithEntries_ : current_;
    auto viaReality = fetchOverReality(url, carrier);
    if ((fetched = co_await std::move(viaReality))) break;
    // A carrier that forbids HTTPS fallback forbids it for its own renewal as well, so only the
    // next origin is left to try.
    if (carrier && !carrier->httpsFallback()) continue;
    auto viaHttps = fetchOverHttps(url);
    if ((fetched = co_await std::move(viaHttps))) break;
  }
  if (fetched) {
    refreshFailures_ = 0;
    nextRefreshAt_ = clock_.now() + kRefreshAfterSuccess;
  } else {
    noteRefreshFailure();
  }
  refreshInFlight_ = false;
}

// Exponential delay with random extra of up to half. The base goes 30, 60, 120, 240 s and stays
// there, so the first failure waits 30 to 45 s and the fourth 240 to 300 s, where the cap cuts the
// possible 360. The failure count stops at 4, beyond which the base no longer changes.
void ApiRealityService::noteRefreshFailure() {
  const seconds base = kRefreshBackoffBase * (1 << std::min(refreshFailures_, kMaxRefreshDoublings));
  refreshFailures_ = std::min(refreshFailures_ + 1, kMaxRefreshFailures);
  std::uniform_int_distribution<std::int64_t> extra(0, base.count() / 2);
  const seconds delay = std::min(base + seconds(extra(jitter_)), kRefreshDelayCap);
  nextRefreshAt_ = clock_.now() + delay;
  logLine("transport document refresh failed; next in " + std::to_string(delay.count()) + " s");
}

QCoro::Task<bool> ApiRealityService::fetchOverReality(std::string url,
                                                      std::shared_ptr<const ApiTransportDocument> carrier) {
  try {
    ApiRealityCall call;
    call.url = HttpUri::parse(url);
    call.timeout = kFetchTimeout;
    // Without this the request would look at the refresh it is itself part of and could wait for
    // it.
    call.allowRefresh = false;
    // Naming the document explicitly is what lets isTransportConfigFetch() recognise the call, so
    // that even an expired or disabled document can carry the fetch of its replacement.
    call.explicitDocument = std::move(carrier);
    auto carrying = request(std::move(call));
    std::optional<ApiRealityResponse> response = co_await std::move(carrying);
    if (!response || response->status != 200 || response->body.size() > kTransportConfigBodyLimit) co_return false;
    auto accepting = acceptFetched(std::move(response->body));
    co_return co_await std::move(accepting);
  } catch (const std::exception&) {
    co_return false;
  }
}

QCoro::Task<bool> ApiRealityService::fetchOverHttps(std::string url) {
  std::shared_ptr<PlatformHttpClient> client = httpClients_();
  bool accepted = false;
  try {
    auto exchange = withTimeout(readTransportConfig(client, std::move(url)), kFetchTimeout, clock_);
    std::optional<std::string> body = co_await std::move(exchange);
    if (body) {
      auto accepting = acceptFetched(std::move(*body));
      accepted = co_await std::move(accepting);
    }
  } catch (const std::exception&) {
    accepted = false;
  }
  // Reached after success, refusal and timeout alike, because the catch above turns exceptions
  // into a plain false.
  client->close();
  co_return accepted;
}

QCoro::Task<bool> ApiRealityService::acceptFetched(std::string body) {
  if (!isValidUtf8(body)) co_return false;
  // Fetched documents must be valid now, and only these are written to the store.
  auto accepting = acceptDocument(decodeJson(body), true);
  co_return co_await std::move(accepting);
}

// --- the route ---

bool ApiRealityService::airportHeaderMatches(const HttpHeaders& headers) const {
  for (const auto& [name, value] : headers) {
    if (toLowerAscii(name) == "x-airport-id") return value == airportId_;
  }
  return true;
}

// Whether the document covers this request at all: platform, origin, path prefix and airport
// header must fit, and a URL with user info or a fragment is ruled out. It does not look at the
// validity period, which request() checks separately.
bool ApiRealityService::routeConditions(const HttpUri& url, const ApiTransportDocument& document,
                                        const HttpHeaders& headers) const {
  return contains(document.platforms(), net_settings::kPlatformName) && contains(document.origins(), originOf(url)) &&
         !url.userInfo && !url.fragment && url.path.rfind(kApiPathPrefix, 0) == 0 && airportHeaderMatches(headers);
}

// Fallback is forbidden only when a document exists, disallows HTTPS fallback and covers this
// request. With no document, or for a URL outside its route, the caller stays free to use another
// transport.
bool ApiRealityService::isFallbackAllowed(const HttpUri& url, const ApiTransportDocument* document,
                                          const HttpHeaders& headers) const {
  return !(document && !document->httpsFallback() && routeConditions(url, *document, headers));
}

// Used wherever request() gives up without an uncertain outcome. It either returns the empty
// result that permits fallback or throws, so callers cannot mistake a forbidden fallback for a
// permitted one.
std::optional<ApiRealityResponse> ApiRealityService::declineOrRefuse(const HttpUri& url,
                                                                     const ApiTransportDocument* document,
                                                                     const HttpHeaders& headers) const {
  if (!isFallbackAllowed(url, document, headers)) throw ApiRealityFallbackDisabledException();
  return std::nullopt;
}

std::string ApiRealityService::transportConfigPath() const {
  // Percent-encoding turns a slash in the id into %2F, so the id stays a single path segment.
  return std::string(kTransportConfigPath) + QUrl::toPercentEncoding(QString::fromStdString(airportId_)).toStdString() +
         ".json";
}

// Deliberately narrow, because a match lifts the enabled and validity checks in request() and
// lowers the response limit to the fetch size. An extra header, a query or a body is enough to
// make the call an ordinary one.
bool ApiRealityService::isTransportConfigFetch(const ApiRealityCall& call) const {
  if (!call.explicitDocument || call.method != "GET" || !call.body.empty() || call.url.query ||
      call.url.path != transportConfigPath()) {
    return false;
  }
  return std::all_of(call.headers.begin(), call.headers.end(), [](const auto& header) {
    const std::string name = toLowerAscii(header.first);
    return name == "x-airport-id" || name == "user-agent";
  });
}

// The sticky choice is dropped only if it names this very entry; the failure of another entry
// leaves the preference alone.
void ApiRealityService::markEntryFailed(const ApiTransportEntry& entry) {
  auto sticky = stickyEntries_.find(airportId_);
  if (sticky != stickyEntries_.end() && sticky->second == entry.key()) stickyEntries_.erase(sticky);
  forgetHost_(entry.address);
}

bool ApiRealityService::isSuppressed() const { return suppressedUntil_ && clock_.monotonicNow() < *suppressedUntil_; }

std::vector<std::string> ApiRealityService::hintAddresses(const ApiTransportEntry& entry,
                                                          const ApiTransportDocument* document) const {
  const std::string host = normalizeApiHost(entry.address);
  std::vector<const ApiTransportDocument*> seen;
  std::vector<std::string> joined;
  for (const ApiTransportDocument* source : {builtIn_.get(), current_.get(), lastWithEntries_.get(), document}) {
    // Several of these pointers often share one document; skipping those already seen keeps its
    // hints from being joined twice.
    if (!source || std::find(seen.begin(), seen.end(), source) != seen.end()) continue;
    seen.push_back(source);
    auto hint = source->addressHints().find(host);
    if (hint != source->addressHints().end()) joined.insert(joined.end(), hint->second.begin(), hint->second.end());
  }
  return normalizeApiAddresses(joined);
}

// Failure and timeout both give an empty list, so the caller carries on with the address hints
// alone.
QCoro::Task<std::vector<std::string>> ApiRealityService::resolveWithin(std::string host, microseconds limit) {
  try {
    auto resolving = withTimeout(resolveHost_(std::move(host)), timerLimit(limit), clock_);
    co_return co_await std::move(resolving);
  } catch (const std::exception&) {
    co_return std::vector<std::string>{};
  }
}

// Splits the remaining connect time among the entries left, holding back a quarter of it or 200
// ms, whichever is less. With 4 s left and three entries, 3.8 s are available and the fair share
// is 1.27 s; the first attempt aims for 3.8 - 1.4 = 2.4 s and gets it. The index must be below
// count, or the division fails.
microseconds ApiRealityService::attemptBudget(microseconds connectRemaining, microseconds connectBudget,
                                              std::size_t count, std::size_t index, int attempts,
                                              std::size_t maxAttempts) {
  const microseconds reserve = std::min(connectRemaining / 4, kReserveCap);
  const microseconds avail = connectRemaining - reserve;
  const microseconds fair = avail / static_cast<std::int64_t>(count - index);
  const microseconds target =
      attempts > 0 ? kLaterAttempt
                   : std::clamp(count - index > 1 && maxAttempts > 1 ? avail - kLeftForOthers : avail, kLaterAttempt,
                                kFirstAttemptMax);
  // A whole budget under 2.2 s is shared evenly, since one attempt at the usual minimum would use
  // it all up. For 2 s and two entries, the first gets 0.9 s.
  const microseconds chosen = connectBudget < kLaterAttempt ? fair : std::max(fair, target);
  return std::min({chosen, kAttemptCap, avail});
}

// Empty means that the core could not be loaded or gave no reply. A malformed reply throws from
// parseRealityReply(), which request() treats as an unknown outcome.
QCoro::Task<std::optional<json>> ApiRealityService::nativeRequest(json request) {
  auto loading = loadCore();
  if (!co_await std::move(loading)) co_return std::nullopt;
  std::optional<std::string> text = realityRequestText(std::move(request));
  if (!text) co_return realityBodyLimitReply();
  auto calling = core_.apiRealityRequest(std::move(*text));
  std::optional<std::string> reply = co_await std::move(calling);
  if (!reply) co_return std::nullopt;
  co_return parseRealityReply(*reply);
}

QCoro::Task<std::optional<ApiRealityResponse>> ApiRealityService::request(HttpUri url, std::string method,
                                                                          std::optional<microseconds> connectBudget,
                                                                          HttpHeaders headers, microseconds timeout,
                                                                          ApiRealityRequestOptions options) {
  ApiRealityCall call;
  call.url = std::move(url);
  call.method = std::move(method);
  call.headers = std::move(headers);
  call.body = std::move(options.body);
  call.timeout = timeout;
  call.connectBudget = connectBudget;
  call.isCancelled = std::move(options.isCancelled);
  call.preferFallbackWhenSuppressed = options.preferFallbackWhenSuppressed;
  auto carrying = request(std::move(call));
  co_return co_await std::move(carrying);
}

QCoro::Task<std::optional<ApiRealityResponse>> ApiRealityService::request(ApiRealityCall call) {
  const Stopwatch stopwatch{clock_, clock_.monotonicNow()};
  const auto startedWall = clock_.now();
  // A connect budget longer than the whole timeout is replaced by the timeout. Both count from the
  // same start, so loading, refreshing and resolving use up connect time too.
  const microseconds connectBudget =
      call.connectBudget && *call.connectBudget <= call.timeout ? *call.connectBudget : call.timeout;
  auto remaining = [&] { return call.timeout - stopwatch.elapsed(); };
  auto connectRemaining = [&] { return connectBudget - stopwatch.elapsed(); };
  auto cancelled = [&] { return call.isCancelled && call.isCancelled(); };
  // Evaluated at each use, because current_ can change while this coroutine is suspended.
  auto given = [&] { return call.explicitDocument ? call.explicitDocument : current_; };
  auto decline = [&](const std::shared_ptr<const ApiTransportDocument>& document) {
    return declineOrRefuse(call.url, document.get(), call.headers);
  };

  if (remaining() <= microseconds(0) || cancelled() || connectRemaining() <= microseconds(0)) co_return decline(given());

  bool timedOut = false;
  try {
    auto loading = withTimeout(loadBuiltInDocument(), timerLimit(connectRemaining()), clock_);
    co_await std::move(loading);
  } catch (const TimeoutException&) {
    timedOut = true;
  }
  if (timedOut || remaining() <= microseconds(0) || cancelled()) co_return decline(given());

  std::shared_ptr<const ApiTransportDocument> document = given();
  const std::string origin = originOf(call.url);
  // Only requests bound for the API itself trigger a refresh. An origin known just from the
  // built-in document counts too, so a newer document that dropped it can still be renewed.
  if (call.allowRefresh && document && airportHeaderMatches(call.headers) &&
      (contains(document->origins(), origin) || contains(builtInOrigins_, origin)) &&
      call.url.path.rfind(kApiPathPrefix, 0) == 0) {
    if (!refreshInFlight_ && (!nextRefreshAt_ || clock_.now() >= *nextRefreshAt_)) {
      // Kept in a member so the refresh can outlive this request, which goes on without waiting if
      // its document is still valid.
      pendingRefresh_.emplace(fetchTransportConfig());
    }
    if (!document->isCurrent(clock_.now()) && pendingRefresh_) {
      try {
        auto refreshing = withTimeout(*pendingRefresh_, timerLimit(connectRemaining()), clock_);
        co_await std::move(refreshing);
      } catch (const TimeoutException&) {
        timedOut = true;
      }
      if (timedOut || remaining() <= microseconds(0) || cancelled()) co_return decline(document);
      // The refresh may have installed a successor; the old pointer would still refer to the
      // expired document.
      document = current_;
    }
  }

  const bool configFetch = isTransportConfigFetch(call);
  // The config fetch is excused from being enabled and current, but not from the route conditions.
  if (!document || !((document->enabled() && document->isCurrent(clock_.now())) || configFetch) ||
      !routeConditions(call.url, *document, call.headers)) {
    co_return decline(document);
  }

  // While the route is suppressed and fallback is allowed, a config fetch or a bodiless GET that
  // prefers fallback is declined at once. Other requests still get a single attempt, which can end
  // the suppression early.
  const bool shortcut = isSuppressed() && isFallbackAllowed(call.url, document.get(), call.headers);
  if (shortcut && (configFetch || (call.method == "GET" && call.body.empty() && call.preferFallbackWhenSuppressed))) {
    co_return decline(document);
  }
  const std::size_t count = document->entries().size();
  const std::size_t maxAttempts = shortcut ? 1 : count;

  // The entry that last succeeded goes first and the rest keep document order. The pointers refer
  // into the document, which the local shared pointer keeps alive throughout.
  std::vector<const ApiTransportEntry*> order;
  const auto sticky = stickyEntries_.find(airportId_);
  for (const ApiTransportEntry& entry : document->entries()) {
    if (sticky != stickyEntries_.end() && entry.key() == sticky->second) order.push_back(&entry);
  }
  for (const ApiTransportEntry& entry : document->entries()) {
    if (sticky == stickyEntries_.end() || entry.key() != sticky->second) order.push_back(&entry);
  }

  // Wall-clock start plus the full timeout, computed once so that every attempt carries the same
  // deadline.
  const std::int64_t deadlineUnixMs =
      std::chrono::duration_cast<milliseconds>(startedWall.time_since_epoch()).count() +
      std::chrono::duration_cast<milliseconds>(call.timeout).count();
  int attempts = 0;
  std::size_t noAddressCount = 0;
  bool connectFailure = false;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const ApiTransportEntry& entry = *order[i];
    if (remaining() <= microseconds(0) || cancelled() || connectRemaining() <= microseconds(0) ||
        static_cast<std::size_t>(attempts) >= maxAttempts) {
      break;
    }
    const std::vector<std::string> hints = hintAddresses(entry, document.get());
    const microseconds budget = attemptBudget(connectRemaining(), connectBudget, count, i, attempts, maxAttempts);
    const Stopwatch attempt{clock_, clock_.monotonicNow()};
    // With hints at hand, resolving may take only half the budget, leaving the rest for
    // connecting: 1.5 s of 3 s. Without hints there is nothing to connect to until an address is
    // found, so it may take all of it.
    auto resolving = resolveWithin(entry.address, hints.empty() ? budget : budget / 2);
    std::vector<std::string> candidates = co_await std::move(resolving);
    candidates.insert(candidates.end(), hints.begin(), hints.end());
    std::vector<std::string> addresses = normalizeApiAddresses(candidates);
    if (cancelled()) co_return decline(document);
    // An entry without addresses does not count as an attempt, so it does not use up the single
    // try allowed under suppression.
    if (addresses.empty()) {
      markEntryFailed(entry);
      ++noAddressCount;
      if (remaining() <= microseconds(0) || cancelled()) break;
      continue;
    }
    if (remaining() <= microseconds(0) || cancelled()) break;
    // Resolving used up this entry's time. It is passed over without being marked as failed, and
    // adds nothing to either ground for suppression below.
    if (budget - attempt.elapsed() < kShortestAttempt) continue;
    addresses.resize(std::min<std::size_t>(addresses.size(), attempts == 0 ? 4 : 8));

    json native = buildRealityRequest({.entry = entry,
                                       .addresses = addresses,
                                       .url = call.url,
                                       .scope = document->scope(),
                                       .method = call.method,
                                       .headers = call.headers,
                                       .body = call.body,
                                       .remaining = remaining(),
                                       .attemptRemaining = budget - attempt.elapsed(),
                                       .deadlineUnixMs = deadlineUnixMs,
                                       .transportConfigFetch = configFetch});
    std::optional<json> reply;
    bool uncertain = false;
    try {
      // Bounded by the whole call's remaining time, not by the attempt's budget: that limits
      // connecting only, and a request already sent must be given time to answer.
      auto carrying = withTimeout(nativeRequest(std::move(native)), timerLimit(remaining()), clock_);
      reply = co_await std::move(carrying);
    } catch (const std::exception&) {
      uncertain = true;
    }
    // The request may have reached the server, so declining here could make the caller send it a
    // second time.
    if (uncertain) {
      logLine("native request outcome unknown");
      throw ApiRealityRequestUncertain();
    }
    if (!reply) {
      markEntryFailed(entry);
      co_return decline(document);
    }

    const json& error = valueAt(*reply, "error");
    if (error.is_object()) {
      const json& mayHaveSent = valueAt(error, "may_have_sent");
      // Only an explicit false allows another entry to be tried; a missing or non-boolean value is
      // read as possibly sent.
      if (!(mayHaveSent.is_boolean() && !mayHaveSent.get<bool>())) throw ApiRealityRequestUncertain();
      markEntryFailed(entry);
      const json& code = valueAt(error, "code");
      // A timeout counts against the route only if the attempt had at least 2.2 s, since a shorter
      // one may fail on a working path. Other codes, such as "body_limit", never count.
      if (budget >= kLaterAttempt && (code == "connect_timeout" || code == "authentication_or_connect")) {
        connectFailure = true;
      }
      ++attempts;
      continue;
    }

    const json& response = valueAt(*reply, "response");
    const std::optional<std::int64_t> status =
        response.is_object() && valueAt(response, "status").is_number_integer()
            ? std::optional<std::int64_t>(valueAt(response, "status").get<std::int64_t>())
            : std::nullopt;
    const json& headers = valueAt(response, "headers");
    const json& body = valueAt(response, "body");
    // The upper bound keeps the cast to int below from overflowing. A malformed response is
    // uncertain rather than failed, because the server may have acted on the request.
    if (!status || *status < 100 || *status > INT32_MAX || !headers.is_object() || !body.is_binary()) {
      throw ApiRealityRequestUncertain();
    }
    ApiRealityResponse carried;
    carried.status = static_cast<int>(*status);
    for (auto header = headers.begin(); header != headers.end(); ++header) {
      if (!header->is_string()) throw ApiRealityRequestUncertain();
      carried.headers.emplace_back(header.key(), header->get<std::string>());
    }
    carried.body.assign(body.get_binary().begin(), body.get_binary().end());
    // Success makes this entry the first choice next time and lifts any suppression.
    stickyEntries_[airportId_] = entry.key();
    suppressedUntil_.reset();
    co_return carried;
  }

  // Suppresses the route after a genuine connect failure or when no entry had an address, which
  // includes a document with no entries (0 == 0). A cancelled call proves nothing about the route
  // and leaves it open.
  if (!cancelled() && (connectFailure || noAddressCount == count)) {
    suppressedUntil_ = clock_.monotonicNow() + kSuppression;
    logLine("REALITY route suppressed for " + std::to_string(kSuppression.count()) + " s");
  }
  co_return decline(document);
}

}  // namespace kq
