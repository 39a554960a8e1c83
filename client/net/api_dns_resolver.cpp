/*
 * Turns a host name into usable addresses in two stages and remembers the result for a short time.
 * lookup() normalizes the name and applies the caller's limit; resolve() answers from literals,
 * the cache or a running lookup before it starts run(), which asks the first stage and then, if
 * needed, two DoH queries side by side. The maps of running lookups and of tokens are filled and
 * cleared together, and run() stores its answer only while its own token is still the registered
 * one.
 */
#include "client/net/api_dns_resolver.h"

#include <algorithm>
#include <exception>

#include <QtCore/QUrl>

#include "client/foundation/async/timeout.h"
#include "client/foundation/async/when_all.h"
#include "client/foundation/errors/app_exception.h"
#include "client/foundation/text/text_units.h"
#include "client/net/api_transport_document.h"
#include "client/net/name_resolver.h"

namespace kq {
namespace {

// For fake.test and type 1 the path is /dns-query?name=fake.test&type=1. Encoding the name keeps
// an ampersand or a hash sign in it from ending the parameter early.
std::string dohUrl(const DohEndpoint& doh, const std::string& host, int type) {
  const std::string name = QUrl::toPercentEncoding(QString::fromStdString(host)).toStdString();
  return "https://" + doh.address + ":" + std::to_string(doh.port) + "/dns-query?name=" + name +
         "&type=" + std::to_string(type);
}

// One GET of the JSON DNS API; every failure, a status other than 200 and a body above the bound
// give the empty answer.
QCoro::Task<DohAnswer> fetchDohAnswer(std::shared_ptr<PlatformHttpClient> client, std::string url, std::string host,
                                      int type) {
  try {
    PlatformHttpRequest request;
    request.url = std::move(url);
    request.headers = {{"Accept", "application/dns-json"}};
    auto sending = client->send(std::move(request));
    const PlatformHttpResponse response = co_await std::move(sending);
    if (response.status != 200) co_return DohAnswer{};
    // A declared length above the bound ends the query before any of the body is read. The loop
    // below repeats the check on the bytes received, as a chunked answer declares no length.
    if (response.contentLength && *response.contentLength > static_cast<std::int64_t>(kMaxDohBodyBytes))
      co_return DohAnswer{};
    std::string body;
    for (;;) {
      auto reading = client->readBody();
      const std::optional<std::string> piece = co_await std::move(reading);
      if (!piece) break;
      // Tested before the append, so the collected body never grows past the bound.
      if (body.size() + piece->size() > kMaxDohBodyBytes) co_return DohAnswer{};
      body += *piece;
    }
    co_return parseDohAnswer(body, host, type);
  } catch (const std::exception&) {
    co_return DohAnswer{};
  }
}

}  // namespace

ApiDnsResolver::ApiDnsResolver(Clock& clock, NameResolver& names, PlatformHttpClientFactory httpClients,
                               std::optional<DohEndpoint> doh)
    : clock_(clock), names_(names), httpClients_(std::move(httpClients)), doh_(std::move(doh)) {}

QCoro::Task<ApiDnsResolver::Addresses> ApiDnsResolver::lookup(std::string host,
                                                              std::optional<std::chrono::milliseconds> limit) {
  if (limit && *limit <= std::chrono::milliseconds::zero()) co_return Addresses{};
  auto resolving = resolve(normalizeApiHost(host));
  if (!limit) co_return co_await std::move(resolving);
  // The limit ends only this caller's wait. The lookup itself goes on, can still fill the cache,
  // and can be joined by a later caller.
  auto bounded = withTimeout(std::move(resolving), *limit, clock_);
  try {
    co_return co_await std::move(bounded);
  } catch (const TimeoutException&) {
    co_return Addresses{};
  }
}

QCoro::Task<ApiDnsResolver::Addresses> ApiDnsResolver::resolve(std::string host) {
  // The length is measured on the normalized name, so dots that normalizing strips from the ends
  // don't count towards the 253.
  if (host.empty() || utf16Length(host) > kMaxHostChars) co_return Addresses{};
  // A literal needs no query but still passes the address filter, so a fake-IP literal gives the
  // empty list.
  if (NameResolver::isIpLiteral(host)) co_return normalizeApiAddresses({host});
  const auto cached = std::find_if(cache_.begin(), cache_.end(), [&](const auto& e) { return e.first == host; });
  // The comparison is strict: an entry stored with a lifetime of 60 seconds serves at 59 and no
  // longer at 60, and one stored with a lifetime of 0 is never served.
  if (cached != cache_.end() && cached->second.expiresAt > clock_.monotonicNow()) co_return cached->second.addresses;
  if (const auto running = inFlight_.find(host); running != inFlight_.end()) {
    // The copy keeps the task alive while it is awaited, even if invalidate() erases the map entry
    // meanwhile.
    const auto shared = running->second;
    co_return co_await shared;
  }
  // Joining comes first, so the limit refuses only hosts that would need a new lookup. The refusal
  // isn't cached, and the host can be tried again as soon as a slot is free.
  if (inFlight_.size() >= kMaxInFlight) co_return Addresses{};

  auto token = std::make_shared<const Token>();
  // The token is registered before run() is called, because run() compares it before storing.
  // Registered later, a lookup that finished quickly would find no token and lose its cache entry.
  tokens_.insert_or_assign(host, token);
  const SharedTask<Addresses> task(run(host, token));
  inFlight_.insert_or_assign(host, task);
  Addresses result;
  std::exception_ptr error;
  try {
    result = co_await task;
  } catch (...) {
    // The error is held back so that the map entries are removed on failure too; left behind, they
    // would keep a slot occupied and hand the same failure to later callers.
    error = std::current_exception();
  }
  // An invalidation may have replaced this lookup with a newer one, whose entries stay.
  if (const auto it = inFlight_.find(host); it != inFlight_.end() && it->second == task) {
    inFlight_.erase(it);
    tokens_.erase(host);
  }
  if (error) std::rethrow_exception(error);
  co_return result;
}

QCoro::Task<ApiDnsResolver::Addresses> ApiDnsResolver::run(std::string host, std::shared_ptr<const Token> token) {
  Addresses addresses;
  auto first = withTimeout(names_.resolve(host, false), kFirstStageLimit, clock_);
  try {
    // A list of nothing but fake-IPs becomes empty here. An exception or the passing of the stage
    // limit gives an empty list as well, and each of these leads on to DoH.
    addresses = normalizeApiAddresses(co_await std::move(first));
  } catch (const std::exception&) {
    addresses.clear();
  }
  std::chrono::seconds ttl = kLifetime;
  if (addresses.empty()) {
    auto doh = dohStage(host);
    DohAnswer answer = co_await std::move(doh);
    addresses = std::move(answer.addresses);
    ttl = answer.ttl;
  }
  const auto current = tokens_.find(host);
  // No token means the host was invalidated, another token that a newer lookup has taken over. The
  // waiting callers get the addresses in both cases, but the cache is left alone.
  if (current == tokens_.end() || current->second != token) co_return addresses;
  // First-stage answers live the full 60 seconds. A DoH TTL of 20 is kept and one of 3600 is cut
  // to 60, while an empty result is remembered for 30 seconds.
  store(host, addresses, addresses.empty() ? kEmptyLifetime : std::min(ttl, kLifetime));
  co_return addresses;
}

QCoro::Task<DohAnswer> ApiDnsResolver::dohStage(std::string host) {
  if (!doh_) co_return DohAnswer{};
  // A platform client carries one request, so the two record types get a client each.
  std::vector<std::shared_ptr<PlatformHttpClient>> clients;
  DohAnswer result;
  try {
    std::vector<QCoro::Task<DohAnswer>> queries;
    for (const int type : {kDohTypeA, kDohTypeAaaa}) {
      clients.push_back(httpClients_());
      queries.push_back(dohQuery(clients.back(), host, type));
    }
    auto both = whenAll(std::move(queries));
    const std::vector<DohAnswer> answers = co_await std::move(both);
    Addresses joined;
    std::chrono::seconds ttl = kMaxDohTtl;
    for (const auto& answer : answers) {
      // An answer without addresses must not shorten the TTL of the other one. With TTLs of 50 and
      // 45 on two filled answers the joined list gets 45.
      if (answer.addresses.empty()) continue;
      joined.insert(joined.end(), answer.addresses.begin(), answer.addresses.end());
      ttl = std::min(ttl, answer.ttl);
    }
    if (!joined.empty()) result = {normalizeApiAddresses(joined), ttl};
  } catch (const std::exception&) {
    result = {};
  }
  // Placed after the try block, so the clients are closed whether the queries answered, ran into
  // their limit or threw.
  for (const auto& client : clients) client->close();
  co_return result;
}

QCoro::Task<DohAnswer> ApiDnsResolver::dohQuery(std::shared_ptr<PlatformHttpClient> client, std::string host,
                                                int type) {
  auto fetching = fetchDohAnswer(std::move(client), dohUrl(*doh_, host, type), host, type);
  auto bounded = withTimeout(std::move(fetching), kDohQueryLimit, clock_);
  try {
    co_return co_await std::move(bounded);
  } catch (const TimeoutException&) {
    co_return DohAnswer{};
  }
}

void ApiDnsResolver::store(const std::string& host, Addresses addresses, std::chrono::seconds lifetime) {
  if (cache_.size() >= kMaxEntries) {
    // The earliest expiry goes; on equal expiries the earlier entry, as min_element finds it.
    cache_.erase(std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
      return a.second.expiresAt < b.second.expiresAt;
    }));
  }
  CacheEntry entry{clock_.monotonicNow() + lifetime, std::move(addresses)};
  const auto it = std::find_if(cache_.begin(), cache_.end(), [&](const auto& e) { return e.first == host; });
  if (it == cache_.end()) {
    cache_.emplace_back(host, std::move(entry));
  } else {
    // Overwriting in place keeps the host's position in the vector, which decides between equal
    // expiries at an eviction.
    it->second = std::move(entry);
  }
}

// Callers already waiting hold their own copy of the shared task, so erasing it here doesn't cut
// them off. With the token gone the running lookup can't store, and with the map entry gone the
// next caller starts a new one.
void ApiDnsResolver::invalidate(const std::string& host) {
  const std::string h = normalizeApiHost(host);
  std::erase_if(cache_, [&](const auto& e) { return e.first == h; });
  inFlight_.erase(h);
  tokens_.erase(h);
  names_.invalidateHost(h);
}

}  // namespace kq
