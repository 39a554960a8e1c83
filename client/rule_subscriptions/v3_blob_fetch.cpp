/*
 * Downloads a rule blob for the signed-in device and hands it out only if size, digests and scope
 * all hold. The scope (airport, generations, device, key, session token) is captured first, then
 * checked before the request and again after verification. One start time feeds every network
 * wait, so sending, reading and draining share a single budget. The subscription variant validates
 * its identifiers, builds the address and delegates to the general download.
 */
#include "client/rule_subscriptions/v3_blob_fetch.h"

#include <chrono>

#include "client/account/session/api_config.h"
#include "client/account/session/session_data_cache.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/routing_exceptions.h"
#include "client/foundation/text/sha256_text.h"
#include "client/foundation/text/strings.h"
#include "client/panel/airport_service.h"
#include "client/routing/downloads/blob_body_reader.h"
#include "client/routing/downloads/rule_blob_http.h"
#include "client/routing/downloads/v3_rule_blob.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage.h"

namespace kq::AuthApi {
namespace {

using std::chrono::milliseconds;
using Started = std::chrono::steady_clock::time_point;

[[noreturn]] void overLimit() { throw HttpException("V3 rule blob exceeds size limit"); }

// What the request was started under; checked before sending and again before returning.
struct RequestScope {
  std::string airportId;
  std::int64_t configGeneration = 0;
  std::int64_t loginGeneration = 0;
  std::string deviceId;
  std::string keyId;
  std::string sessionToken;

  // Compares the captured values with the current state in the api and throws when they no longer
  // agree, so callers need no result to test.
  void check(const RuleBlobApi& api) const {
    V3RuleBlob::checkScope(api, airportId, configGeneration, deviceId, loginGeneration, keyId, sessionToken);
  }
};

QCoro::Task<RequestScope> captureScope(RuleBlobApi& api, std::string airportId) {
  RequestScope scope;
  scope.airportId = std::move(airportId);
  // The generations first: a sign-out or a new configuration during the reads below shows.
  scope.loginGeneration = api.sessionCache.generation();
  scope.configGeneration = api.airports.configGeneration();
  scope.deviceId = (co_await api.secureStore.read("device_id")).value_or("");
  // The key is requested only when no record is held yet, and the record is then looked up again.
  // A missing device id, key or token stays an empty string here and is left for the scope check
  // to refuse.
  if (!api.keys.currentKeyRecord()) co_await api.keys.currentKey();
  if (const auto& record = api.keys.currentKeyRecord()) scope.keyId = record->keyId;
  scope.sessionToken = (co_await api.credentials.getSessionToken()).value_or("");
  co_return scope;
}

// Every wait gets what is left of the request's budget; running out is the deadline failure.
QCoro::Task<PlatformHttpResponse> sendWithin(RuleBlobApi& api, rule_blob_http::RequestClient& client,
                                             PlatformHttpRequest request, Started started) {
  // Computed anew for this wait: if 10 s of 30 s are already spent, the client gets 20 s.
  const milliseconds limit = V3RuleBlob::remainingBudget(api, started);
  try {
    co_return co_await client.send(std::move(request), limit, api.clock);
  } catch (const TimeoutException&) {
  }
  // Replaces the client's timeout, which would name only the remaining slice, with one naming the
  // whole budget. Other exceptions pass through untouched.
  throw TimeoutException(V3RuleBlob::kRequestBudget, "V3 rule blob request deadline exceeded");
}

QCoro::Task<std::optional<std::string>> readWithin(RuleBlobApi& api, rule_blob_http::RequestClient& client,
                                                   Started started) {
  const milliseconds limit = V3RuleBlob::remainingBudget(api, started);
  try {
    co_return co_await client.read(limit, api.clock);
  } catch (const TimeoutException&) {
  }
  throw TimeoutException(V3RuleBlob::kRequestBudget, "V3 rule blob request deadline exceeded");
}

// Reads and discards the body up to its end. It can itself fail with the deadline error, which
// then takes the place of the refusal the caller was about to throw.
QCoro::Task<void> drain(RuleBlobApi& api, rule_blob_http::RequestClient& client, Started started) {
  for (;;) {
    const std::optional<std::string> piece = co_await readWithin(api, client, started);
    if (!piece) co_return;
  }
}

}  // namespace

QCoro::Task<BinaryBodyResponse> fetchV3Blob(RuleBlobApi& api, V3BlobRequest request) {
  // Checked before storage or network is touched. Both bounds are inclusive: limit 1 and limit
  // equal to the ceiling pass.
  if (request.limit < 1 || request.limit > request.ceiling) throw HttpException("invalid V3 blob size limit");
  const RequestScope scope = co_await captureScope(api, request.airportId);
  scope.check(api);

  // The budget starts after the scope is captured, so time spent reading storage and keys does not
  // count against it.
  const Started started = api.clock.monotonicNow();
  rule_blob_http::RequestClient client(api.http);
  PlatformHttpRequest get;
  get.url = request.uri;
  get.headers = {{"Authorization", "Bearer " + scope.sessionToken},
                 {"X-Airport-ID", request.airportId},
                 {"X-Device-ID", scope.deviceId},
                 {"X-Key-ID", scope.keyId},
                 {"Accept", request.accept},
                 {"Accept-Encoding", rule_blob_http::kAcceptEncoding}};
  if (request.etag && !request.etag->empty()) get.headers.emplace_back("If-None-Match", *request.etag);
  const PlatformHttpResponse response = co_await sendWithin(api, client, std::move(get), started);

  // Must come before the test for 200, or an unchanged blob would be reported as a failed fetch
  // and the caller could not tell that its cached copy still holds.
  if (response.status == 304) {
    co_await drain(api, client, started);
    throw RuleBlobNotModified();
  }
  if (response.status != 200) {
    co_await drain(api, client, started);
    throw HttpException("V3 rule blob fetch failed");
  }
  // An early refusal from the declared length, before reading. A response without a length passes
  // here and is held to the limit by the reader below.
  if (response.contentLength && *response.contentLength > static_cast<std::int64_t>(request.limit)) overLimit();

  BlobBodyReader reader(request.limit, rule_blob_http::isGzipEncoded(response));
  for (;;) {
    const std::optional<std::string> piece = co_await readWithin(api, client, started);
    if (!piece) break;
    if (!reader.append(*piece)) overLimit();
  }
  BinaryBodyResponse result;
  // Needed before hashing: finishing is also where a gzip stream that stopped early is reported.
  result.body = reader.finish();

  // Borrows the bytes of result.body, so the body must not change while this view is in use.
  const std::string_view bytes(reinterpret_cast<const char*>(result.body.data()), result.body.size());
  if (sha256Hex(bytes) != request.expectedDigest) throw HttpException("V3 rule blob digest mismatch");
  if (const auto digest = rule_blob_http::header(response, request.digestHeader)) {
    result.digest = toLowerAscii(trimmed(*digest));
    // The header value was trimmed and lower-cased but the expected one is compared as given, so
    // callers must pass lower-case hex. The header may have an expected digest of its own,
    // separate from that of the body.
    if (*result.digest != request.expectedHeaderDigest.value_or(request.expectedDigest))
      throw HttpException("V3 rule blob response digest mismatch");
  } else if (request.digestHeaderRequired) {
    throw HttpException("V3 rule blob response digest missing");
  }
  // Nothing is awaited between this check and the return, so the scope cannot move in between
  // through another coroutine on this thread.
  scope.check(api);
  if (const auto etag = rule_blob_http::header(response, "etag")) result.etag = trimmed(*etag);
  client.close();
  co_return result;
}

QCoro::Task<BinaryBodyResponse> fetchRuleSubscriptionBlob(RuleBlobApi& api, std::string airportId, std::string sha256) {
  constexpr std::size_t kSubscriptionBlobLimit = 10485760;
  // Normalised before validation because the value becomes both a path segment and the expected
  // digest; text such as "../" fails the digest test.
  const std::string identity = toLowerAscii(trimmed(sha256));
  if (!V3RuleBlob::isDigest(identity)) throw HttpException("invalid V3 subscription blob identity");
  const std::string airport = trimmed(airportId);
  if (!V3RuleBlob::isIdentity(airport)) throw HttpException("invalid V3 subscription airport identity");
  V3BlobRequest request;
  request.uri = V3RuleBlob::requestUri(api, {"api", "v3", "client", "rules", "subscription", identity + ".rlrb"});
  request.airportId = airport;
  request.expectedDigest = identity;
  request.limit = kSubscriptionBlobLimit;
  // The ceiling must be raised together with the limit: the default of 4194304 would make the
  // check in fetchV3Blob refuse 10485760.
  request.ceiling = kSubscriptionBlobLimit;
  auto fetching = fetchV3Blob(api, std::move(request));
  co_return co_await std::move(fetching);
}

}  // namespace kq::AuthApi
