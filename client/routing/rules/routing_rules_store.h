#pragma once
// RoutingRules: the process-wide store of the airport's routing-rules pack (the direct, block and
// proxy domain and IP lists the panel publishes for the current airport). The panel action
// "user.routing_rules" answers with a small manifest that names a rule blob or carries the lists
// inline; the blob is downloaded, its digest checked and decoded on a worker, the pack kept in
// memory and cached on disk so that a connect starts with rules before the network answers.
//
// Every result that waited is fenced by the scope (airport, login generation and the store's own
// generation): a result whose scope is gone is dropped, never adopted. One refresh runs per scope
// and later callers join it; cache writes are chained so they finish in order. No failure of
// loading, refreshing or saving reaches a connect. UI thread only.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/observable.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/enums/panel_enums.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/routing/downloads/binary_body_response.h"
#include "client/routing/routing_inputs.h"
#include "client/routing/rules/routing_pack_identity.h"

namespace kq {

class Clock;
class RoutingRulesCacheFiles;

// The pack as callers receive it: shared and read-only; null when there is none.
using RoutingPack = std::shared_ptr<const RoutingRuleLists>;

struct RoutingRulesScope {
  std::string airportId;
  std::int64_t loginGeneration = 0;
  std::int64_t generation = 0;
  bool operator==(const RoutingRulesScope&) const = default;
};

struct RoutingRulesFetchResult {
  RoutingPack pack;
  std::optional<RoutingPackIdentity> identity;
  bool reuseCached = false;  // the cached pack is still valid; nothing was downloaded
};

struct RoutingRulesParts {
  // A panel action with its parameters: the answer's data object.
  using Query = std::function<QCoro::Task<nlohmann::ordered_json>(std::string action, nlohmann::ordered_json params)>;
  // The legacy transport's download of the blob URL the manifest names.
  using LegacyDownload =
      std::function<QCoro::Task<BinaryBodyResponse>(std::string url, std::optional<std::string> ifNoneMatch)>;
  // The V3 download of the airport's routing blob (sha256 empty when the manifest names none).
  using V3Download = std::function<QCoro::Task<BinaryBodyResponse>(
      std::string airportId, std::optional<std::string> etag, std::string sha256, std::string version)>;
  // Runs blocking work (decode, digest, encode, file access) off the UI thread.
  using Worker = std::function<QCoro::Task<void>(std::function<void()> job)>;

  Clock& clock;
  std::function<std::filesystem::path()> supportDir;  // throws when the folder cannot be obtained
  Query query;
  LegacyDownload fetchLegacyBlob;
  V3Download fetchV3Blob;
  std::function<QCoro::Task<std::optional<std::string>>()> sessionToken;
  std::function<std::string()> airportId;  // the airport in force, or the built-in default
  std::function<std::int64_t()> loginGeneration;
  std::optional<ClientBootstrapTransportMode> transportMode;  // the build's; legacy picks the legacy download
  std::function<QCoro::Task<nlohmann::ordered_json>()> geoCaps;  // the caps sent with the manifest request
  std::function<void(const RoutingRuleLists&)> checkGeoTags;     // logs tags the core cannot resolve
  Worker worker = workerThreads();
  std::function<void(const std::string&)> log = appLogLine;

  static Worker workerThreads();
  static void appLogLine(const std::string& line);
  // Every part answers that it is not available; tests and partial wirings replace what they use.
  static RoutingRulesParts unavailable(Clock& clock);
};

class RoutingRules {
 public:
  static constexpr std::chrono::seconds kConnectWait{3};
  static constexpr std::chrono::minutes kConnectFreshness{5};
  static constexpr std::chrono::hours kRefreshFreshness{1};
  static constexpr std::chrono::seconds kFailureMemo{60};
  static constexpr const char* kAction = "user.routing_rules";

  explicit RoutingRules(RoutingRulesParts parts);
  RoutingRules(const RoutingRules&) = delete;
  RoutingRules& operator=(const RoutingRules&) = delete;
  ~RoutingRules();
  // The process-wide store over the production parts, created on first use, never destroyed.
  static RoutingRules& instance();

  // The pack for this connect: the cached one (a cold start waits up to 3 s for a refresh already
  // running); starts a background refresh when it is missing or older than 5 minutes. Fails only
  // when the application-support folder cannot be obtained.
  QCoro::Task<RoutingPack> loadForConnect();
  // Unforced, a pack at most 1 hour old is returned as it is. Joins a refresh running for the same
  // scope. Fails only when the application-support folder or the session token cannot be read.
  QCoro::Task<RoutingPack> refresh(bool force);
  // Reads the disk caches once per scope; concurrent callers share one read.
  QCoro::Task<void> ensureLoaded();
  RoutingPack currentPack();
  // Account change: a new scope with nothing in memory; waits for the running cache write, then
  // deletes the cache files. A file that cannot be deleted fails it.
  QCoro::Task<void> clearCache();
  // A new scope for the current airport and sign-in, with nothing in memory (the files stay).
  void resetScope();
  // Told when a refresh adopts a pack whose lists differ from those it replaced.
  [[nodiscard]] Subscription changes(std::function<void()> listener);

  // Ends once every cache write started so far has ended.
  QCoro::Task<void> writesSettled();
  const std::optional<RoutingPackIdentity>& identity() const { return identity_; }

  RoutingRulesScope currentScope();
  bool isCurrent(const RoutingRulesScope& scope) const;
  RoutingPack packFor(const RoutingRulesScope& scope) const;

 private:
  struct InFlight {
    RoutingRulesScope scope;
    SharedTask<RoutingPack> result;
    std::uint64_t id;
  };
  struct DiskLoad {
    RoutingRulesScope scope;
    SharedTask<void> done;
    std::uint64_t id;
  };
  struct PendingWrite {
    SharedTask<void> done;
    std::uint64_t id;
  };
  struct FailedBlob {
    std::string url;
    std::string sha256;
    std::chrono::system_clock::time_point at;
  };

  void log(const std::string& line) const;
  std::string airportInForce() const;
  void dropScopeState();
  RoutingRulesCacheFiles files() const;
  // fn's result, computed on a worker; fn is copied into the job, so it holds shared data only.
  template <typename R, typename F>
  QCoro::Task<R> onWorker(F fn) {
    auto result = std::make_shared<std::optional<R>>();
    std::function<void()> job = [result, fn = std::move(fn)]() mutable { result->emplace(fn()); };
    co_await parts_.worker(std::move(job));
    if (!*result) throw StateError("The worker ended without a result");
    co_return std::move(**result);
  }

  QCoro::Task<void> loadFromDisk(RoutingRulesScope scope);
  QCoro::Task<RoutingPack> fetchFromPanel(RoutingRulesScope scope, RoutingPack cached);
  QCoro::Task<RoutingPack> adopt(RoutingRulesScope scope, RoutingPack cached, RoutingRulesFetchResult result);
  QCoro::Task<nlohmann::ordered_json> requestManifest();
  QCoro::Task<std::optional<RoutingRulesFetchResult>> applyManifest(nlohmann::ordered_json manifest,
                                                                    RoutingRulesScope scope, RoutingPack cached);
  QCoro::Task<std::optional<RoutingRulesFetchResult>> acceptBlob(BinaryBodyResponse response, RoutingRulesScope scope,
                                                                 std::string url, std::optional<std::string> sha,
                                                                 std::string version);
  QCoro::Task<RoutingRulesFetchResult> inlineLists(nlohmann::ordered_json manifest, std::string airportId);
  void rememberFailure(const RoutingRulesScope& scope, const std::string& url, const std::string& sha);
  QCoro::Task<void> backgroundRefresh(bool force);

  QCoro::Task<void> saveCache(RoutingPack pack, RoutingRulesScope scope);
  QCoro::Task<void> writeAfter(std::optional<SharedTask<void>> previous, RoutingPack pack, RoutingRulesScope scope);
  QCoro::Task<void> writeBinaryCache(RoutingPack pack, RoutingRulesScope scope);
  QCoro::Task<void> migrateLegacyCache(RoutingPack pack, RoutingRulesScope scope);
  QCoro::Task<void> saveIdentity(std::optional<RoutingPackIdentity> identity, RoutingRulesScope scope);
  QCoro::Task<RoutingPack> loadCache(RoutingRulesScope scope);
  QCoro::Task<std::optional<RoutingPackIdentity>> loadIdentity(std::string airportId, RoutingPack pack);

  RoutingRulesParts parts_;
  std::optional<std::string> scopeAirportId_;
  std::optional<std::int64_t> scopeLoginGeneration_;
  std::int64_t generation_ = 0;
  RoutingPack pack_;
  std::optional<RoutingPackIdentity> identity_;
  bool loadedFromDisk_ = false;
  std::optional<DiskLoad> diskLoad_;
  std::optional<InFlight> inFlight_;
  std::optional<FailedBlob> failed_;
  std::optional<PendingWrite> pendingWrite_;
  std::uint64_t nextId_ = 0;
  ObservableValue<std::uint64_t> changes_{0};
};

}  // namespace kq
