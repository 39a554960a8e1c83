/*
 * Sends HTTP requests: each is first offered to the reality route, and when that declines it goes
 * out as hand-written HTTP/1.1 over a pooled connection. Time spent on the route is deducted from
 * the budget that then covers the checkout, the exchange and the redirect hops together.
 * sendHttp11() hands the pool connect() as the way to open a connection; connect() walks the
 * resolved addresses, and connectAddress() adds TLS and the pin check. A stale connection earns
 * one repeat of the request, a transient connect failure one repeat of the address.
 */
#include "client/net/rhttp_client.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "client/foundation/async/timeout.h"
#include "client/foundation/errors/network_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/net/certificate_pinning.h"
#include "client/net/name_resolver.h"
#include "client/net/net_settings.h"
#include "client/net/secure_socket_context.h"

namespace kq {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

std::string lowered(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for the negative values that
  // bytes from 0x80 up can have as plain char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Rounds towards zero: a remainder of 999 µs becomes 0 ms.
milliseconds clientMillis(microseconds d) { return std::chrono::duration_cast<milliseconds>(d); }

std::string errorText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

// Replaces malformed UTF-8 sequences with U+FFFD.
std::string lenientUtf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    // The lead byte gives the sequence length: 0xc3 means 2, 0xe2 means 3. A stray continuation
    // byte such as 0x80, or 0xff, gives 0 and counts as malformed.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xc0) == 0x80;
    if (ok && len > 1) {
      const unsigned cp = len == 2 ? ((c & 0x1f) << 6) | (s[i + 1] & 0x3f)
                          : len == 3 ? ((c & 0x0f) << 12) | ((s[i + 1] & 0x3f) << 6) | (s[i + 2] & 0x3f)
                                     : ((c & 0x07) << 18) | ((s[i + 1] & 0x3f) << 12) | ((s[i + 2] & 0x3f) << 6) | (s[i + 3] & 0x3f);
      // Rejects overlong forms, surrogates and values above U+10FFFF. The bytes c0 af look like a
      // 2-byte sequence but decode to 0x2f, which is below 0x80, so they fail here.
      ok = (len == 2 && cp >= 0x80) || (len == 3 && cp >= 0x800 && (cp < 0xd800 || cp > 0xdfff)) ||
           (len == 4 && cp >= 0x10000 && cp <= 0x10ffff);
    }
    if (ok) {
      out.append(bytes, i, len);
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      // Only one byte is skipped, so a good character right after a broken lead byte is kept. For
      // c0 af this gives two replacement characters.
      ++i;
    }
  }
  return out;
}

// Well-formed text, even with a U+FFFD already in it, passes through lenientUtf8() unchanged,
// while each replaced byte grows to three. Equality is therefore an exact test.
bool validUtf8(const std::string& bytes) { return lenientUtf8(bytes) == bytes; }

}  // namespace

// Replaces the first entry in place, keeping its position, or appends a new one. Names are
// compared with their case, so an override must use the same spelling: "content-type" does not
// replace "Content-Type".
void setHeader(HttpHeaders& headers, const std::string& name, const std::string& value) {
  const auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
  if (it == headers.end()) {
    headers.emplace_back(name, value);
  } else {
    it->second = value;
  }
}

RequestBudget::RequestBudget(Clock& clock, microseconds total)
    : clock_(clock), total_(total), start_(clock.monotonicNow()) {}

// Never returns zero or less: an exhausted budget throws instead. That is why some callers ignore
// the result and use the call purely as a deadline check.
microseconds RequestBudget::remaining() const {
  const auto left = total_ - std::chrono::duration_cast<microseconds>(clock_.monotonicNow() - start_);
  if (left <= microseconds(0)) throw TimeoutException(clientMillis(total_), "HTTP request deadline expired");
  return left;
}

// A route that declines every request, which makes send() go on to HTTP/1.1.
QCoro::Task<std::optional<ApiRealityResponse>> NoApiRealityRoute::request(HttpUri, std::string,
                                                                          std::optional<microseconds>, HttpHeaders,
                                                                          microseconds, ApiRealityRequestOptions) {
  co_return std::nullopt;
}

RhttpClient::RhttpClient(Clock& clock, NameResolver& resolver, SecureSocketContextProvider& tls,
                         CertificatePinning& pinning, ApiRealityRoute& reality)
    : clock_(clock), resolver_(resolver), tls_(tls), pinning_(pinning), reality_(reality), pool_(clock) {}

void RhttpClient::initialize() {
  if (initialized_) return;
  initializing_ = true;
  initialized_ = true;
  std::string line = "[RhttpClient] Initialized with quib:io transport, UA=";
  line += net_settings::kUserAgent;
  appLog(line);
  initializing_ = false;
}

void RhttpClient::abortForQuit() {
  appLog("[RhttpClient] Quitting: ending the requests in flight");
  // sendHttp11() recognises this exception and rethrows it ahead of its retry and
  // uncertain-outcome rules.
  pool_.abortAll(std::make_exception_ptr(RequestCancelledException()));
}

void RhttpClient::ensureInitialized() {
  if (!initialized_) initialize();
}

HttpHeaders RhttpClient::userAgentHeaders(const HttpHeaders& extra) {
  HttpHeaders headers{{"User-Agent", std::string(net_settings::kUserAgent)}};
  // The extras are applied last, so a caller's own "User-Agent" replaces the default.
  for (const auto& [name, value] : extra) setHeader(headers, name, value);
  return headers;
}

QCoro::Task<HttpResponseData> RhttpClient::postJson(std::string url, nlohmann::ordered_json body, HttpHeaders extra,
                                                    std::optional<milliseconds> timeout) {
  // Named locals throughout: g++ 12 destroys some temporaries of a co_await expression twice.
  auto sending = postJsonText(std::move(url), body.dump(), std::move(extra), timeout);
  co_return co_await std::move(sending);
}

// Sends the text byte for byte, for callers that have already serialised their JSON. A
// "Content-Type" among the extra headers replaces the default one.
QCoro::Task<HttpResponseData> RhttpClient::postJsonText(std::string url, std::string text, HttpHeaders extra,
                                                        std::optional<milliseconds> timeout) {
  HttpHeaders headers{{"Content-Type", "application/json"}};
  for (const auto& [name, value] : extra) setHeader(headers, name, value);
  ensureInitialized();
  auto sending = send(std::move(url), userAgentHeaders(headers), "POST", timeout, std::move(text));
  co_return co_await std::move(sending);
}

QCoro::Task<HttpResponseData> RhttpClient::get(std::string url, HttpHeaders extra) {
  ensureInitialized();
  auto sending = send(std::move(url), userAgentHeaders(extra), "GET");
  co_return co_await std::move(sending);
}

QCoro::Task<HttpResponseData> RhttpClient::send(std::string url, HttpHeaders headers, std::string method,
                                                std::optional<milliseconds> timeout, std::optional<std::string> body) {
  const microseconds total = timeout.value_or(kDefaultTimeout);
  const auto started = clock_.monotonicNow();
  const HttpUri uri = HttpUri::parse(url);
  ApiRealityRequestOptions options;
  options.body = body.value_or("");
  // The route is given half the time as well as the whole: 10 s and 20 s for a 20 s time-out. If
  // it declines within its half, at least the other half is left for HTTP/1.1.
  auto offer = reality_.request(uri, method, microseconds(total.count() / 2), headers, total, std::move(options));
  auto carried = co_await std::move(offer);
  // A response from the route is final: its redirects are not followed here, and malformed UTF-8
  // fails the request, whereas the HTTP/1.1 path replaces the bad bytes.
  if (carried) {
    if (!validUtf8(carried->body)) throw FormatException("Invalid UTF-8 byte in the response body");
    co_return HttpResponseData{carried->status, std::move(carried->body), std::move(carried->headers)};
  }
  // If the route took 8 s of a 20 s time-out before declining, the HTTP/1.1 path gets 12 s.
  const auto remaining = total - std::chrono::duration_cast<microseconds>(clock_.monotonicNow() - started);
  if (remaining < microseconds(1)) throw SocketException("API connection budget exhausted");
  auto hop = sendHttp11(std::move(url), std::move(body), std::move(headers), std::move(method),
                        std::make_shared<RequestBudget>(clock_, remaining), kMaxRedirects,
                        std::make_shared<std::set<std::string>>());
  co_return co_await std::move(hop);
}

// Performs one hop and calls itself for a redirect. The budget and the visited set are shared by
// the whole chain, so more hops do not buy more time. A redirect that is not followed is returned
// to the caller as an ordinary response.
QCoro::Task<HttpResponseData> RhttpClient::sendHttp11(std::string url, std::optional<std::string> body,
                                                      std::optional<HttpHeaders> headers, std::string method,
                                                      std::shared_ptr<RequestBudget> budget, int redirectsLeft,
                                                      std::shared_ptr<std::set<std::string>> visited) {
  budget->remaining();
  const HttpUri uri = HttpUri::parse(url);
  const int port = uri.effectivePort();
  const std::string path = uri.path.empty() ? "/" : uri.path;
  // The query and the method are left out, so going from /a?x=1 to /a?x=2 also counts as a cycle.
  const std::string cycleKey = uri.scheme + "://" + uri.host + ":" + std::to_string(port) + path;
  if (visited->count(cycleKey)) {
    appLog("[RhttpClient] Redirect cycle detected at " + cycleKey + "; aborting after " + std::to_string(visited->size()) + " hops");
    throw SocketException("Redirect cycle detected");
  }
  visited->insert(cycleKey);
  // Without the path, so that requests to different paths of one origin can share connections.
  const std::string poolKey = uri.scheme + "://" + uri.host + ":" + std::to_string(port);

  std::string request = method + " " + path + (uri.query ? "?" + *uri.query : "") + " HTTP/1.1\r\n";
  request += "Host: " + hostHeaderValue(uri) + "\r\n";
  request += "Connection: keep-alive\r\n";
  // A body that is present but empty still announces a length of 0; an absent one announces
  // nothing.
  if (body) request += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  if (headers) {
    for (const auto& [name, value] : sanitizeHeaderValues(*headers)) request += name + ": " + value + "\r\n";
  }
  request += "\r\n";
  if (body) request += *body;
  // Only these methods may be repeated once bytes may have reached the server; any other could
  // take effect twice.
  const bool idempotent = [&] {
    const std::string m = upper(method);
    return m == "GET" || m == "HEAD" || m == "OPTIONS";
  }();

  std::optional<ParsedHttpResponse> parsed;
  bool retryAllowed = true;
  // Two attempts at most. The request text was built beforehand, so the second sends exactly the
  // same bytes.
  for (int attempt = 0; attempt < 2 && !parsed; ++attempt) {
    std::shared_ptr<ConnectionLease> lease;
    bool maybeSent = false;
    std::exception_ptr failure;
    try {
      ConnectionPool::Connect connectOp = [this, uri]() { return connect(uri); };
      auto checkout = pool_.checkout(poolKey, std::move(connectOp), budget->remaining());
      lease = co_await std::move(checkout);
      // Checked before maybeSent is set: a budget used up while waiting for a connection is
      // reported as a time-out, not as an uncertain outcome.
      budget->remaining();
      // Set before the write, because a write that fails may already have delivered part of the
      // request.
      maybeSent = true;
      auto writing = withTimeout(lease->socket().write(request), clientMillis(budget->remaining()), clock_);
      co_await std::move(writing);
      // The response to a HEAD has no body even when its headers give a length, so the reader must
      // be told.
      auto reading = withTimeout(readHttpResponse(lease->reader(), upper(method) == "HEAD"),
                                 clientMillis(budget->remaining()), clock_);
      parsed = co_await std::move(reading);
      // The connection is offered for reuse only when the response allows keep-alive and its
      // status is below 500.
      lease->release(parsed->keepAlive && parsed->status < 500);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) break;
    // There is no lease when the checkout itself failed.
    if (lease) lease->evictAfterError();
    // A quit ends the request whatever it did: its outcome no longer matters to anyone.
    if (isRequestCancelled(failure)) std::rethrow_exception(failure);
    // Comes before the stale check, so a POST that fails during its write or read is not repeated.
    // One that failed at checkout can still be retried below.
    if (maybeSent && !idempotent) throw HttpRequestUncertainException();
    if (retryAllowed && isStaleConnectionError(failure)) {
      appLog("[RhttpClient] Stale-connection error, retrying with fresh: " + errorText(failure));
      retryAllowed = false;
      continue;
    }
    std::rethrow_exception(failure);
  }
  if (!parsed) throw AppException("Raw request failed without a specific error");

  HttpResponseData response{parsed->status, lenientUtf8(parsed->body), std::move(parsed->headers)};
  const auto location = firstHeaderValue(response.headers, "location");
  // Also reached when the hops run out: with redirectsLeft at 0 the caller receives the 3xx
  // itself.
  if (redirectsLeft < 1 || !location || response.status < 300 || response.status > 399) {
    co_return response;
  }
  // Resolved against the current hop's address, so a relative Location works at each step.
  const HttpUri next = uri.resolve(*location);
  // Following these would leak the request (or its body) to a weaker or foreign origin.
  if (uri.scheme == "https" && next.scheme != "https") {
    appLog("[RhttpClient] Not following redirect " + std::to_string(response.status) + " from https to " + next.scheme);
    co_return response;
  }
  const RedirectPlan plan = planRedirect(body, headers, method, uri, next, response.status);
  // A 307 answer to a POST keeps the body, so across origins it stops here; a 303 has already
  // dropped the body and may go on.
  if (plan.body && !isSameOrigin(uri, next)) {
    appLog("[RhttpClient] Not following cross-origin redirect " + std::to_string(response.status) + " that would resend the body to " + next.host);
    co_return response;
  }
  appLog("[RhttpClient] Following redirect " + std::to_string(response.status) + ": " + method + " " + url + " -> " +
         plan.method + " " + next.toString());
  auto hop = sendHttp11(next.toString(), plan.body, plan.headers, plan.method, budget, redirectsLeft - 1, visited);
  co_return co_await std::move(hop);
}

// An IPv6 literal gets its brackets back, and the port appears only when it is not the scheme's
// default: https on 8443 adds ":8443", https on 443 adds nothing.
std::string RhttpClient::hostHeaderValue(const HttpUri& uri) {
  std::string host = uri.host.find(':') != std::string::npos ? "[" + uri.host + "]" : uri.host;
  const int defaultPort = uri.scheme == "https" ? 443 : 80;
  if (uri.effectivePort() != defaultPort) {
    host += ':';
    host += std::to_string(uri.effectivePort());
  }
  return host;
}

HttpHeaders RhttpClient::sanitizeHeaderValues(const HttpHeaders& headers) {
  HttpHeaders out;
  for (const auto& [name, value] : headers) {
    std::string clean;
    for (const char c : value) {
      // Dropping control characters keeps a value on its own header line: a value with CR LF
      // between "a" and "b" becomes "ab". The cast keeps bytes from 0x80 up, which would compare
      // as negative where char is signed.
      if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) clean.push_back(c);
    }
    const auto b = clean.find_first_not_of(" \t");
    // A value with nothing left after trimming becomes empty, but its header is still sent.
    clean = b == std::string::npos ? std::string() : clean.substr(b, clean.find_last_not_of(" \t") - b + 1);
    out.emplace_back(name, std::move(clean));
  }
  return out;
}

// Compares effective ports, so an https address with an explicit 443 has the same origin as one
// without a port.
bool RhttpClient::isSameOrigin(const HttpUri& a, const HttpUri& b) {
  return lowered(a.scheme) == lowered(b.scheme) && lowered(a.host) == lowered(b.host) && a.effectivePort() == b.effectivePort();
}

// Makes two independent decisions: a change of origin strips the credential headers, and the
// status decides whether the method and body survive. The method comes back in upper case.
RedirectPlan RhttpClient::planRedirect(const std::optional<std::string>& body, const std::optional<HttpHeaders>& headers,
                                       const std::string& method, const HttpUri& from, const HttpUri& to, int status) {
  const std::string m = upper(method);
  std::optional<HttpHeaders> kept = headers;
  if (!isSameOrigin(from, to)) {
    if (kept) {
      std::erase_if(*kept, [](const auto& h) {
        const std::string n = lowered(h.first);
        return n == "authorization" || n == "proxy-authorization" || n == "cookie" || n.rfind("x-", 0) == 0;
      });
    }
    appLog("[RhttpClient] Cross-origin redirect " + from.host + " -> " + to.host +
           ": stripping Authorization/Cookie/X-* headers");
  }
  // A 303 turns every method into GET; a 301 or 302 does so except for GET and HEAD. A POST
  // answered with 302 thus continues as a GET without a body, while 307 and 308 keep both.
  if (status == 303 || ((status == 301 || status == 302) && m != "GET" && m != "HEAD")) {
    if (kept) {
      // These headers describe a body that is no longer sent.
      std::erase_if(*kept, [](const auto& h) {
        const std::string n = lowered(h.first);
        return n == "content-length" || n == "content-type" || n == "transfer-encoding";
      });
    }
    return {"GET", std::nullopt, kept};
  }
  return {m, body, kept};
}

// Tries the OS error number first and the wording second, so an error that carries no number can
// still match. The text is lowered before the search, so the phrases must be in lower case.
bool RhttpClient::isTransientSocketError(const SocketException& e) {
  static const int codes[] = {49, 50, 51, 65, 99, 100, 101, 113, 10049, 10050, 10051, 10065};
  if (e.osError() && std::find(std::begin(codes), std::end(codes), e.osError()->code) != std::end(codes)) return true;
  const std::string text = lowered(e.toString());
  for (const char* word : {"operation not permitted", "network is unreachable", "can't assign requested address",
                           "cannot assign requested address", "host is unreachable", "network is down"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

// Tells whether a pooled connection probably died before it could answer. Every SocketException
// counts; a parse failure counts only when the stream closed before a delimiter or with 0 bytes of
// the expected amount read, so "closed after 5/20" does not.
bool RhttpClient::isStaleConnectionError(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const SocketException&) {
    return true;
  } catch (const FormatException& f) {
    return f.message().find("socket closed before delimiter") != std::string::npos ||
           f.message().find("socket closed after 0/") != std::string::npos;
  } catch (...) {
    return false;
  }
}

// Known exception types are decided at once; any other standard exception is judged by its lowered
// message, so new phrases must be in lower case.
bool RhttpClient::isConnectOrTlsError(const std::exception_ptr& e) {
  std::string text;
  try {
    std::rethrow_exception(e);
  } catch (const RhttpNetworkException&) {
    return true;
  } catch (const SocketException&) {
    return true;
  } catch (const TlsException&) {
    return true;
  } catch (const TimeoutException&) {
    return true;
  } catch (const std::exception& x) {
    text = lowered(x.what());
  } catch (...) {
    return false;
  }
  for (const char* word : {"tls handshake eof", "unexpectedeof", "unexpected eof", "connection terminated during handshake",
                           "timed out", "timeout", "connection reset", "connectionreset", "peer closed"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

// An empty host gives an empty list without asking the resolver.
QCoro::Task<std::vector<std::string>> RhttpClient::resolveAddresses(HttpUri uri) {
  if (uri.host.empty()) co_return std::vector<std::string>{};
  auto resolving = resolver_.resolve(uri.host, true);
  co_return co_await std::move(resolving);
}

// Opens one address, adding TLS for https. The TCP connect and the handshake each get the full
// kConnectTimeout, so a single address can take up to twice that.
QCoro::Task<std::unique_ptr<NetSocket>> RhttpClient::connectAddress(HttpUri uri, std::string address) {
  const auto port = static_cast<std::uint16_t>(uri.effectivePort());
  auto connecting = NetSocket::connectTcp(address, port, clock_, kConnectTimeout);
  auto socket = co_await std::move(connecting);
  if (uri.scheme != "https") co_return socket;
  const std::string host = uri.host;
  std::function<bool(const std::string&)> accept = [this, host](const std::string& der) {
    return pinning_.acceptBadCertificate(der, host);
  };
  // The host name, not the address, goes into SNI and the certificate check, so connecting by a
  // resolved IP still verifies the name.
  auto handshake = socket->startTls(tls_.context(), host, std::move(accept), clock_, kConnectTimeout);
  co_await std::move(handshake);
  // Runs after every handshake when pins are configured, so a certificate that passed ordinary
  // verification must match them too; the callback above sees only those that did not.
  if (pinning_.pinsConfigured() && !pinning_.checkPeer(socket->peerCertificateDer(), host)) {
    socket->destroy();
    throw TlsException("Certificate pinning failed for " + host);
  }
  co_return socket;
}

// Tries the addresses in order and returns the first socket that comes up. If none does, the
// failure recorded last is thrown; earlier ones appear only in the log.
QCoro::Task<std::unique_ptr<NetSocket>> RhttpClient::connect(HttpUri uri) {
  auto resolving = resolveAddresses(uri);
  std::vector<std::string> addresses = co_await std::move(resolving);
  // With nothing resolved, the host string itself is tried as the address.
  if (addresses.empty()) addresses.push_back(uri.host);
  std::set<std::string> retried;
  std::exception_ptr lastError;
  // The index has no step here: it moves on only once an address is given up, so a transient
  // failure runs the same address again.
  for (std::size_t i = 0; i < addresses.size();) {
    const std::string& address = addresses[i];
    const bool last = i + 1 == addresses.size();
    std::exception_ptr failure;
    try {
      auto connecting = connectAddress(uri, address);
      auto socket = co_await std::move(connecting);
      if (address != uri.host) appLog("[RhttpClient] Established socket via " + address + " for " + uri.host);
      co_return socket;
    } catch (...) {
      failure = std::current_exception();
    }
    std::optional<milliseconds> retryAfter;
    try {
      std::rethrow_exception(failure);
    } catch (const SocketException& e) {
      const bool transient = isTransientSocketError(e);
      lastError = std::make_exception_ptr(RhttpNetworkException(uri.toString(), "CONNECT", e, transient));
      // Each address gets one repeat, the last one included. The set is keyed by address, so a
      // duplicate in the list earns no second repeat.
      if (transient && !retried.count(address)) {
        retried.insert(address);
        // The random part spreads out clients that failed together: a draw of 150 waits 350 ms,
        // and the range is 200 to 599 ms.
        const int d = std::uniform_int_distribution<int>(0, 399)(jitter_);
        appLog("[RhttpClient] Transient socket error from " + address + " (errno=" +
               (e.osError() ? std::to_string(e.osError()->code) : std::string("null")) + "); retrying same IP after " +
               std::to_string(d + 200) + "ms");
        retryAfter = milliseconds(d + 200);
      } else {
        if (!last) appLog("[RhttpClient] Connect retry via next IP after " + address + " failed: " + e.toString());
        ++i;
      }
    } catch (...) {
      // This test governs only the log line; the loop moves to the next address after any failure
      // that is not a SocketException.
      if (isConnectOrTlsError(failure) && !last) {
        appLog("[RhttpClient] TLS/connect retry via next IP after " + address + " failed: " + errorText(failure));
      }
      lastError = failure;
      ++i;
    }
    // The pause happens here because C++ does not allow co_await inside a catch handler; the
    // handler only records the delay.
    if (retryAfter) co_await clock_.sleep(*retryAfter);
  }
  if (lastError) std::rethrow_exception(lastError);
  throw AppException("Connection establishment failed without a specific error");
}

}  // namespace kq
