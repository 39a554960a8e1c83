/*
 * Answers one request over up to three paths: the API route first and, when that returns no
 * answer, either a race over several origins or the inner client alone. For the race, the
 * transport document may narrow the alternates, which are then ordered by site. The path that
 * answers leaves its body in routeBody_ or its client in bodyClient_, and readBody() draws on
 * these, so it has to follow a finished send(). The closed flag lives in clients_, which the
 * adapter shares with the race and with the route's cancel check.
 */
#include "client/net/address_hint_http_client.h"

#include <algorithm>
#include <utility>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/net/api_transport_document.h"
#include "client/net/http_uri.h"
#include "client/net/net_settings.h"
#include "client/net/rhttp_client.h"

namespace kq {
namespace {

// Scheme, host and a port other than the scheme's own, as the transport document writes origins.
std::string hintOriginOf(const HttpUri& uri) {
  std::string origin = uri.scheme + "://" + (uri.host.find(':') == std::string::npos ? uri.host : "[" + uri.host + "]");
  const int defaultPort = uri.scheme == "https" ? 443 : 80;
  if (uri.port && *uri.port != defaultPort) origin += ":" + std::to_string(*uri.port);
  return origin;
}

std::optional<HttpUri> parsed(std::string_view text) {
  try {
    return HttpUri::parse(std::string(text));
  } catch (const FormatException&) {
    // Callers choose their own fallback: siteGroupKey uses the raw text, allowedAlternates counts
    // the origin as unlisted.
    return std::nullopt;
  }
}

bool hintContains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

std::string siteGroupKey(std::string_view origin) {
  const auto uri = parsed(origin);
  const std::string host = uri ? uri->host : std::string(origin);
  const auto last = host.rfind('.');
  // A dot at index 0 must stop here, or last - 1 below would wrap round to the largest size.
  if (last == std::string::npos || last == 0) return host;
  const auto previous = host.rfind('.', last - 1);
  // For "api.eu.example.com" the last dot is at 14 and the one before at 6, so the key is
  // "example.com".
  return previous == std::string::npos ? host : host.substr(previous + 1);
}

AddressHintHttpClient::AddressHintHttpClient(std::shared_ptr<PlatformHttpClient> inner,
                                             PlatformHttpClientFactory clientFactory, ApiRealityRoute& route,
                                             Clock& clock)
    : clients_(std::make_shared<HostRaceClients>(std::move(inner), std::move(clientFactory), clock)), route_(route) {}

// A race still settling must not start attempts for an adapter nobody holds.
AddressHintHttpClient::~AddressHintHttpClient() { close(); }

AddressHintHttpClientFactory AddressHintHttpClient::factory(const PlatformHttpClientDefaults& defaults,
                                                            ApiRealityRoute& route, Clock& clock) {
  // All three are held by reference, route and clock as well as the defaults.
  return [&defaults, &route, &clock] {
    PlatformHttpClientFactory clients = QtPlatformHttpClient::factory(defaults);
    return std::make_shared<AddressHintHttpClient>(clients(), clients, route, clock);
  };
}

QCoro::Task<PlatformHttpResponse> AddressHintHttpClient::send(PlatformHttpRequest request) {
  requestUrl_ = request.url;
  if (clients_->closed) throw HttpException("Client closed", request.url);
  ApiRealityRequestOptions options;
  // Captures the shared state, not the adapter, so the check still works, and reports true, once
  // the adapter is destroyed.
  options.isCancelled = [clients = clients_] { return clients->closed; };
  options.preferFallbackWhenSuppressed = true;
  // Converted before halving so that odd milliseconds keep their half: 5001 ms gives 2500500
  // microseconds.
  const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(timeout_);
  HttpUri url = HttpUri::parse(request.url);
  std::optional<ApiRealityResponse> carried =
      co_await route_.request(std::move(url), "GET", timeout / 2, request.headers, timeout, std::move(options));
  // close() may have come during the wait; without this second check a late answer would get out
  // or a race would start.
  if (clients_->closed) throw HttpException("Client closed", request.url);
  if (carried) {
    PlatformHttpResponse response;
    response.status = carried->status;
    response.contentLength = static_cast<std::int64_t>(carried->body.size());
    response.headers.assign(carried->headers.begin(), carried->headers.end());
    response.url = request.url;
    routeBody_ = std::move(carried->body);
    co_return response;
  }
  if (!alternateOrigins_.empty()) co_return co_await raceHosts(std::move(request));
  bodyClient_ = clients_->inner;
  co_return co_await clients_->inner->send(std::move(request));
}

std::vector<std::string> AddressHintHttpClient::allowedAlternates(const std::string& requestOrigin) const {
  const auto document = route_.currentDocument();
  const auto listed = [&document](std::string_view origin) {
    const auto uri = parsed(origin);
    return uri && hintContains(document->origins(), hintOriginOf(*uri));
  };
  // The null test must come first, since listed() dereferences the document. If any condition
  // fails, the alternates stay unfiltered.
  if (!document || !document->enabled() || !hintContains(document->platforms(), net_settings::kPlatformName) ||
      !listed(requestOrigin))
    return alternateOrigins_;
  std::vector<std::string> allowed;
  std::copy_if(alternateOrigins_.begin(), alternateOrigins_.end(), std::back_inserter(allowed), listed);
  return allowed;
}

QCoro::Task<PlatformHttpResponse> AddressHintHttpClient::raceHosts(PlatformHttpRequest request) {
  const std::string requestOrigin = hintOriginOf(HttpUri::parse(request.url));
  auto race = std::make_shared<HostRace>(clients_, std::move(request),
                                         orderCandidates(requestOrigin, allowedAlternates(requestOrigin)));
  race->launchNext();
  HostRaceWinner winner = co_await race->completion();
  // The body is still to be read from the winning client, so it is kept.
  bodyClient_ = std::move(winner.client);
  co_return std::move(winner.response);
}

QCoro::Task<std::optional<std::string>> AddressHintHttpClient::readBody() {
  if (clients_->closed) throw HttpException("Client closed", requestUrl_);
  // Hands the body over once; the next call finds routeBody_ empty and ends the stream.
  if (routeBody_) co_return std::exchange(routeBody_, std::nullopt);
  if (bodyClient_) co_return co_await bodyClient_->readBody();
  co_return std::nullopt;
}

void AddressHintHttpClient::close() { clients_->close(); }

std::vector<std::string> AddressHintHttpClient::orderCandidates(const std::string& first,
                                                               const std::vector<std::string>& others) {
  std::vector<std::string> seen;
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  const auto place = [&](const std::string& origin) {
    if (hintContains(seen, origin)) return;
    seen.push_back(origin);
    const std::string key = siteGroupKey(origin);
    // Groups stay in order of first appearance, so the request's own site leads every pass.
    auto group = std::find_if(groups.begin(), groups.end(), [&key](const auto& g) { return g.first == key; });
    if (group == groups.end()) group = groups.insert(groups.end(), {key, {}});
    group->second.push_back(origin);
  };
  place(first);
  for (const auto& origin : others) place(origin);
  std::vector<std::string> ordered;
  // Each distinct origin sits in exactly one group, so the loop ends once all are placed. With a1
  // and a2 on one site and b1 on another, pass 0 takes a1 and b1, pass 1 takes a2.
  for (std::size_t pass = 0; ordered.size() < seen.size(); ++pass)
    for (const auto& group : groups)
      if (pass < group.second.size()) ordered.push_back(group.second[pass]);
  return ordered;
}

}  // namespace kq
