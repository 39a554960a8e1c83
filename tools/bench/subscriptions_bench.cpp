// The subscription service's refresh of a 10,000-node clash document from a subscription URL over a
// TLS loopback host, against a bare GET of the same URL plus the parse of its body; and the fast
// load of a new process from the snapshot that refresh sealed. Prints both times, the ratio
// (target <= 1.3 x), the refresh until its snapshot is written, the fast load (target <= 200 ms)
// and the peak heap of each.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <qcoro/qcorotask.h>

#include "client/account/session/api_config.h"
#include "client/account/session/session_data_cache.h"
#include "client/device/identity/device_identity_platform.h"
#include "client/device/identity/hardware_id_probe.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/net/certificate_pinning.h"
#include "client/net/name_resolver.h"
#include "client/net/rhttp_client.h"
#include "client/net/secure_socket_context.h"
#include "client/nodes/subscription_service.h"
#include "client/secure_storage/identity_scope.h"
#include "client/secure_storage/identity_storage.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage.h"
#include "tools/bench/clash_document.h"
#include "tools/bench/heap_peak.h"
#include "tools/test_support/loopback_http_server.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr int kNodes = 10000;
constexpr int kRounds = 5;
const char* const kAirport = "AIRPORT_00000000000A";
const char* const kDevice = "bench-device";

class BenchScope : public kq::IdentityScopeSource {
 public:
  std::optional<kq::ClientBootstrapTransportMode> transportMode() const override {
    return kq::ClientBootstrapTransportMode::v3Required;
  }
  std::string currentAirportId() const override { return kAirport; }
  std::int64_t airportGeneration() const override { return 1; }
  std::int64_t loginGeneration() const override { return 1; }
  std::optional<std::string> trustedApiOrigin() const override { return std::nullopt; }
};

// One installation: a secure store in a temporary folder with a signed-in identity, and its HTTP
// client trusting the loopback host's CA.
struct Installation {
  explicit Installation(const fs::path& file)
      : platform(kq::DeviceIdentityPlatform::createNative()), probe(*platform), prefs(file),
        store(prefs, kq::Clock::system(), *platform, probe, status) {
    keys.setIdentityStorage(&store, &scope);
  }
  std::unique_ptr<kq::DeviceIdentityPlatform> platform;
  kq::HardwareIdProbe probe;
  kq::PreferencesStore prefs;
  kq::SecureStorageStatus status;
  kq::SecureStorage store;
  BenchScope scope;
  kq::KeyManager keys{kq::ClientBootstrapTransportMode::v3Required, kq::Clock::system()};
  kq::ApiConfig credentials{{kq::ClientBootstrapTransportMode::v3Required, store, prefs, keys}};
  kq::NoAirportConfiguration noAirport;
  kq::NameResolver resolver{kq::Clock::system(), noAirport, kAirport};
  kq::SecureSocketContextProvider tls{kq::test::TestPki::get().caPem};
  kq::CertificatePinning pinning{"https://api.pinned.test", {}, {}};
  kq::NoApiRealityRoute reality;
  kq::RhttpClient http{kq::Clock::system(), resolver, tls, pinning, reality};
};

std::unique_ptr<kq::SubscriptionService> serviceOver(Installation& at, kq::SessionDataCache& cache) {
  return std::make_unique<kq::SubscriptionService>(kq::SubscriptionServiceParts{
      kq::Clock::system(), cache, at.store, at.keys, at.credentials,
      [&at]() -> kq::PreferencesStore& { return at.prefs; }, at.http,
      []() -> QCoro::Task<Json> {
        throw std::runtime_error("the benchmark's subscription comes from its URL");
        co_return Json();
      },
      [] { return std::string(kAirport); }, kq::ClientBootstrapTransportMode::v3Required,
      [] { return std::vector<std::string>(); }, {}, {}, kq::makeRandomSource(), kq::workerParseRunner(), {}});
}

QCoro::Task<std::size_t> bareFetch(kq::RhttpClient& http, std::string url) {
  kq::HttpHeaders headers = {{"User-Agent", std::string(kq::kSubscriptionUserAgent)}};
  const kq::HttpResponseData response = co_await http.get(std::move(url), std::move(headers));
  co_return kq::parseSubscriptionBody(response.body, {}).size();
}

// Before each refresh: the caches and the stored URL of the last round cleared, the URL stored
// again, so that the fetch goes to the subscription host.
QCoro::Task<void> clearForRefresh(kq::SubscriptionService& service, kq::PreferencesStore& prefs, std::string url) {
  co_await service.clearCache(true, true);
  prefs.setString("cached_subscription_url", url);
  prefs.setString("cached_subscription_airport_id", kAirport);
}

// The service's refresh: one fetch through the download, the worker parse and the caches, which
// starts the snapshot write and returns without waiting for it.
QCoro::Task<std::size_t> serviceRefresh(kq::SubscriptionService& service) {
  co_return (co_await service.fetchNodes(false)).size();
}

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The best time of `run`, each round between an untimed `before` and `after`.
template <typename F, typename B, typename A>
double bestOf(int rounds, F&& run, B&& before, A&& after) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    before();
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, ms(std::chrono::steady_clock::now() - start));
    after();
  }
  return best;
}
template <typename F>
double bestOf(int rounds, F&& run) {
  return bestOf(rounds, std::forward<F>(run), [] {}, [] {});
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  const std::string body = kq::bench::clashDocument(kNodes);
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/yaml\r\nETag: \"bench\"\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;

  QThread serverThread;
  serverThread.start();
  QObject anchor;
  anchor.moveToThread(&serverThread);
  kq::test::LoopbackHttpServer* server = nullptr;
  QMetaObject::invokeMethod(&anchor, [&] {
    server = new kq::test::LoopbackHttpServer(true, [&answer](const kq::test::ReceivedRequest&, bool&) { return answer; });
  }, Qt::BlockingQueuedConnection);
  const std::string url = server->origin("localhost") + "/sub?flag=clash";

  const fs::path dir = fs::temp_directory_path() / ("kq-bench-subscriptions-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  double refresh = 0, refreshWithWrite = 0, bare = 0, fast = 0;
  std::size_t refreshPeak = 0, barePeak = 0, fastPeak = 0, nodes = 0, fastNodes = 0;
  {
    Installation first(dir / "shared_preferences.json");
    QCoro::waitFor(first.store.ensureInitialized());
    QCoro::waitFor(first.store.write("device_id", kDevice));
    const Json entry = {{"airport", kAirport}, {"device", kDevice}, {"account_owner", "7"}, {"session_token", "bench-token"}};
    const Json document = {{"storage_version", 2}, {"entries", {{kq::scopedEntryKey(kAirport, kDevice), entry}}}};
    QCoro::waitFor(first.store.writeIdentitySlot(kq::kKeyBundleSlot, document, false, std::nullopt));
    kq::SessionDataCache cache(kq::Clock::system());
    auto service = serviceOver(first, cache);
    QCoro::waitFor(bareFetch(first.http, url));  // warm: connection, handshake and resolver cache

    bare = bestOf(kRounds, [&] { nodes = QCoro::waitFor(bareFetch(first.http, url)); });
    const auto clear = [&] { QCoro::waitFor(clearForRefresh(*service, first.prefs, url)); };
    const auto settle = [&] { QCoro::waitFor(service->snapshotWritesSettled()); };
    refresh = bestOf(kRounds, [&] { nodes = QCoro::waitFor(serviceRefresh(*service)); }, clear, settle);
    refreshWithWrite = bestOf(kRounds, [&] {
      nodes = QCoro::waitFor(serviceRefresh(*service));
      settle();
    }, clear, [] {});
    std::size_t start = kq::bench::startHeapPeak();
    QCoro::waitFor(bareFetch(first.http, url));
    barePeak = kq::bench::heapPeakSince(start);
    clear();
    start = kq::bench::startHeapPeak();
    QCoro::waitFor(serviceRefresh(*service));
    settle();  // the snapshot write's memory counts too
    refreshPeak = kq::bench::heapPeakSince(start);
  }
  {
    // A new process over the same folder, the subscription host no longer asked.
    Installation next(dir / "shared_preferences.json");
    QCoro::waitFor(next.store.ensureInitialized());
    fast = bestOf(kRounds, [&] {
      kq::SessionDataCache cache(kq::Clock::system());
      auto service = serviceOver(next, cache);
      const std::size_t start = kq::bench::startHeapPeak();
      const kq::FastLoadResult loaded = QCoro::waitFor(service->fastLoad());
      fastPeak = kq::bench::heapPeakSince(start);
      fastNodes = loaded.nodes ? loaded.nodes->size() : 0;
    });
  }
  {
    // Where the time goes: the pieces of a refresh and a fast load, each alone.
    Installation parts(dir / "shared_preferences.json");
    QCoro::waitFor(parts.store.ensureInitialized());
    std::vector<kq::ServerNode> list;
    const double parse = bestOf(kRounds, [&] { list = kq::parseSubscriptionBody(body, {}); });
    std::string text;
    const kq::SubscriptionIdentity identity{"7", "x", kAirport, kDevice};
    const double encode = bestOf(kRounds, [&] { text = kq::encodeNodeSnapshot(kAirport, identity, std::chrono::system_clock::now(), body, list); });
    const double seal = bestOf(kRounds, [&] { QCoro::waitFor(parts.store.write(kq::kNodeSnapshotKey, text)); });
    const double unseal = bestOf(kRounds, [&] { (void)QCoro::waitFor(parts.store.read(kq::kNodeSnapshotKey)); });
    std::optional<Json> decoded;
    const double decode = bestOf(kRounds, [&] { decoded = kq::decodeNodeSnapshot(text, kAirport); });
    const double maps = bestOf(kRounds, [&] { (void)kq::snapshotNodeMaps(*decoded); });
    std::printf("subscription_pieces_10000: parse %.1f ms, encode %.1f ms (%.1f MiB), seal+write %.1f ms, read+unseal %.1f ms, "
                "decode %.1f ms, rebuild from maps %.1f ms\n",
                parse, encode, text.size() / 1048576.0, seal, unseal, decode, maps);
  }
  fs::remove_all(dir);

  std::printf("subscription_refresh_10000: service %.1f ms vs bare GET + parse %.1f ms, ratio %.2f (target <= 1.30); "
              "%zu nodes; peak heap %.1f MiB vs %.1f MiB\n",
              refresh, bare, refresh / bare, nodes, refreshPeak / 1048576.0, barePeak / 1048576.0);
  std::printf("subscription_refresh_10000_until_written: %.1f ms (the refresh and its snapshot write)\n",
              refreshWithWrite);
  std::printf("subscription_fast_load_10000: %.1f ms (target <= 200 ms), %zu nodes from the snapshot, peak heap %.1f MiB\n",
              fast, fastNodes, fastPeak / 1048576.0);

  QMetaObject::invokeMethod(&anchor, [&] { delete server; }, Qt::BlockingQueuedConnection);
  serverThread.quit();
  serverThread.wait();
  benchmark::Shutdown();
  return 0;
}
