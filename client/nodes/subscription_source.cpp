/*
 * Finds the text that nodes are parsed from and, when that text is a URL, downloads it.
 * resolveSubscriptionUrl tries the session cache, then the URL pair in the preferences, then the
 * panel through SubscriptionQuery, whose answer is returned as raw text behind a marker prefix.
 * Downloads report 304, 429 and failure as plain results, while a superseded login is always
 * thrown. The session generation, the service generation and the airport can change during a
 * suspension, so code that resumes checks them again before it stores or returns anything.
 */
#include "client/nodes/subscription_source.h"

#include <exception>

#include "client/account/session/api_config.h"
#include "client/account/session/session_data_cache.h"
#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/node_exceptions.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/text/text_units.h"
#include "client/foundation/values/value_readers.h"
#include "client/net/rhttp_client.h"
#include "client/nodes/subscription_service.h"
#include "client/nodes/uri_parts.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// The source text for log lines. Raw text is the subscription itself (links with their secrets),
// so none of it is written.
std::string sourceLogForm(std::string_view source) {
  if (source.starts_with(kRawSourcePrefix)) return std::string(kRawSourcePrefix) + "***";
  return redactSubscriptionToken(source);
}

// Named functions with ordinary parameters, so the lambdas that call them in persistRotatedCookie
// need not be coroutines that depend on their captures.
QCoro::Task<std::optional<std::string>> readCookie(ApiConfig& credentials) { return credentials.getPanelCookie(); }

QCoro::Task<void> writeCookie(ApiConfig& credentials, std::optional<std::string> cookie) {
  return credentials.setPanelCookie(std::move(cookie));
}

}  // namespace

// --- the panel's "user.sub" ---

namespace AuthApi {

// Callers of one session share a running query. An unforced caller joins whatever runs; a forced
// one joins only a forced query, because an unforced one may have started before the change it
// wants to see.
QCoro::Task<Json> SubscriptionQuery::querySubscription(bool force) {
  const std::int64_t generation = cache_.generation();
  // A query left over from an earlier session is ignored, so a new login does not receive the
  // previous account's answer.
  if (pending_ && pending_->generation == generation) {
    const SharedTask<Json> running = pending_->task;
    if (!force || pending_->forced) co_return co_await running;
    try {
      (void)co_await running;
    } catch (...) {
      // Its outcome belongs to its own callers.
    }
    cache_.expectGeneration(generation);
    // Clears the entry only if it is still the one waited for. Of several forced waiters, the
    // first to resume starts a new query and the others find it on their recursive call and join
    // it.
    if (pending_ && pending_->task == running) pending_.reset();
    co_return co_await querySubscription(true);
  }
  const std::uint64_t id = ++lastId_;
  SharedTask<Json> task(run(generation, id));
  // A task that finished during its construction has already passed its own cleanup; storing it
  // now would leave an entry that nobody removes, and later callers would get the old answer.
  if (!task.isDone()) pending_ = Pending{task, generation, force, id};
  co_return co_await task;
}

QCoro::Task<Json> SubscriptionQuery::run(std::int64_t generation, std::uint64_t id) {
  std::exception_ptr failure;
  Json data;
  try {
    data = co_await query_();
    // Comes before the refresh, so an answer that arrives after a sign-out has no side effect.
    cache_.expectGeneration(generation);
    if (refreshEntryPool_) refreshEntryPool_();
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs after success and failure alike, which is why the exception is held back until here. The
  // id check spares a newer query that has taken the slot meanwhile.
  if (pending_ && pending_->id == id) pending_.reset();
  if (failure) std::rethrow_exception(failure);
  co_return data;
}

}  // namespace AuthApi

QCoro::Task<std::string> fetchSubscriptionSource(AuthApi::SubscriptionQuery& query, bool force) {
  Json data;
  try {
    data = co_await query.querySubscription(force);
  } catch (const EncryptedHttpException& e) {
    throw AuthApiException::fromHttpError(e);
  }
  // Checked before "raw" is looked at, so an expired or used-up account is refused even when its
  // answer still contains links.
  if (const auto reason = detectSubscriptionStatus(data)) throw SubscriptionAccessException(*reason);
  // A missing "raw" becomes an empty text, so the result is the bare prefix and not an error.
  co_return std::string(kRawSourcePrefix) + toStringOrNull(valueAt(data, "raw")).value_or("");
}

// --- resolving the source text ---

QCoro::Task<std::string> SubscriptionService::resolveSubscriptionUrl(std::int64_t login, bool force,
                                                                     std::int64_t generation) {
  // login is the session's generation and generation the service's own; the two are checked
  // separately because they raise different exceptions.
  expectGeneration(login);
  const std::string airport = currentAirportId();
  if (cacheAirportId_ && *cacheAirportId_ != airport) {
    log("airport changed in-memory: " + *cacheAirportId_ + " -> " + airport + ", clearing subscription cache");
    co_await clearCache(false, true);
    expectCurrentAirport(airport);
    expectServiceGeneration(generation);
  }
  if (!force) {
    // Forced calls skip both the remembered and the stored URL and ask the panel.
    const std::optional<std::string> remembered = parts_.sessionCache.subscriptionUrl();
    if (remembered && !remembered->empty() && (!cacheAirportId_ || *cacheAirportId_ == airport)) {
      log("using memory cached subscription url");
      expectGeneration(login);
      cacheAirportId_ = airport;
      co_return *remembered;
    }
    std::optional<std::string> stored = co_await storedSubscriptionUrl(login, airport, generation);
    if (stored) co_return std::move(*stored);
  }
  std::string source = co_await fetchSubscriptionSource(userApi_, force);
  expectServiceGeneration(generation);
  expectGeneration(login);
  expectCurrentAirport(airport);
  log("subscription url: " + sourceLogForm(source));
  co_await persistSubscriptionUrl(source, airport, login);
  // Persisting may suspend, so all three checks are repeated; without them an outdated source
  // could be put into the memory of a new session or airport.
  expectServiceGeneration(generation);
  expectGeneration(login);
  expectCurrentAirport(airport);
  cacheAirportId_ = airport;
  parts_.sessionCache.setSubscriptionUrl(source);
  co_return source;
}

// Gives no value whenever the pair cannot be used, and the caller then asks the panel. Ordinary
// errors end the same way, but the two superseded exceptions pass through, since a fetch that has
// been overtaken must stop.
QCoro::Task<std::optional<std::string>> SubscriptionService::storedSubscriptionUrl(std::int64_t login,
                                                                                   std::string airport,
                                                                                   std::int64_t generation) {
  try {
    (void)preferencesHandle();
    expectServiceGeneration(generation);
    expectGeneration(login);
    expectCurrentAirport(airport);
    const auto [url, storedAirportId] = readStoredUrlPair();
    const std::string storedAirport = trimmed(storedAirportId.value_or(""));
    if (!url || url->empty()) co_return std::nullopt;
    if (!isPersistableSubscriptionUrl(*url)) {
      log("scrubbing legacy unsafe plaintext subscription URL");
      co_await clearStoredUrlPair(login);
      expectServiceGeneration(generation);
      co_return std::nullopt;
    }
    if (storedAirport == airport) {
      log("using disk cached subscription url");
      expectGeneration(login);
      parts_.sessionCache.setSubscriptionUrl(*url);
      cacheAirportId_ = airport;
      co_return url;
    }
    // A URL stored without an airport id is neither used nor cleared here, as nothing shows whom
    // it belongs to.
    if (!storedAirport.empty()) {
      log("disk cached subscription url belongs to another airport: " + storedAirport + " -> " + airport +
          ", ignoring");
      co_await clearStoredUrlPair(login);
    }
  } catch (const SubscriptionFetchSupersededException&) {
    throw;
  } catch (const UserDataSupersededException&) {
    throw;
  } catch (...) {
    // The stored pair is only a shortcut: the panel is asked instead.
  }
  co_return std::nullopt;
}

QCoro::Task<void> SubscriptionService::persistSubscriptionUrl(std::string source, std::string airport,
                                                              std::int64_t login) {
  // Raw panel answers end up here too: the older pair is removed, so a later start cannot use a
  // URL that this source has replaced.
  if (!isPersistableSubscriptionUrl(source)) {
    co_await clearStoredUrlPair(login);
    log("subscription URL is sensitive or not HTTPS; skipping disk persistence (memory cache only)");
    co_return;
  }
  try {
    co_await storeUrlPair(login, UrlPair{source, airport});
  } catch (const UserDataSupersededException&) {
    throw;
  } catch (const std::exception& e) {
    log(std::string("failed to persist subscription url to disk: ") + e.what());
  }
}

// --- direct download ---

bool SubscriptionService::isPanelHost(const std::string& url) const {
  // Compares hosts without regard to case and ignores the port. An unparseable URL counts as
  // foreign, which withholds the cookie.
  const auto uri = parseUri(url);
  if (!uri || uri->host.empty() || !parts_.panelHosts) return false;
  const std::string host = toLowerAscii(uri->host);
  for (const std::string& panelHost : parts_.panelHosts()) {
    if (toLowerAscii(panelHost) == host) return true;
  }
  return false;
}

// Turns transport errors into an empty result, so the caller handles them like a bad status.
QCoro::Task<SubscriptionDownload> SubscriptionService::downloadDirect(std::string url, std::int64_t login,
                                                                      std::optional<std::string> etag) {
  log("downloading directly: " + sourceLogForm(url) + (etag ? " (If-None-Match present)" : ""));
  try {
    co_return co_await sendDownload(std::move(url), login, std::move(etag));
  } catch (const UserDataSupersededException&) {
    throw;
  } catch (const std::exception& e) {
    log(std::string("direct download error: ") + e.what());
  }
  co_return SubscriptionDownload{};
}

QCoro::Task<SubscriptionDownload> SubscriptionService::sendDownload(std::string url, std::int64_t login,
                                                                    std::optional<std::string> etag) {
  // The panel's session cookie goes to the panel's own hosts only: a subscription URL may name any
  // host, and that host must neither read the cookie nor replace it.
  const bool panelHost = isPanelHost(url);
  std::string sentCookie;
  if (panelHost) {
    sentCookie = (co_await parts_.credentials.getPanelCookie()).value_or("");
    // Reading the cookie may suspend; this stops the request before a cookie is sent for a login
    // that has ended.
    expectGeneration(login);
  }
  HttpHeaders headers = {{"User-Agent", std::string(kSubscriptionUserAgent)}};
  if (!sentCookie.empty()) headers.emplace_back("Cookie", sentCookie);
  if (etag && !etag->empty()) headers.emplace_back("If-None-Match", *etag);
  HttpResponseData response = co_await parts_.http.get(url, std::move(headers));
  expectGeneration(login);

  const std::optional<std::string> responseEtag = firstHeaderValue(response.headers, "etag");
  // Several Set-Cookie lines stand for their values joined with ", ": the first cookie leads.
  const std::optional<std::string> setCookie = joinedHeaderValue(response.headers, "set-cookie");
  if (panelHost && setCookie && !setCookie->empty()) {
    // "sid=new; Path=/; HttpOnly" becomes "sid=new". Without a semicolon find returns npos and the
    // whole value is kept. A value equal to the one sent is not written again.
    const std::string value = trimmed(std::string_view(*setCookie).substr(0, setCookie->find(';')));
    if (!value.empty() && value != sentCookie) {
      try {
        co_await persistRotatedCookie(value, login);
        log("Set-Cookie rotated by server, persisted new value");
      } catch (const UserDataSupersededException&) {
        throw;
      } catch (const std::exception& e) {
        log(std::string("failed to persist rotated cookie: ") + e.what());
      }
    }
  }

  if (response.status == 304) {
    log("direct download 304 not modified (etag echoed)");
    // Keeps the tag that was sent if the host does not repeat it, so the next request can still be
    // conditional.
    co_return SubscriptionDownload{std::nullopt, responseEtag ? responseEtag : etag, true, false};
  }
  if (response.status == 429) {
    log("direct download rate-limited (429)");
    co_return SubscriptionDownload{std::nullopt, std::nullopt, false, true};
  }
  // An empty 200 is treated as a failure and falls through to the last log line with status=200.
  if (response.status == 200 && !response.body.empty()) {
    log("direct download success: " + std::to_string(utf16Length(response.body)) + " bytes" +
        (responseEtag ? " etag=present" : ""));
    co_return SubscriptionDownload{std::move(response.body), responseEtag, false, false};
  }
  log("direct download failed: status=" + std::to_string(response.status));
  co_return SubscriptionDownload{};
}

// Goes through the session's serialized steps, so the write is bound to this login and ordered
// with the session's other writes. The current value is read but ignored, as the new cookie
// replaces it.
QCoro::Task<void> SubscriptionService::persistRotatedCookie(std::string cookie, std::int64_t login) {
  ApiConfig& credentials = parts_.credentials;
  QCoro::Task<void> writing = parts_.sessionCache.serialize<std::optional<std::string>>(
      login, [&credentials] { return readCookie(credentials); },
      [cookie](const std::optional<std::string>&) { return std::optional<std::string>(cookie); },
      [&credentials](std::optional<std::string> value) { return writeCookie(credentials, std::move(value)); });
  co_await std::move(writing);
}

}  // namespace kq
