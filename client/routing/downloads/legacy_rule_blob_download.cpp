/*
 * Downloads a rule blob in one coroutine. It fetches the session token, decides from the URL's
 * scheme and host whether to attach it, sends the GET, judges the status and declared length, and
 * then passes the body piece by piece through BlobBodyReader. The waits for the head and for each
 * piece run against the clock in the api argument, and running out of time is reported with a
 * message naming the phase that stalled.
 */
#include "client/routing/downloads/legacy_rule_blob_download.h"

#include <chrono>

#include "client/account/session/api_config.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/errors/app_exception.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/routing_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"
#include "client/net/http_uri.h"
#include "client/routing/downloads/blob_body_reader.h"
#include "client/routing/downloads/rule_blob_http.h"

namespace kq {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kHeadLimit{15000};
// The body has no overall limit; a body that stops moving must still end, or every refresh that
// joins this one waits with it.
constexpr milliseconds kIdleLimit{30000};
constexpr const char* kAccept = "application/vnd.tessoran.rules+bin, application/octet-stream";

std::optional<std::string> hostOf(const std::string& url) {
  try {
    std::string host = HttpUri::parse(trimmed(url)).host;
    if (host.empty()) return std::nullopt;
    return toLowerAscii(host);
  } catch (const FormatException&) {
    return std::nullopt;
  }
}

}  // namespace

bool isMiddlewareAllowlistedHost(const RuleBlobApi& api, const std::string& uri) {
  const auto host = hostOf(uri);
  // The host check has to come first: two empty optionals compare equal, so a malformed uri would
  // otherwise match a malformed allow-list entry.
  if (!host || !api.allowlistUrls) return false;
  for (const std::string& url : api.allowlistUrls())
    if (hostOf(url) == host) return true;
  return false;
}

namespace VantelV2Api {

QCoro::Task<BinaryBodyResponse> fetchRoutingRulesBinaryBody(RuleBlobApi& api, std::string url,
                                                            std::optional<std::string> ifNoneMatch) {
  // Having no token is not an error; the request then goes out without an Authorization header.
  const std::string token = (co_await api.credentials.getSessionToken()).value_or("");
  HttpUri uri;
  try {
    uri = HttpUri::parse(url);
  } catch (const FormatException&) {
    // Without the text: a blob URL may carry a signature.
    throw FormatException("routing_rules binary URL is malformed");
  }
  const bool allowed = uri.scheme == "https" && isMiddlewareAllowlistedHost(api, url);
  // Logged only when there was a token to hold back.
  if (!allowed && !token.empty())
    appLog("[VantelV2Api] fetchRoutingRulesBinaryBody host " + uri.host +
           " not in middleware allowlist; bearer suppressed");

  rule_blob_http::RequestClient client(api.http);
  PlatformHttpRequest get;
  get.url = url;
  get.headers = {{"Accept", kAccept}, {"Accept-Encoding", rule_blob_http::kAcceptEncoding}};
  if (allowed && !token.empty()) get.headers.emplace_back("Authorization", "Bearer " + token);
  if (ifNoneMatch && !ifNoneMatch->empty()) get.headers.emplace_back("If-None-Match", *ifNoneMatch);

  // A timeout leaves this empty and is thrown anew below with this download's own wording; other
  // exceptions pass straight through.
  std::optional<PlatformHttpResponse> answered;
  try {
    answered = co_await client.send(std::move(get), kHeadLimit, api.clock);
  } catch (const TimeoutException&) {
  }
  if (!answered) throw TimeoutException(kHeadLimit, "routing_rules binary fetch got no response");
  const PlatformHttpResponse response = std::move(*answered);
  appLog("[VantelV2Api] fetchRoutingRulesBinaryBody HTTP " + std::to_string(response.status));

  // Tested ahead of the range check, which would turn a 304 into a plain HttpException.
  if (response.status == 304) throw RuleBlobNotModified();
  if (response.status < 200 || response.status >= 300)
    throw HttpException("routing_rules binary fetch failed (HTTP " + std::to_string(response.status) + ")");
  const std::string limit = std::to_string(kRoutingRulesBodyLimit);
  // Refuses before any of the body is read. An answer without a declared length, such as a chunked
  // one, is held to the limit by the reader instead.
  if (response.contentLength && *response.contentLength > static_cast<std::int64_t>(kRoutingRulesBodyLimit))
    throw HttpException("routing_rules binary body too large (content-length=" +
                        std::to_string(*response.contentLength) + ", limit=" + limit + ")");

  BlobBodyReader reader(kRoutingRulesBodyLimit, rule_blob_http::isGzipEncoded(response));
  for (;;) {
    // The outer optional is empty when the read timed out, the inner one when the body has ended.
    std::optional<std::optional<std::string>> piece;
    try {
      // The limit applies to each read afresh, so a slow body may take far longer than 30 seconds
      // in total.
      piece = co_await client.read(kIdleLimit, api.clock);
    } catch (const TimeoutException&) {
    }
    if (!piece) throw TimeoutException(kIdleLimit, "routing_rules binary body stalled");
    if (!*piece) break;
    if (!reader.append(**piece))
      throw HttpException("routing_rules binary body exceeded limit (received=" + std::to_string(reader.received()) +
                          ", limit=" + limit + ")");
  }
  BinaryBodyResponse result;
  // Throws if a gzip body stopped early, so a cut stream never becomes a result.
  result.body = reader.finish();
  // The digest is lower-cased, but the etag keeps its case and quotes, since entity tags are
  // compared exactly when sent back in If-None-Match.
  if (const auto digest = rule_blob_http::header(response, "x-rlrb-sha256")) result.digest = toLowerAscii(trimmed(*digest));
  if (const auto etag = rule_blob_http::header(response, "etag")) result.etag = trimmed(*etag);
  client.close();
  co_return result;
}

}  // namespace VantelV2Api
}  // namespace kq
