/*
 * Sends a JSON query to the panel as a sealed and signed envelope and returns the decrypted
 * answer. sendQuery collects key, device id and headers, sendPrepared owns the body, sendHeld
 * interprets the answer, and _postJsonWithMiddlewareFailover tries the candidate origins in turn.
 * The airport id and login generation given by the caller are compared with the current scope
 * after the waits along this path, so an answer for an earlier login is dropped. Initialisation
 * and key refresh are shared state on the client: the first runs before a query is sealed, the
 * second may cause one resend.
 */
#include "client/panel/encrypted_http_client.h"

#include <set>


#include "client/foundation/async/timeout.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/classify/failure_recognition.h"
#include "client/foundation/classify/present_error.h"
#include "client/foundation/classify/request_ids.h"
#include "client/foundation/classify/server_clock.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/net/middleware_manager.h"
#include "client/panel/large_document.h"
#include "client/panel/panel_errors.h"
#include "client/panel/provider_capability_headers.h"
#include "client/panel/query_route.h"
#include "client/panel/request_scope.h"
#include "client/secure_storage/byte_codec.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage.h"
#include "client/telemetry/error_classification.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

constexpr std::size_t kMaxFailureReasons = 16;

// An exact-match list: sendQuery refuses a path that differs by as much as a trailing slash.
bool isQueryPath(const std::string& path) {
  static const std::set<std::string> paths{kV2QueryPath,
                                           kV3QueryPath,
                                           kPreAuthQueryPath,
                                           "/api/v3/client/telemetry",
                                           "/api/v3/client/crash-report",
                                           "/api/v3/client/diag/upload"};
  return paths.count(path) > 0;
}

// Absent, null and non-string members all give an empty string, so a caller cannot tell them from
// a member that is really empty.
std::string textMember(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An integer member, none when absent; a member of another type is a malformed answer.
std::optional<std::int64_t> integerMember(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (!it->is_number_integer()) throw FormatException(std::string("answer member \"") + key + "\" is not an integer");
  // Larger values are held at 2147483647. A code of 5000000000 thus stays a nonzero error and
  // survives the later cast to int, where it could otherwise turn into another code.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT32_MAX)) return INT32_MAX;
  return it->get<std::int64_t>();
}

json decodeObject(const std::string& text) {
  // With exceptions turned off, parse marks bad input as discarded, which is turned into the
  // FormatException used for malformed answers.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) throw FormatException("answer is not JSON");
  if (!value.is_object()) throw FormatException("answer is not a JSON object");
  return value;
}

}  // namespace

// Keeps the set of labels bounded: 503 gives "http_503", while 0 or 700 gives "http_other".
std::string middlewareFailureLabel(int status) {
  return status >= 100 && status <= 599 ? "http_" + std::to_string(status) : "http_other";
}

// Keeps the first 16 reasons; a 17th is dropped silently, so the list shows how a failover began,
// not how it ended.
void addFailureReason(std::vector<std::string>& reasons, std::string reason) {
  if (reasons.size() < kMaxFailureReasons) reasons.push_back(std::move(reason));
}

EncryptedHttpClient::EncryptedHttpClient(EncryptedHttpClientParts parts)
    : parts_(parts),
      capabilityHeaders_(std::make_unique<ProviderCapabilityHeaders>(parts.core)) {}

EncryptedHttpClient::~EncryptedHttpClient() = default;

// Throws when either the airport or the login generation has moved on. A coroutine may be
// suspended while the user switches or signs out, so call this after a co_await before using its
// result or sending anything.
void EncryptedHttpClient::ensureScopeCurrent(const std::string& airportId, std::int64_t generation) const {
  if (parts_.scope.currentAirportId() != airportId || parts_.scope.loginGeneration() != generation)
    throw RequestScopeSupersededException();
}

// The flag is set last, so a step that throws leaves the client uninitialised and a later query
// tries again. Secure storage comes first because the steps after it may read from it.
QCoro::Task<bool> EncryptedHttpClient::initialize(bool fast) {
  co_await parts_.secureStorage.ensureInitialized();
  if (parts_.mode == ClientBootstrapTransportMode::legacy) co_await parts_.middlewareManager.initialize();
  Bytes key = co_await parts_.keyManager.currentKey(fast);
  crypto_.setMasterKey(key);
  // The master key now lives in crypto_, so the local copy is cleared instead of lingering in
  // freed memory.
  wipe(key);
  initialised_ = true;
  co_return true;
}

// Returns at once when the client is ready. Otherwise the run goes through initFlight_, so that
// queries arriving together wait for one initialisation.
QCoro::Task<void> EncryptedHttpClient::awaitClientTransportReady(bool fast) {
  if (initialised_) co_return;
  InFlightFuture<bool>::Start start = [this, fast] { return initialize(fast); };
  const SharedTask<bool> ready =
      InFlightFuture<bool>::run(initFlight_, std::move(start), [this](const bool&) { return initialised_; });
  co_await ready;
}

// Drops the key, the ready flag and the pending run together. Leaving the flag set would make the
// next query skip initialize and go on without a master key in crypto_.
void EncryptedHttpClient::resetSession() {
  crypto_.wipeMasterKey();
  initialised_ = false;
  initFlight_.clear();
}

std::vector<std::string> EncryptedHttpClient::middlewareCandidates() const {
  return parts_.middlewareManager.middlewareCandidates(parts_.mode, parts_.scope.trustedApiOrigin());
}

void EncryptedHttpClient::noteDateHeader(const HttpResponseData& response) const {
  ServerClock::instance().recordDateHeader(firstHeaderValue(response.headers, "date"), parts_.clock.now());
}

namespace {
// A function-local static, so there is one hook for the whole process, shared by all clients and
// created on first use.
EncryptedHttpClient::ResponseHeaderHook& responseHeaderHook() {
  static EncryptedHttpClient::ResponseHeaderHook hook;
  return hook;
}
}  // namespace

void EncryptedHttpClient::setResponseHeaderHook(ResponseHeaderHook hook) { responseHeaderHook() = std::move(hook); }

// Checks the route, then gathers all that the request needs before handing over to sendPrepared. A
// resend after a key refresh enters here again, so key, headers and request context are built anew
// from the new key.
QCoro::Task<json> EncryptedHttpClient::sendQuery(json body, bool retryAllowed, std::string apiPath,
                                                 std::int64_t generation, std::string airportId,
                                                 QueryOptions options) {
  if (!isQueryPath(apiPath)) throw ArgumentError("apiPath: unsupported query route: " + apiPath);
  if (parts_.mode != ClientBootstrapTransportMode::legacy && apiPath == kV2QueryPath)
    throw StateError("legacy query disabled in required V3 mode");
  ensureScopeCurrent(airportId, generation);

  // Bound before the first wait. The epoch travels with the request, is replaced by what
  // reportFailure returns, and is handed back when a success is recorded.
  const std::int64_t affinityEpoch = parts_.middlewareManager.bindRequestAirport(airportId);
  co_await awaitClientTransportReady(false);
  ensureScopeCurrent(airportId, generation);

  Bytes key;
  // A supplied authority key replaces the key manager's key, and the comparison with expectedKeyId
  // below is then skipped.
  if (options.authorityKey) {
    key = *options.authorityKey;
  } else {
    key = co_await parts_.keyManager.currentKey();
    ensureScopeCurrent(airportId, generation);
  }
  const auto& record = parts_.keyManager.currentKeyRecord();
  const std::string keyId = record ? record->keyId : std::string();
  // An identity operation is tied to the key it began with. If the current key has another id, it
  // stops here, before anything is sent.
  if (!options.authorityKey && options.expectedKeyId && *options.expectedKeyId != keyId)
    throw StateError("identity operation key changed");
  if (options.authorityKey && options.authorityKey->size() != 32)
    throw StateError("invalid persisted client authority key");

  const std::string deviceId = (co_await parts_.secureStorage.read("device_id")).value_or("");
  ensureScopeCurrent(airportId, generation);
  if (options.expectedDeviceId && *options.expectedDeviceId != deviceId)
    throw StateError("identity operation device changed");

  // Kept in the options, which a resend takes over, so both attempts carry the same trace id.
  if (!options.traceId) options.traceId = newTraceId();
  body["trace_id"] = *options.traceId;

  const HttpHeaders extension = co_await envelopeExtensionHeaders();
  ensureScopeCurrent(airportId, generation);
  HttpHeaders capabilities;
  if (apiPath == kV3QueryPath || apiPath == kPreAuthQueryPath) {
    capabilities = co_await capabilityHeaders_->providerV3CapabilityHeaders();
    ensureScopeCurrent(airportId, generation);
  }

  // The expected id wins. It can differ from the manager's current id only with an authority key,
  // since the check above has stopped the other case.
  const std::string usedKeyId = options.expectedKeyId.value_or(keyId);
  auto context = RequestContext::create(airportId + "/" + std::to_string(generation) + "/" + usedKeyId,
                                        options.scope, parts_.clock);

  HttpHeaders headers;
  setHeader(headers, "X-Device-ID", deviceId);
  setHeader(headers, "X-Key-ID", usedKeyId);
  setHeader(headers, "X-Airport-ID", airportId);
  for (const auto& [name, value] : extension) setHeader(headers, name, value);
  for (const auto& [name, value] : capabilities) setHeader(headers, name, value);
  for (const auto& [name, value] : options.extraHeaders) setHeader(headers, name, value);

  // Copied now because options is moved into sendPrepared, while the id is still needed if that
  // call fails.
  const std::string traceId = *options.traceId;
  std::exception_ptr failure;
  try {
    json answer = co_await sendPrepared(std::move(body), retryAllowed, std::move(apiPath), generation, airportId,
                                        std::move(options), std::move(key), std::move(headers), affinityEpoch, context);
    co_return answer;
  } catch (...) {
    failure = std::current_exception();
  }
  // The ids are attached outside the handler to the captured exception, whatever its type, so the
  // caller can match a failure to its request.
  attachTraceIdToError(failure, traceId);
  attachRequestIdToError(failure, context->ridRecord());
  std::rethrow_exception(failure);
}

// Holds the body in shared ownership for the whole exchange, and frees a large one on a worker
// whether the exchange succeeded or failed.
QCoro::Task<json> EncryptedHttpClient::sendPrepared(json body, bool retryAllowed, std::string apiPath,
                                                    std::int64_t generation, std::string airportId,
                                                    QueryOptions options, Bytes key, HttpHeaders headers,
                                                    std::int64_t affinityEpoch,
                                                    std::shared_ptr<RequestContext> context) {
  // Measured before the body is moved into held, as nothing would be left to measure afterwards.
  const bool large = isLargeDocument(body);
  auto held = std::make_shared<json>(std::move(body));
  std::exception_ptr failure;
  json answer;
  try {
    answer = co_await sendHeld(held, large, retryAllowed, std::move(apiPath), generation, std::move(airportId),
                               std::move(options), std::move(key), std::move(headers), affinityEpoch,
                               std::move(context));
  } catch (...) {
    // C++ forbids co_await inside a catch handler, so the failure is stored and rethrown after the
    // release below.
    failure = std::current_exception();
  }
  if (large) {
    // Freeing a 200,000-host body holds the UI thread tens of ms.
    auto release = [last = std::move(held)]() mutable { last.reset(); };
    co_await runOnWorker(std::move(release), "kq-panel-release");
  }
  if (failure) std::rethrow_exception(failure);
  co_return answer;
}

// Takes one of three routes: a small body is sealed on the calling thread, a large one by
// sealLargeBody if that is set, or else on a worker of its own.
QCoro::Task<std::string> EncryptedHttpClient::seal(std::shared_ptr<const json> body, bool large, const Bytes& key) {
  // The clock is read here: a worker touches nothing but its own copies.
  const std::int64_t timestamp = envelopeTimestamp(parts_.clock);
  if (!large) co_return sealRequestText(*body, key, timestamp);
  // Printing, AES-GCM, base64 and the HMAC of a 5 MB body cost the UI thread 100 ms and more.
  std::function<std::string()> work = [body = std::move(body), key = Bytes(key), timestamp]() mutable {
    std::string text = sealRequestText(*body, key, timestamp);
    // The worker has its own copy of the key and clears it when the text is ready; the caller's
    // key stays intact for the next attempt.
    wipe(key);
    return text;
  };
  if (parts_.sealLargeBody) {
    auto sealing = parts_.sealLargeBody(std::move(work));
    co_return co_await std::move(sealing);
  }
  auto sealing = runOnWorker(std::move(work), "kq-panel-seal");
  co_return co_await std::move(sealing);
}

// Reads the answer from the outside in: size limit, HTTP status, outer code, decryption, then the
// inner code. A layer is looked at only after the one around it has passed.
QCoro::Task<json> EncryptedHttpClient::sendHeld(std::shared_ptr<json> held, bool large, bool retryAllowed,
                                                std::string apiPath, std::int64_t generation, std::string airportId,
                                                QueryOptions options, Bytes key, HttpHeaders headers,
                                                std::int64_t affinityEpoch, std::shared_ptr<RequestContext> context) {
  json& body = *held;
  const std::string action = textMember(body, "a");
  // Sealed anew for every attempt: a resend never repeats a nonce, timestamp or signature.
  std::function<QCoro::Task<std::string>()> sealBody = [this, held, large, &key] { return seal(held, large, key); };
  MiddlewareFailoverResult result =
      co_await _postJsonWithMiddlewareFailover(retryAllowed, apiPath, sealBody, headers, affinityEpoch,
                                               options.statusClassifier, generation, airportId, context);
  ensureScopeCurrent(airportId, generation);
  const HttpResponseData& response = result.response;
  if (responseHeaderHook()) responseHeaderHook()(apiPath, response.status, response.headers);

  const auto mutation = body.find("o");
  const bool durable = mutation != body.end() && mutation->is_object();
  // The limit applies to identity requests without an object in "o", and comes before parsing and
  // decryption so that an oversized answer costs neither.
  if (options.expectedKeyId && !durable && response.body.size() > kIdentityAnswerLimit) {
    EncryptedHttpException::Fields fields;
    fields.message = "identity response exceeds size limit";
    fields.code = 500;
    fields.integrityFailure = true;
    throw EncryptedHttpException(std::move(fields));
  }
  if (response.status != 200) throw httpAnswerFailure(response.status, response.body, response.headers);

  // Reuses the document parsed during failover. Without one the body is parsed here, and a final
  // 200 answer that is not a JSON object ends as a FormatException.
  const json outer = result.json ? std::move(*result.json) : decodeObject(response.body);
  const std::int64_t code = integerMember(outer, "code").value_or(0);
  if (code != 0) {
    // These two codes lead to a key refresh and one resend. The resend has allowKeyRefresh off, so
    // a second 1001 is raised as an error instead of looping. A request with an expected key id
    // never refreshes, as it must stay with its key. If the refresh gives false, the original code
    // is raised below.
    if ((code == 1001 || code == 1005) && options.allowKeyRefresh && !options.expectedKeyId) {
      const bool refreshed = co_await refreshKeyLocked();
      if (refreshed) {
        ensureScopeCurrent(airportId, generation);
        QueryOptions resend = std::move(options);
        resend.allowKeyRefresh = false;
        json answer = co_await sendQuery(std::move(body), retryAllowed, std::move(apiPath), generation, airportId,
                                         std::move(resend));
        co_return answer;
      }
    }
    raiseForCode(static_cast<int>(code), outer);
  }

  // Opened with the key that sealed this request, not the manager's current one, which may have
  // been replaced during the wait.
  std::string text = decryptResponseEnvelope(outer, key, parts_.clock);
  // The hook sees the decrypted text first, then the check may reject it by throwing, and only
  // then is it parsed. With decodeOnWorker both run on the worker thread, so they must not touch
  // state that belongs to the UI thread.
  const auto open = [hook = std::move(options.answerTextHook), check = std::move(options.answerTextCheck)](
                        const std::string& opened) {
    if (hook) hook(opened);
    if (check) check(opened);
    return decodeObject(opened);
  };
  json inner;
  if (options.decodeOnWorker) {
    // The large answers: the core's check of a 4 MiB answer alone takes about 50 ms.
    auto work = [open, owned = std::move(text)] { return open(owned); };
    inner = co_await runOnWorker(std::move(work), "kq-panel-decode");
  } else {
    inner = open(text);
  }
  ensureScopeCurrent(airportId, generation);

  // A missing "c" counts as -1 and fails, whereas a missing outer "code" counts as 0: a decrypted
  // answer has to state its success.
  if (integerMember(inner, "c").value_or(-1) != 0) throw innerAnswerFailure(inner, response.headers, 200);

  if (parts_.scope.currentAirportId() == airportId && parts_.scope.loginGeneration() == generation) {
    // Recorded only now, after decryption and an inner code of 0. That is stronger than
    // reportSuccess, which failover calls before the envelope has been opened. The body is still
    // whole here, because the path that moves it away has already returned.
    const bool hasSession = !textMember(body, "s").empty();
    const bool signIn = action == "auth.login" || action == "auth.token_login" || action == "auth.register";
    parts_.middlewareManager.recordValidatedSuccess(result.baseUrl, generation, airportId, hasSession, signIn,
                                                    result.affinityEpoch);
  }
  co_return inner;
}

// Tries the origins in order until one gives a final answer. Connect failures, retryable statuses
// and 200 answers that are not JSON objects move on to the next; on the last origin a failure is
// thrown, while an answer is returned for sendHeld to judge.
QCoro::Task<MiddlewareFailoverResult> EncryptedHttpClient::_postJsonWithMiddlewareFailover(
    bool retryAllowed, std::string apiPath, std::function<QCoro::Task<std::string>()> sealBody, HttpHeaders headers,
    std::int64_t affinityEpoch, StatusClassifier statusClassifier, std::int64_t generation, std::string airportId,
    std::shared_ptr<RequestContext> requestContext) {
  ensureScopeCurrent(airportId, generation);
  const std::vector<std::string> candidates = middlewareCandidates();
  if (candidates.empty()) throw EncryptedHttpException(0, "No middleware available");

  MiddlewareFailoverSummary record;
  record.totalCandidates = static_cast<int>(candidates.size());
  const auto noteClass = [&record](std::string reason) { addFailureReason(record.attempts, std::move(reason)); };
  // Called only where a transport failure is about to be rethrown, so a run that ends with an
  // answer stores no summary.
  const auto storeRecord = [this, &record] {
    record.recordedAt = parts_.clock.now();
    MiddlewareFailoverSummary::record(record);
  };

  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& origin = candidates[i];
    // With three candidates and retries allowed this is true for the first two. Without retries
    // the first outcome is final.
    const bool moveOn = retryAllowed && i + 1 < candidates.size();
    HttpResponseData response;
    std::exception_ptr failure;
    try {
      ensureScopeCurrent(airportId, generation);
      auto sealing = sealBody();
      std::string sealed = co_await std::move(sealing);
      // The scope may have changed while a large body was sealed: a superseded request sends nothing.
      ensureScopeCurrent(airportId, generation);
      HttpHeaders sent = requestContext->withRequestIdHeader(headers);
      auto posting = parts_.http.postJsonText(origin + apiPath, std::move(sealed), std::move(sent), kAttemptTimeout);
      response = co_await std::move(posting);
      requestContext->markSent();
      ensureScopeCurrent(airportId, generation);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      ApiAttemptTrace::noteError(requestContext->attemptTrace(), failure);
      const bool dns = isHostLookupFailure(failure);
      noteClass(transportFailureClass(failure, dns));
      // Other failures do not prove that the request never arrived, so sending it to another
      // origin could carry it out twice. Errors from sealing and from the scope checks in the try
      // block pass through this test too.
      if (!isConnectFailure(failure)) {
        storeRecord();
        std::rethrow_exception(failure);
      }
      ++record.candidatesTried;
      if (dns) ++record.dnsFailures;
      affinityEpoch = parts_.middlewareManager.reportFailure(origin, generation, airportId, affinityEpoch);
      if (moveOn) continue;
      storeRecord();
      std::rethrow_exception(failure);
    }

    std::optional<json> decoded;
    if (response.status == 200) {
      json value = json::parse(response.body, nullptr, false);
      if (value.is_object()) decoded = std::move(value);
    }
    // A status other than 200 counts as readable whatever its body holds, since sendHeld turns it
    // into an error. For a 200 the body must be a JSON object.
    const bool isJson = response.status != 200 || decoded;
    if (isJson) {
      noteDateHeader(response);
      record.httpStatusSeen = true;
    }
    // A provider's decision to fall back is final: another origin would answer the same.
    if (isRetryableMiddlewareStatus(response.body, statusClassifier, response.status)) {
      noteClass(middlewareFailureLabel(response.status));
      affinityEpoch = parts_.middlewareManager.reportFailure(origin, generation, airportId, affinityEpoch);
      if (moveOn) continue;
      co_return MiddlewareFailoverResult{origin, std::move(response), affinityEpoch, std::nullopt};
    }
    if (isJson) {
      parts_.middlewareManager.reportSuccess(origin, airportId);
      co_return MiddlewareFailoverResult{origin, std::move(response), affinityEpoch, std::move(decoded)};
    }
    // A 200 whose body is no JSON object, for example an HTML page or "[1]", is held against the
    // origin.
    noteClass("non_json");
    affinityEpoch = parts_.middlewareManager.reportFailure(origin, generation, airportId, affinityEpoch);
    if (moveOn) continue;
    co_return MiddlewareFailoverResult{origin, std::move(response), affinityEpoch, std::nullopt};
  }
  // The last candidate always returns or throws above.
  throw StateError("middleware failover ended without an answer");
}

// Lets one refresh run at a time. The first caller stores its future before it suspends, and
// callers that come later wait for that result, including its exception.
QCoro::Task<bool> EncryptedHttpClient::refreshKeyLocked() {
  if (keyRefresh_) {
    const SharedTask<bool> running = *keyRefresh_;
    co_return co_await running;
  }
  Completer<bool> promise;
  const SharedTask<bool> own = promise.future();
  keyRefresh_ = own;
  bool refreshed = false;
  std::exception_ptr failure;
  try {
    refreshed = co_await runKeyRefresh();
  } catch (...) {
    failure = std::current_exception();
  }
  // Cleared before the promise is settled, so a waiter that resumes and asks again starts a new
  // refresh instead of getting the finished one.
  if (keyRefresh_ && *keyRefresh_ == own) keyRefresh_.reset();
  if (failure) {
    promise.fail(failure);
    std::rethrow_exception(failure);
  }
  promise.complete(refreshed);
  co_return refreshed;
}

// A timeout and a refused refresh both give false, and sendHeld then raises the code that started
// it. Other exceptions pass to the caller and the waiters.
QCoro::Task<bool> EncryptedHttpClient::runKeyRefresh() {
  bool refreshed = false;
  try {
    refreshed = co_await withTimeout(parts_.keyManager.tryRefreshKey(), kKeyRefreshTimeout, parts_.clock);
  } catch (const TimeoutException&) {
    appLog("[EncryptedHttp] Key refresh timed out after 30s; releasing lock with false so waiters retry rather than "
           "propagate timeout");
    co_return false;
  }
  if (!refreshed) co_return false;
  // The new key is read back from the manager so that crypto_ does not go on with the old one.
  const Bytes key = co_await parts_.keyManager.currentKey();
  crypto_.setMasterKey(key);
  co_return true;
}

// The extension is optional: if the core cannot be loaded or has no validator, the header is left
// out and the query goes on.
QCoro::Task<HttpHeaders> EncryptedHttpClient::envelopeExtensionHeaders() {
  bool loaded = false;
  try {
    loaded = co_await parts_.core.ensureLoaded();
  } catch (...) {
    loaded = false;
  }
  if (!loaded || !parts_.core.hasResponseValidator()) co_return HttpHeaders{};
  // Probed once, and a negative result is kept too. A failed load returns earlier and caches
  // nothing, so the next query tries again.
  if (!envelopeExtension_) envelopeExtension_ = probeEnvelopeExtension();
  co_return *envelopeExtension_ ? HttpHeaders{{"X-KQ-Envelope-Ext", "1"}} : HttpHeaders{};
}

// Feeds the core sample answers with extra top-level members, "reason" and "envelope_ext_probe".
// All three must be accepted; otherwise the header would announce a form of answer that the core
// rejects.
bool EncryptedHttpClient::probeEnvelopeExtension() {
  const json removed{{"v", 2}, {"c", 2002}, {"d", json::object()}, {"m", "此设备已被移除，请重新登录"},
                     {"reason", "device_removed"}};
  const json caps{{"v", 2}, {"c", 0}, {"d", {{"caps", json::object()}}}, {"m", ""}, {"envelope_ext_probe", true}};
  return parts_.core.accepts("user.info", removed.dump()) && parts_.core.accepts("device.heartbeat", removed.dump()) &&
         parts_.core.accepts("system.caps", caps.dump());
}

}  // namespace kq
