#pragma once
// Host name → IP address texts without trusting a single DNS server: every resolver of the
// airport's configuration is asked at once over UDP (A and AAAA) and the answers are combined by
// agreement; the operating system's resolver is the fallback. Results are cached per airport,
// resolver list and host; a generation counter keeps invalidated lookups from refilling the cache.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/shared_task.h"

namespace kq {

// What the resolver reads of the airport service: the runtime airport id and the configuration's
// "dns_list" (empty when there is no configuration or no list).
class AirportResolverSource {
 public:
  virtual ~AirportResolverSource() = default;
  virtual std::string runtimeAirportId() const = 0;
  virtual std::vector<std::string> dnsList() const = 0;
};

// Until the airport service exists there is no configuration, hence no airport resolvers.
class NoAirportConfiguration : public AirportResolverSource {
 public:
  std::string runtimeAirportId() const override { return {}; }
  std::vector<std::string> dnsList() const override { return {}; }
};

struct NameResolverCacheEntry {
  std::vector<std::string> addresses;
  std::chrono::system_clock::time_point expiresAt;
};

// A resolver entry mapped to where its queries go; nullopt when the entry is not usable.
struct DnsEndpoint {
  std::string address;
  std::uint16_t port = 53;
};
using DnsEndpointMap = std::function<std::optional<DnsEndpoint>(const std::string& server)>;

class NameResolver {
 public:
  using Answers = std::vector<std::string>;
  static constexpr std::chrono::milliseconds kLookupLimit{10000};
  static constexpr std::chrono::milliseconds kQueryLimit{3000};
  static constexpr std::chrono::milliseconds kSystemLimit{5000};
  static constexpr std::chrono::seconds kEmptyLifetime{3};
  static constexpr std::chrono::seconds kLifetime{120};
  static constexpr std::size_t kMaxEntries = 256;

  // `endpoints` defaults to: an IP address entry, port 53.
  NameResolver(Clock& clock, const AirportResolverSource& airport, std::string defaultAirportId,
               DnsEndpointMap endpoints = {});
  static NameResolver& instance();

  // Never raises for DNS failures; an empty list means nothing was found.
  QCoro::Task<Answers> resolve(std::string host, bool useCache = true);
  void invalidateHost(const std::string& host);

  static bool isIpLiteral(const std::string& host);
  static std::optional<DnsEndpoint> defaultEndpoint(const std::string& server);
  // One slot per server in server order; nullopt while that server has not answered.
  static std::optional<Answers> earlyConsensus(const std::vector<std::optional<Answers>>& results, const std::string& name);
  static Answers finalConsensus(const std::vector<Answers>& answered, const std::string& name);
  static Answers unionOf(const std::vector<Answers>& answers);

  QCoro::Task<Answers> queryServers(std::string name, std::vector<std::string> servers);
  QCoro::Task<Answers> systemLookup(std::string name);

 private:
  std::vector<std::string> airportResolvers() const;
  QCoro::Task<Answers> lookup(std::string name, std::vector<std::string> servers, std::string key, std::uint64_t generation);
  QCoro::Task<Answers> lookupUncached(std::string name, std::vector<std::string> servers);
  std::optional<Answers> cacheGet(const std::string& key);
  void cachePut(const std::string& key, const Answers& addresses);

  Clock& clock_;
  const AirportResolverSource& airport_;
  std::string defaultAirportId_;
  DnsEndpointMap endpoints_;
  std::vector<std::pair<std::string, NameResolverCacheEntry>> cache_;  // insertion order
  std::map<std::string, SharedTask<Answers>> inFlight_;
  std::uint64_t generation_ = 0;
};

}  // namespace kq
