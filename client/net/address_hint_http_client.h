#pragma once
// The HTTP client of the airport's bootstrap, one per fetch: a platform HTTP client that first
// offers its GET to the API route through the native core and, when that declines, races it over
// the request's own origin and the alternate origins (the other bootstrap origins). Without
// alternate origins the request goes to the inner client as it is. Serves GET requests only: the
// route and the race send GETs whatever the request's method.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/net/host_race.h"
#include "client/net/platform_http_client.h"

namespace kq {

class ApiRealityRoute;
class PlatformHttpClientDefaults;
class AddressHintHttpClient;

using AddressHintHttpClientFactory = std::function<std::shared_ptr<AddressHintHttpClient>()>;

class AddressHintHttpClient : public PlatformHttpClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{8000};

  // `inner` carries the request itself and the race's first attempt; `clientFactory` makes a
  // client for each further attempt. The creator closes the adapter.
  AddressHintHttpClient(std::shared_ptr<PlatformHttpClient> inner, PlatformHttpClientFactory clientFactory,
                        ApiRealityRoute& route, Clock& clock = Clock::system());
  ~AddressHintHttpClient() override;

  // Fresh adapters over platform clients with these defaults, which must outlive them.
  static AddressHintHttpClientFactory factory(const PlatformHttpClientDefaults& defaults, ApiRealityRoute& route,
                                              Clock& clock = Clock::system());

  // The route's budget (half of it before the core is handed the request).
  void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  void setAlternateOrigins(std::vector<std::string> origins) { alternateOrigins_ = std::move(origins); }

  // A closed adapter refuses with "Client closed" (carrying the request URL), also when it was
  // closed while the route ran. The route's errors pass on: no other path follows them.
  QCoro::Task<PlatformHttpResponse> send(PlatformHttpRequest request) override;
  // The answer's body: the route's as one piece, else the stream of the client that answered.
  QCoro::Task<std::optional<std::string>> readBody() override;
  void close() override;

  // The request's origin, then the alternates, without repeats, one origin of each site per pass
  // (site: siteGroupKey), so that the first fallbacks land on other sites.
  static std::vector<std::string> orderCandidates(const std::string& first, const std::vector<std::string>& others);

 private:
  QCoro::Task<PlatformHttpResponse> raceHosts(PlatformHttpRequest request);
  // The alternates the current transport document allows, when it routes the request's origin.
  std::vector<std::string> allowedAlternates(const std::string& requestOrigin) const;

  std::shared_ptr<HostRaceClients> clients_;
  ApiRealityRoute& route_;
  std::chrono::milliseconds timeout_ = kDefaultTimeout;
  std::vector<std::string> alternateOrigins_;
  std::string requestUrl_;
  std::optional<std::string> routeBody_;
  std::shared_ptr<PlatformHttpClient> bodyClient_;
};

// The last two labels of the origin's host when it has more than two, else the whole host.
std::string siteGroupKey(std::string_view origin);

}  // namespace kq
