/*
 * Keeps one airport's pack in memory and on disk and renews it from the panel. A refresh first
 * loads the disk caches, then asks for the manifest, has it turned into a pack, writes that to
 * disk and only then puts it in memory. Coroutines take a scope at the start and test it again
 * after waiting, so work begun for an earlier airport or sign-in ends without touching the new
 * state. Disk reads, refreshes and writes are held as shared tasks with an id, by which a finished
 * caller clears its own entry and not a newer one.
 */
#include "client/routing/rules/routing_rules_store.h"

#include <utility>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/values/value_readers.h"
#include "client/routing/rule_blob.h"
#include "client/routing/rules/routing_rules_cache_files.h"

namespace kq {

namespace {

// The co_return is never reached, but it makes this a coroutine. Without it the exception would
// leave the call itself instead of being delivered to whoever awaits the task.
template <typename T>
QCoro::Task<T> notAvailable(const char* what) {
  throw UnimplementedError(std::string(what) + " is not available yet in this build");
  co_return T{};
}

}  // namespace

// ---------------------------------------------------------------- parts

RoutingRulesParts::Worker RoutingRulesParts::workerThreads() {
  return [](std::function<void()> job) { return runOnWorker(std::move(job), "routing-rules"); };
}

void RoutingRulesParts::appLogLine(const std::string& line) { appLog(line); }

RoutingRulesParts RoutingRulesParts::unavailable(Clock& clock) {
  // The airport, the sign-in number and the tag check get harmless fixed answers instead of
  // errors, because scopes are computed from the first two even when nothing is downloaded.
  return RoutingRulesParts{
      clock,
      []() -> std::filesystem::path {
        throw UnimplementedError("The routing-rules cache folder is not available yet in this build");
      },
      [](std::string, nlohmann::ordered_json) { return notAvailable<nlohmann::ordered_json>("The panel"); },
      [](std::string, std::optional<std::string>) { return notAvailable<BinaryBodyResponse>("The rule blob download"); },
      [](std::string, std::optional<std::string>, std::string, std::string) {
        return notAvailable<BinaryBodyResponse>("The rule blob download");
      },
      [] { return notAvailable<std::optional<std::string>>("The session token"); },
      [] { return std::string("default"); },
      [] { return std::int64_t{0}; },
      ClientBootstrapTransportMode::v3Required,
      [] { return notAvailable<nlohmann::ordered_json>("The core's geo capabilities"); },
      [](const RoutingRuleLists&) {},
  };
}

// ---------------------------------------------------------------- scope

RoutingRules::RoutingRules(RoutingRulesParts parts) : parts_(std::move(parts)) {}

RoutingRules::~RoutingRules() = default;

void RoutingRules::log(const std::string& line) const {
  // An empty std::function throws when called, so a store without a log part stays silent.
  if (parts_.log) parts_.log(line);
}

// Trimmed so that " air-1" and "air-1" give the same scope and do not drop the pack.
std::string RoutingRules::airportInForce() const { return std::string(trimBlank(parts_.airportId())); }

// Built anew at each call, so a folder that cannot be obtained throws here, in the calling
// coroutine, and not on the worker.
RoutingRulesCacheFiles RoutingRules::files() const { return RoutingRulesCacheFiles(parts_.supportDir()); }

// Clearing loadedFromDisk_ makes the next ensureLoaded read the files again, this time for the new
// scope.
void RoutingRules::dropScopeState() {
  pack_.reset();
  identity_.reset();
  failed_.reset();
  loadedFromDisk_ = false;
}

// This call also notices changes. With air-1, sign-in 4 and generation 2 stored, a switch to air-2
// drops the state and returns generation 3; a refresh still holding generation 2 then fails
// isCurrent.
RoutingRulesScope RoutingRules::currentScope() {
  std::string airport = airportInForce();
  const std::int64_t login = parts_.loginGeneration();
  if (scopeAirportId_ == airport && scopeLoginGeneration_ == login) return {std::move(airport), login, generation_};
  if (scopeAirportId_ || scopeLoginGeneration_) dropScopeState();
  scopeAirportId_ = airport;
  scopeLoginGeneration_ = login;
  ++generation_;
  return {std::move(airport), login, generation_};
}

// The airport and sign-in are read live, so a switch shows even before currentScope has recorded
// it. The generation catches resetScope and clearCache, which can leave both unchanged.
bool RoutingRules::isCurrent(const RoutingRulesScope& scope) const {
  return scope.generation == generation_ && scope.airportId == airportInForce() &&
         scope.loginGeneration == parts_.loginGeneration();
}

RoutingPack RoutingRules::packFor(const RoutingRulesScope& scope) const {
  if (!isCurrent(scope) || !pack_ || !RoutingRuleLists::belongsToAirport(*pack_, scope.airportId)) return nullptr;
  return pack_;
}

RoutingPack RoutingRules::currentPack() { return packFor(currentScope()); }

// The new generation is what stops running work. Resetting inFlight_ just forgets the task, so
// that the next refresh starts its own instead of joining one whose result will be dropped.
void RoutingRules::resetScope() {
  ++generation_;
  // Recorded here so that the next currentScope finds nothing changed and keeps this generation.
  scopeAirportId_ = airportInForce();
  scopeLoginGeneration_ = parts_.loginGeneration();
  inFlight_.reset();
  dropScopeState();
}

Subscription RoutingRules::changes(std::function<void()> listener) {
  return changes_.subscribe([listener = std::move(listener)](const std::uint64_t&) { listener(); });
}

// ---------------------------------------------------------------- disk caches

QCoro::Task<void> RoutingRules::ensureLoaded() {
  const RoutingRulesScope scope = currentScope();
  if (loadedFromDisk_) co_return;
  // Callers that come while the read runs share it, so a late read never overwrites a pack a
  // refresh adopted after it.
  if (!diskLoad_ || !(diskLoad_->scope == scope)) {
    const std::uint64_t id = ++nextId_;
    SharedTask<void> load(loadFromDisk(scope));
    diskLoad_ = DiskLoad{scope, load, id};
  }
  // A copy is awaited because diskLoad_ may be cleared or replaced by another caller during the
  // wait.
  const DiskLoad load = *diskLoad_;
  std::exception_ptr failure;
  try {
    co_await load.done;
  } catch (...) {
    failure = std::current_exception();
  }
  // The first caller to resume clears the entry; the id keeps a late one from removing a newer
  // scope's read. After a failure loadedFromDisk_ is still false, so the next call reads again.
  if (diskLoad_ && diskLoad_->id == load.id) diskLoad_.reset();
  if (failure) std::rethrow_exception(failure);
}

// Nothing is stored until both reads are done. The three members are then set without a wait
// between them, so no one sees a pack beside another pack's identity.
QCoro::Task<void> RoutingRules::loadFromDisk(RoutingRulesScope scope) {
  RoutingPack pack = co_await loadCache(scope);
  if (!isCurrent(scope)) co_return;
  // A file left by another airport counts as no pack, yet the load is complete and is not repeated
  // for this scope.
  if (pack && !RoutingRuleLists::belongsToAirport(*pack, scope.airportId)) pack = nullptr;
  std::optional<RoutingPackIdentity> identity;
  if (pack) identity = co_await loadIdentity(scope.airportId, pack);
  if (!isCurrent(scope)) co_return;
  pack_ = std::move(pack);
  identity_ = std::move(identity);
  loadedFromDisk_ = true;
}

// The binary cache decides if it exists. If it is missing, the legacy JSON is read; if it cannot
// be read or decoded, it is discarded first and then the legacy JSON is tried.
QCoro::Task<RoutingPack> RoutingRules::loadCache(RoutingRulesScope scope) {
  // Outside the try on purpose: a missing support folder must reach the caller of ensureLoaded,
  // unlike a damaged cache file.
  const RoutingRulesCacheFiles cache = files();
  struct BinaryRead {
    bool exists = false;
    RoutingPack pack;
  };
  std::exception_ptr binaryFailure;
  try {
    auto read = [cache] {
      BinaryRead out;
      const std::optional<std::vector<std::uint8_t>> bytes = cache.readBinary();
      if (!bytes) return out;
      out.exists = true;
      // An empty file stands for no pack, and the legacy cache is not consulted.
      if (!bytes->empty()) out.pack = std::make_shared<const RoutingRuleLists>(RoutingRulesBinaryReader::decode(*bytes));
      return out;
    };
    const BinaryRead binary = co_await onWorker<BinaryRead>(std::move(read));
    if (binary.exists) co_return binary.pack;
  } catch (...) {
    // Kept for after the handler, since discarding the file has to be awaited and a catch block
    // cannot do that.
    binaryFailure = std::current_exception();
  }
  if (binaryFailure) {
    log("[RoutingRules] binary cache load failed: " + errorText(binaryFailure));
    auto discard = [cache] {
      cache.discardBinary();
      // onWorker stores the result in an optional, which cannot hold void, so jobs without a
      // result return true.
      return true;
    };
    (void)co_await onWorker<bool>(std::move(discard));
  }

  try {
    const auto now = parts_.clock.now();
    auto read = [cache, now]() -> RoutingPack {
      std::optional<RoutingRuleLists> legacy = cache.readLegacyJson(now);
      if (!legacy) return nullptr;
      return std::make_shared<const RoutingRuleLists>(std::move(*legacy));
    };
    RoutingPack pack = co_await onWorker<RoutingPack>(std::move(read));
    // Detached so that the load, and a connect waiting for it, does not wait for the disk write.
    // Once the binary file exists, later loads no longer reach the legacy one.
    if (pack) spawnDetached(migrateLegacyCache(pack, scope), "routing rules legacy migration");
    co_return pack;
  } catch (...) {
    log("[RoutingRules] legacy cache load failed: " + errorText(std::current_exception()));
  }
  co_return RoutingPack();
}

// Nobody awaits the detached migration, so a failure ends here; the pack just read stays usable.
QCoro::Task<void> RoutingRules::migrateLegacyCache(RoutingPack pack, RoutingRulesScope scope) {
  try {
    co_await saveCache(std::move(pack), std::move(scope));
  } catch (...) {
    log("[RoutingRules] legacy-JSON migration save failed: " + errorText(std::current_exception()));
  }
}

// Pack and sidecar are two files, and a crash can fall between their writes. A pack "j2" beside a
// sidecar for "v1" gives no identity, so the next manifest is not taken as matching. A read error
// likewise costs the identity, not the pack.
QCoro::Task<std::optional<RoutingPackIdentity>> RoutingRules::loadIdentity(std::string airportId, RoutingPack pack) {
  try {
    const RoutingRulesCacheFiles cache = files();
    auto read = [cache] { return cache.readSidecar(); };
    std::optional<RoutingPackIdentity> identity = co_await onWorker<std::optional<RoutingPackIdentity>>(std::move(read));
    if (!identity) co_return std::nullopt;
    if (identity->airportId != trimBlank(airportId) || identity->packVersion != pack->version) {
      log("[RoutingRules] pack identity sidecar does not match the cached pack; ignoring it");
      co_return std::nullopt;
    }
    co_return identity;
  } catch (...) {
    log("[RoutingRules] pack identity load failed: " + errorText(std::current_exception()));
  }
  co_return std::nullopt;
}

// Writes form a chain: with A running, B waits for A's task and C for B's. There is no wait
// between reading pendingWrite_ and replacing it, so two writes cannot queue behind the same one.
QCoro::Task<void> RoutingRules::saveCache(RoutingPack pack, RoutingRulesScope scope) {
  std::optional<SharedTask<void>> previous;
  if (pendingWrite_) previous = pendingWrite_->done;
  const std::uint64_t id = ++nextId_;
  SharedTask<void> write(writeAfter(std::move(previous), std::move(pack), std::move(scope)));
  pendingWrite_ = PendingWrite{write, id};
  std::exception_ptr failure;
  try {
    co_await write;
  } catch (...) {
    failure = std::current_exception();
  }
  // The entry is the tail of the chain. When A ends with B queued, the id differs and B's entry
  // stays.
  if (pendingWrite_ && pendingWrite_->id == id) pendingWrite_.reset();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> RoutingRules::writeAfter(std::optional<SharedTask<void>> previous, RoutingPack pack,
                                           RoutingRulesScope scope) {
  if (previous) {
    try {
      co_await *previous;
    } catch (...) {
      // The earlier write reported its own failure.
    }
  }
  // Tested after the wait, since the account may have changed meanwhile. The write is then skipped
  // without an error, so callers must test the scope themselves.
  if (!isCurrent(scope)) co_return;
  co_await writeBinaryCache(std::move(pack), std::move(scope));
}

QCoro::Task<void> RoutingRules::writeBinaryCache(RoutingPack pack, RoutingRulesScope scope) {
  std::exception_ptr failure;
  try {
    const RoutingRulesCacheFiles cache = files();
    // Encoding and writing are separate jobs so that the scope can be tested between them: a
    // clearCache during encoding prevents the file from being written.
    auto encode = [pack] {
      return std::make_shared<const std::vector<std::uint8_t>>(encodeRoutingRulesBinary(*pack));
    };
    const auto bytes = co_await onWorker<std::shared_ptr<const std::vector<std::uint8_t>>>(std::move(encode));
    if (!isCurrent(scope)) co_return;
    // Renamed over the old cache once complete and flushed: a crash keeps the old pack.
    auto write = [cache, bytes] {
      cache.writeBinary(*bytes);
      return true;
    };
    (void)co_await onWorker<bool>(std::move(write));
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  log("[RoutingRules] cache save failed: " + errorText(failure));
  // Passed on after logging so that adopt stops before it puts the pack in memory.
  std::rethrow_exception(failure);
}

// An empty identity is handed on too, for inline lists that have none. A failure is only logged:
// loadIdentity ignores a sidecar left behind if it names another pack version.
QCoro::Task<void> RoutingRules::saveIdentity(std::optional<RoutingPackIdentity> identity, RoutingRulesScope scope) {
  if (!isCurrent(scope)) co_return;
  try {
    const RoutingRulesCacheFiles cache = files();
    auto write = [cache, identity] {
      cache.writeSidecar(identity);
      return true;
    };
    (void)co_await onWorker<bool>(std::move(write));
  } catch (...) {
    log("[RoutingRules] pack identity save failed: " + errorText(std::current_exception()));
  }
}

QCoro::Task<void> RoutingRules::writesSettled() {
  // A loop, because another write may be queued while this one is awaited.
  while (pendingWrite_) {
    const SharedTask<void> write = pendingWrite_->done;
    try {
      co_await write;
    } catch (...) {
    }
    // The saveCache that owns the entry may not have resumed yet. Clearing it here keeps the loop
    // from awaiting the same finished task again.
    if (pendingWrite_ && pendingWrite_->done == write) pendingWrite_.reset();
  }
}

QCoro::Task<void> RoutingRules::clearCache() {
  // Raised before the wait below, so that a queued write finds its scope gone. The files are
  // deleted after that wait, otherwise a write still running could put the cache back.
  ++generation_;
  scopeAirportId_ = airportInForce();
  scopeLoginGeneration_ = parts_.loginGeneration();
  inFlight_.reset();
  pack_.reset();
  identity_.reset();
  failed_.reset();
  if (pendingWrite_) {
    // It stops by itself: its scope is gone.
    const SharedTask<void> write = pendingWrite_->done;
    try {
      co_await write;
    } catch (...) {
    }
  }
  const RoutingRulesCacheFiles cache = files();
  auto remove = [cache] {
    cache.deleteAll();
    return true;
  };
  (void)co_await onWorker<bool>(std::move(remove));
}

// ---------------------------------------------------------------- connect and refresh

QCoro::Task<RoutingPack> RoutingRules::loadForConnect() {
  co_await ensureLoaded();
  const RoutingRulesScope scope = currentScope();
  const RoutingPack pack = packFor(scope);
  // The wait applies to a cold start with a refresh already running; a connect that has a pack,
  // even an old one, goes on at once.
  if (!pack && inFlight_ && inFlight_->scope == scope) {
    const SharedTask<RoutingPack> running = inFlight_->result;
    bool timedOut = false;
    RoutingPack awaited;
    try {
      awaited = co_await withTimeout(running, kConnectWait, parts_.clock);
    } catch (const TimeoutException&) {
      timedOut = true;
    } catch (...) {
      // A failed refresh leaves the connect without rules, as a missing pack does.
    }
    if (timedOut) {
      // The scope may have changed during the wait, so the awaited pack is tested before it is
      // used.
      log("[RoutingRules] cold-start connect: in-flight refresh still running after 3s; proceeding with null rules");
    } else if (awaited && isCurrent(scope) && RoutingRuleLists::belongsToAirport(*awaited, scope.airportId)) {
      log("[RoutingRules] cold-start connect: awaited in-flight refresh, got " +
          std::to_string(awaited->directDomains.size() + awaited->directIps.size()) + " direct + " +
          std::to_string(awaited->proxyDomains.size()) + " proxy entries");
      co_return awaited;
    }
  }
  // A pack 6 minutes old forces a refresh. One 4 minutes old does not, and refresh then returns it
  // under its own limit of an hour without asking the panel.
  const bool force = !pack || !RoutingRuleLists::isFresh(*pack, kConnectFreshness, parts_.clock.now());
  spawnDetached(backgroundRefresh(force), "routing rules background refresh");
  co_return isCurrent(scope) ? packFor(scope) : currentPack();
}

// Runs detached, so an exception has no caller to reach and is logged here.
QCoro::Task<void> RoutingRules::backgroundRefresh(bool force) {
  try {
    (void)co_await refresh(force);
  } catch (...) {
    log("[RoutingRules] background refresh failed: " + errorText(std::current_exception()));
  }
}

// Disk comes first, so that a pack cached before a restart can spare the request or serve as the
// fallback. Between the test of inFlight_ and its assignment this coroutine does not wait, which
// keeps two callers from starting two refreshes.
QCoro::Task<RoutingPack> RoutingRules::refresh(bool force) {
  co_await ensureLoaded();
  const RoutingRulesScope scope = currentScope();
  RoutingPack cached = packFor(scope);
  if (!force && cached && RoutingRuleLists::isFresh(*cached, kRefreshFreshness, parts_.clock.now())) co_return cached;
  if (inFlight_ && inFlight_->scope == scope) {
    const SharedTask<RoutingPack> running = inFlight_->result;
    co_return co_await running;
  }
  const std::uint64_t id = ++nextId_;
  const SharedTask<RoutingPack> running(fetchFromPanel(scope, std::move(cached)));
  inFlight_ = InFlight{scope, running, id};
  std::exception_ptr failure;
  RoutingPack result;
  try {
    result = co_await running;
  } catch (...) {
    failure = std::current_exception();
  }
  // resetScope or clearCache may have emptied the entry, and a newer refresh may hold it by now;
  // the id protects that one.
  if (inFlight_ && inFlight_->id == id) inFlight_.reset();
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

// Once the token is read, failures end in the cached pack instead of an exception. If the scope is
// gone, the answer is whatever the new scope holds, which may be null.
QCoro::Task<RoutingPack> RoutingRules::fetchFromPanel(RoutingRulesScope scope, RoutingPack cached) {
  // A failure to read the token is the caller's.
  const std::optional<std::string> token = co_await parts_.sessionToken();
  if (!isCurrent(scope)) co_return packFor(currentScope());
  if (!token || token->empty()) co_return cached;  // nothing is asked without a session
  std::exception_ptr failure;
  try {
    nlohmann::ordered_json manifest = co_await requestManifest();
    if (!isCurrent(scope)) co_return packFor(currentScope());
    std::optional<RoutingRulesFetchResult> result = co_await applyManifest(std::move(manifest), scope, cached);
    if (!result) co_return cached;
    if (!isCurrent(scope)) co_return packFor(currentScope());
    if (result->reuseCached) {
      if (!cached) co_return RoutingPack();
      // Still the panel's pack: only its age is renewed, in memory.
      auto renewed = std::make_shared<RoutingRuleLists>(*cached);
      // Without the new time, each connect more than 5 minutes after the download would force
      // another request. The copy leaves packs already handed out unchanged, and after a restart
      // the time in the file counts again.
      renewed->fetchedAt = wideTime(parts_.clock.now());
      RoutingPack out = std::move(renewed);
      pack_ = out;
      co_return out;
    }
    if (!result->pack) co_return cached;
    co_return co_await adopt(std::move(scope), cached, std::move(*result));
  } catch (...) {
    failure = std::current_exception();
  }
  log("[RoutingRules] refresh failed: " + errorText(failure));
  co_return cached;
}

// The binary file is written before the sidecar, so a crash between them leaves a version mismatch
// that loadIdentity can detect. If saving throws, fetchFromPanel returns the earlier pack.
QCoro::Task<RoutingPack> RoutingRules::adopt(RoutingRulesScope scope, RoutingPack cached,
                                             RoutingRulesFetchResult result) {
  // A pack that cannot be cached is not adopted either.
  co_await saveCache(result.pack, scope);
  // saveCache also returns normally when it skipped the write, so this test is what keeps a pack
  // of a past scope out of memory.
  if (!isCurrent(scope)) co_return packFor(currentScope());
  pack_ = result.pack;
  identity_ = result.identity;
  co_await saveIdentity(result.identity, scope);
  if (!isCurrent(scope)) co_return packFor(currentScope());
  // The value is just a counter that wakes the listeners. It moves after pack_ is set, so a
  // listener calling currentPack gets the new lists.
  if (!RoutingRuleLists::sameRules(cached.get(), *result.pack)) changes_.set(changes_.value() + 1);
  try {
    // The pack is already adopted by now, so a failed tag check is logged and takes nothing back.
    parts_.checkGeoTags(*result.pack);
  } catch (...) {
    log("[RoutingRules] geo capability diff failed: " + errorText(std::current_exception()));
  }
  co_return result.pack;
}

// The two accepted formats match the two branches of applyManifest, blob and inline lists. An
// error from geoCaps ends the refresh before the panel is asked.
QCoro::Task<nlohmann::ordered_json> RoutingRules::requestManifest() {
  nlohmann::ordered_json caps = co_await parts_.geoCaps();
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  params["accept_formats"] = nlohmann::ordered_json::array({"rlrb-v1", "json"});
  params["caps"] = std::move(caps);
  co_return co_await parts_.query(kAction, std::move(params));
}

}  // namespace kq
