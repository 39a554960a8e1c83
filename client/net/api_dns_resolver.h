#pragma once
// Addresses of the API control plane's hosts that stay usable while a tunnel with a fake-IP DNS is
// up: the application's own resolver first and, when it gives no usable address, a public
// DNS-over-HTTPS resolver asked by its IPv4 address. Fake-IP addresses never come out. Answers are
// cached briefly by the monotonic clock and concurrent lookups of one host are joined; a token per
// started lookup lets an invalidation keep that lookup's late answer out of the cache.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/shared_task.h"
#include "client/net/deployment_settings.h"
#include "client/net/doh_answer.h"
#include "client/net/platform_http_client.h"

namespace kq {

class NameResolver;

class ApiDnsResolver {
 public:
  using Addresses = std::vector<std::string>;
  static constexpr std::size_t kMaxHostChars = 253;
  static constexpr std::size_t kMaxEntries = 64;
  static constexpr std::size_t kMaxInFlight = 16;
  static constexpr std::chrono::milliseconds kFirstStageLimit{5000};
  static constexpr std::chrono::milliseconds kDohQueryLimit{2000};
  static constexpr std::chrono::seconds kLifetime{60};
  static constexpr std::chrono::seconds kEmptyLifetime{30};

  // `httpClients` makes the clients of the DNS-over-HTTPS queries; without `doh` that stage is
  // skipped.
  ApiDnsResolver(Clock& clock, NameResolver& names, PlatformHttpClientFactory httpClients,
                 std::optional<DohEndpoint> doh);
  static ApiDnsResolver& instance();

  // Never fails; an empty list means no usable address. A limit of zero or less gives the empty
  // list at once; a limit that passes before the answer gives it too.
  QCoro::Task<Addresses> lookup(std::string host, std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Forgets the host here and in the first-stage resolver; a lookup running now still answers its
  // caller but stores nothing.
  void invalidate(const std::string& host);

 private:
  struct Token {};
  struct CacheEntry {
    std::chrono::steady_clock::time_point expiresAt;
    Addresses addresses;
  };

  QCoro::Task<Addresses> resolve(std::string host);
  QCoro::Task<Addresses> run(std::string host, std::shared_ptr<const Token> token);
  QCoro::Task<DohAnswer> dohStage(std::string host);
  QCoro::Task<DohAnswer> dohQuery(std::shared_ptr<PlatformHttpClient> client, std::string host, int type);
  void store(const std::string& host, Addresses addresses, std::chrono::seconds lifetime);

  Clock& clock_;
  NameResolver& names_;
  PlatformHttpClientFactory httpClients_;
  std::optional<DohEndpoint> doh_;
  std::vector<std::pair<std::string, CacheEntry>> cache_;  // insertion order
  std::map<std::string, SharedTask<Addresses>> inFlight_;
  std::map<std::string, std::shared_ptr<const Token>> tokens_;
};

}  // namespace kq
