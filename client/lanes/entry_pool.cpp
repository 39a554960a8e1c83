/*
 * Ties the pool's in-memory state and its one cached record to a data scope, made of the airport
 * and a digest of the account. Entry points call syncScope first, which resets everything when the
 * scope or login has changed, and asynchronous work copies the generation counters before it
 * suspends and compares them afterwards, so late results are dropped. ensureLoaded restores the
 * cached snapshot once per scope, while cache writes and deletes go through cacheChain_. Probe
 * samples collect in memory until flushProbeReports sends them, and the answer may signal a newer
 * pool version.
 */
#include "client/lanes/entry_pool.h"

#include <memory>

#include "client/foundation/async/detached.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/sha256_text.h"
#include "client/foundation/values/value_readers.h"
#include "client/lanes/entry_pool_worker_parse.h"
#include "client/routing/entry_lanes.h"

namespace kq {

using Json = nlohmann::ordered_json;

// The NUL is appended separately because a string literal assigned to the string would end at it.
// The id is trimmed first, so " 42 " and "42" share one digest. Changing any of these bytes
// changes every scope key and orphans the stored records.
std::string accountScopeDigest(std::string_view accountId) {
  std::string bytes = "tessoran-auth-account-v1";
  bytes.push_back('\0');
  bytes += trimBlank(accountId);
  return sha256Hex(bytes);
}

// Encoding both parts as a JSON array keeps them apart whatever characters the airport id holds.
// Only a missing account gives none; an empty account id still gets a key.
std::optional<std::string> dataScopeKeyFor(const std::string& airportId, const std::optional<std::string>& accountId) {
  if (!accountId) return std::nullopt;
  return Json::array({airportId, accountScopeDigest(*accountId)}).dump();
}

// An unset rttMs or errorCode is written as null, so those fields are present in each sample,
// whereas diagnostic is left out when unset.
Json EntryProbeSample::toJson() const {
  Json out{{"host", host},
           {"pool_id", poolId},
           {"addr", addr},
           {"port", port},
           {"success", success},
           {"rtt_ms", rttMs ? Json(*rttMs) : Json()},
           {"error_code", errorCode ? Json(*errorCode) : Json()},
           {"selected", selected},
           {"sampled_at", sampledAt},
           {"client_region", nullptr},
           {"loss_ppm", nullptr}};
  if (diagnostic) out["diagnostic"] = *diagnostic;
  return out;
}

EntryPool::EntryPool(EntryPoolParts parts) : parts_(std::move(parts)) {}

EntryPool::~EntryPool() = default;

EntryPool& EntryPool::instance() {
  static EntryPool* pool = new EntryPool();  // lives until the process ends
  return *pool;
}

// Replaces the collaborators without clearing state; the next syncScope compares the scope they
// report with the held one and resets if it differs.
void EntryPool::install(EntryPoolParts parts) { parts_ = std::move(parts); }

Clock& EntryPool::clock() const { return parts_.clock ? *parts_.clock : Clock::system(); }

EntryLanes& EntryPool::lanes() const { return parts_.lanes ? *parts_.lanes : EntryLanes::instance(); }

void EntryPool::journal(const std::string& text) const {
  if (parts_.appendErrorJournal) parts_.appendErrorJournal("entry-pool", text);
  else appLog("[EntryPool] " + text);
}

std::string EntryPool::runtimeAirportId() const { return parts_.airportId ? parts_.airportId() : std::string(); }

std::optional<std::string> EntryPool::currentDataScopeKey() const {
  return dataScopeKeyFor(runtimeAirportId(), parts_.accountId ? parts_.accountId() : std::nullopt);
}

// --- scope ---

void EntryPool::syncScope() {
  // Without a loginGeneration part login is 0, which differs from the initial -1, so the first
  // call takes the reset branch. A new login resets even when the same account returns and the key
  // is unchanged.
  const auto key = currentDataScopeKey();
  const int login = parts_.loginGeneration ? parts_.loginGeneration() : 0;
  if (key != scopeKey_ || login != loginGeneration_) {
    reset();
    // Must follow reset(), which sets loaded_ to true; otherwise ensureLoaded would return at once
    // and the new scope's cache would never be read.
    loaded_ = false;
    loading_.reset();
    scopeKey_ = key;
    loginGeneration_ = login;
    dismissalsRestored_ = false;
    dismissedHintKeys_.clear();
    dismissedHintOrder_.clear();
    shownHintKeys_.clear();
    hint_.set(std::nullopt);
  }
  // An unknown selection is not a withdrawn permission: the snapshot stays held, although
  // currentSnapshot hides it until reading is allowed again.
  if (!parts_.providerSelection || !parts_.providerSelection()) return;
  // Once reading is refused, both the memory and the stored copy go. reset() empties snapshot_, so
  // later calls do not queue the deletion again.
  if (!isAuthenticatedReadAllowed() && snapshot_) {
    reset();
    spawnDetached(enqueueCacheOperation([this] { return deleteCache(); }), "EntryPool.deleteCache");
  }
}

// Needs the decision "use_v3" and a listed action. Without a named action, either "entry.pool" or
// "entry.pool.page" is enough; a missing or malformed selection refuses.
bool EntryPool::isAuthenticatedReadAllowed(const std::optional<std::string>& action) const {
  if (!parts_.providerSelection) return false;
  const auto selection = parts_.providerSelection();
  if (!selection || !selection->is_object()) return false;
  const Json& decision = valueAt(*selection, "decision");
  const Json& actions = valueAt(*selection, "authenticated_read_actions");
  if (!decision.is_string() || decision.get_ref<const std::string&>() != "use_v3" || !actions.is_array()) return false;
  const auto has = [&](const std::string& name) {
    for (const Json& a : actions)
      if (a.is_string() && a.get_ref<const std::string&>() == name) return true;
    return false;
  };
  if (action) return has(*action);
  return has("entry.pool") || has("entry.pool.page");
}

bool EntryPool::isScopeCurrent(int scopeGeneration, const std::optional<std::string>& scopeKey) {
  // Syncing first makes an account change that happened during a suspension visible to the
  // comparison. The call can therefore reset the pool, and a missing scope key is never current.
  syncScope();
  return scopeGeneration_ == scopeGeneration && scopeKey && scopeKey == scopeKey_ && isAuthenticatedReadAllowed();
}

// Stricter than isScopeCurrent: a tunnel change raises only refreshGeneration_, so a run begun at
// 4 finds 5 and is dropped although its scope still holds.
bool EntryPool::isRunCurrent(int scopeGeneration, int networkGeneration, int refreshGeneration,
                             const std::optional<std::string>& scopeKey) {
  return isScopeCurrent(scopeGeneration, scopeKey) && refreshGeneration_ == refreshGeneration &&
         networkGeneration_ == networkGeneration;
}

void EntryPool::setTunnelActive(bool active) {
  if (active == tunnelActive_) return;
  tunnelActive_ = active;
  ++refreshGeneration_;
  refreshNetworkGeneration_.reset();
  dropRecheck();
}

// Forgets the running recheck but leaves recheckResult_ as it was; reset() clears that as well.
void EntryPool::dropRecheck() {
  recheckInFlight_.reset();
  recheckToken_.reset();
  recheckUserInitiated_.reset();
  rechecking_.set(false);
}

namespace {

// A record of another scope is never read past its scope, and says so through `foreign`.
std::function<SharedEntryPoolSnapshot(EntryLanes&)> cacheRecordParser(std::string text, std::string scope,
                                                                       std::shared_ptr<bool> foreign) {
  auto held = std::make_shared<const std::string>(std::move(text));  // cheap to copy on the way to the worker
  return [held, scope = std::move(scope), foreign](EntryLanes& reasons) {
    const Json record = decodeJson(*held);
    // A record that is not an object is treated as foreign too. The flag lets the caller tell this
    // null result from a parsed one and leave the stored record alone.
    if (!record.is_object() || valueAt(record, "scope") != Json(scope)) {
      *foreign = true;
      return SharedEntryPoolSnapshot();
    }
    const Json& cached = valueAt(record, "snapshot");
    if (!cached.is_object()) throw FormatException("cached snapshot is not an object");
    return EntryPoolSnapshot::fromCache(cached, &reasons);
  };
}

// The scope travels inside the record because all scopes share the single key kSnapshotKey.
std::string cacheRecordText(const EntryPoolSnapshot& snapshot, const std::optional<std::string>& scopeKey) {
  return Json{{"scope", scopeKey ? Json(*scopeKey) : Json()}, {"snapshot", snapshot.toJson()}}.dump();
}

// The record text of a large snapshot takes seconds to build: large as the parse counts it, at
// about 32 characters a member or host. The snapshot is immutable, so a worker may build it.
bool isLargeRecord(const EntryPoolSnapshot& snapshot) {
  // Estimates the size without building the text: 100 hosts and 900 members in all make 1000
  // entries, counted as 32000 characters.
  std::size_t entries = snapshot.hosts.size();
  for (const auto& pool : snapshot.pools) entries += pool.members.size();
  return entries * 32 > kWorkerParseBytes;
}

QCoro::Task<std::string> cacheRecordTextOnWorker(SharedEntryPoolSnapshot snapshot, std::optional<std::string> scopeKey) {
  // The lambda owns the snapshot pointer and the key, so the worker does not depend on the
  // caller's frame.
  auto work = [snapshot = std::move(snapshot), scopeKey = std::move(scopeKey)] { return cacheRecordText(*snapshot, scopeKey); };
  return runOnWorker(std::move(work), "kq-entry-cache");
}

// Takes the operation by value so that its captures live in this coroutine's frame across the
// suspension. A failure is logged and ends here, so whoever awaits the queued operation does not
// see it.
QCoro::Task<void> runLogged(std::function<QCoro::Task<void>()> operation) {
  try {
    co_await operation();
  } catch (const std::exception& e) {
    appLog("[EntryPool] cache operation failed: " + errorText(e));
  }
}
}  // namespace

// Writes and deletes share one queue so that they take effect in the order they were requested.
QCoro::Task<void> EntryPool::enqueueCacheOperation(std::function<QCoro::Task<void>()> operation) {
  return cacheChain_.enqueue<void>([operation = std::move(operation)]() { return runLogged(operation); });
}

// Raising all three generations makes running loads, writes and refreshes fail their next check.
// It marks the pool as loaded, so nothing is read from the cache until syncScope finds a new
// scope. Hint dismissals and the published hint are left to the callers.
void EntryPool::reset() {
  withdrawAllPoolKeys();
  networkChangeDebounce_.cancel();
  pager_.clear();
  ++scopeGeneration_;
  ++refreshGeneration_;
  ++networkGeneration_;
  loading_.reset();
  loaded_ = true;
  snapshot_.reset();
  probeSamples_.clear();
  engagements_.clear();
  rotation_.reset();
  refreshInFlight_.reset();
  refreshToken_.reset();
  refreshNetworkGeneration_.reset();
  recheckInFlight_.reset();
  recheckToken_.reset();
  recheckUserInitiated_.reset();
  rechecking_.set(false);
  recheckResult_.set(std::nullopt);
}

QCoro::Task<void> EntryPool::clearOnLogout() {
  withdrawAllPoolKeys();
  lanes().clearReasons();
  reset();
  snapshot_.reset();
  probeSamples_.clear();
  engagements_.clear();
  dismissedHintKeys_.clear();
  dismissedHintOrder_.clear();
  shownHintKeys_.clear();
  dismissalsRestored_ = false;
  hint_.set(std::nullopt);
  recheckResult_.set(std::nullopt);
  rechecking_.set(false);
  rotation_.reset();
  periodicTimer_.cancel();
  networkChangeDebounce_.cancel();
  // Queued after the memory is cleared and the generations are raised: code that runs during the
  // deletion finds an empty pool, and a snapshot write still waiting in the queue fails its own
  // check.
  QCoro::Task<void> deletion = enqueueCacheOperation([this] { return deleteCache(); });
  try {
    co_await std::move(deletion);
  } catch (const std::exception& e) {
    appLog("[EntryPool] cache clear failed: " + errorText(e));
  }
}

// --- snapshot cache ---

QCoro::Task<void> EntryPool::ensureLoaded() {
  syncScope();
  if (loaded_) co_return;
  // Concurrent callers share one load instead of each reading the store.
  if (!loading_) loading_.emplace(loadAndMarkLoaded(scopeGeneration_));
  // A copy is awaited because loadAndMarkLoaded and reset() both clear loading_ while callers are
  // still suspended on it.
  const SharedTask<void> running = *loading_;
  co_await running;
}

QCoro::Task<void> EntryPool::loadAndMarkLoaded(int scopeGeneration) {
  co_await restoreCache();
  // After a scope change these fields belong to the new scope's load and must not be touched.
  // restoreCache handles its own exceptions, so a failed restore also counts as loaded and is not
  // retried within the scope.
  if (scopeGeneration_ == scopeGeneration) {
    loaded_ = true;
    loading_.reset();
  }
}

QCoro::Task<void> EntryPool::restoreCache() {
  // Copied before the first suspension, since the members may change while the store is being
  // read.
  const int generation = scopeGeneration_;
  const auto scopeKey = scopeKey_;
  try {
    // Without an account there is no record of anyone to restore.
    if (!parts_.readSecure || !scopeKey) co_return;
    auto text = co_await parts_.readSecure(kSnapshotKey);
    if (!isScopeCurrent(generation, scopeKey) || !text || text->empty() || text->size() > kMaxRecordBytes) co_return;
    // Measured before the text is moved into the parser.
    const bool large = text->size() > kWorkerParseBytes;
    const auto foreign = std::make_shared<bool>(false);
    auto parser = cacheRecordParser(std::move(*text), *scopeKey, foreign);
    const SharedEntryPoolSnapshot parsed = co_await parseEntryPoolOffThread(large, std::move(parser), lanes());
    // Another scope's record is left in the store, not deleted.
    if (!isScopeCurrent(generation, scopeKey) || *foreign) co_return;
    if (parsed && !parsed->isStale(now())) {
      snapshot_ = parsed;
      if (!parsed->lanesSchemaCurrent) lanes().recordReason("lanes_cache_pre_schema", std::nullopt, Json::object(), true);
      adoptSnapshot(*parsed);
      appLog("[EntryPool] restored " + std::to_string(parsed->pools.size()) + " pools / " +
             std::to_string(parsed->hosts.size()) + " hosts from cache");
      co_return;
    }
    // Reached when the snapshot is stale or the parser gave none. The deletion checks the scope
    // again when its turn comes, because by then the shared key may hold a different scope's
    // record.
    spawnDetached(enqueueCacheOperation([this, generation, scopeKey] { return deleteCacheIfCurrent(generation, scopeKey); }),
                  "EntryPool.deleteCache");
    if (parsed) appLog("[EntryPool] cached candidate set expired (older than 7d) — discarded");
  } catch (const std::exception& e) {
    appLog("[EntryPool] cache restore failed: " + errorText(e));
  }
}

QCoro::Task<void> EntryPool::deleteCache() {
  if (parts_.deleteSecure) co_await parts_.deleteSecure(kSnapshotKey);
}

QCoro::Task<void> EntryPool::deleteCacheIfCurrent(int scopeGeneration, std::optional<std::string> scopeKey) {
  if (!isScopeCurrent(scopeGeneration, scopeKey)) co_return;
  co_await deleteCache();
}

// The generations are those of the run that produced the snapshot; they are compared only when the
// queue reaches the write, so an overtaken snapshot is not stored.
QCoro::Task<void> EntryPool::persistSnapshot(SharedEntryPoolSnapshot snapshot, int scopeGeneration, int networkGeneration,
                                             int refreshGeneration, std::optional<std::string> scopeKey) {
  return enqueueCacheOperation([this, snapshot = std::move(snapshot), scopeGeneration, networkGeneration, refreshGeneration,
                                scopeKey]() {
    return writeSnapshotIfCurrent(snapshot, scopeGeneration, networkGeneration, refreshGeneration, scopeKey);
  });
}

QCoro::Task<void> EntryPool::writeSnapshotIfCurrent(SharedEntryPoolSnapshot snapshot, int scopeGeneration,
                                                    int networkGeneration, int refreshGeneration,
                                                    std::optional<std::string> scopeKey) {
  if (!isRunCurrent(scopeGeneration, networkGeneration, refreshGeneration, scopeKey)) co_return;
  std::string text;
  if (isLargeRecord(*snapshot)) {
    QCoro::Task<std::string> building = cacheRecordTextOnWorker(snapshot, scopeKey);
    text = co_await std::move(building);
    // Checked again because the scope or run may have changed while the worker built the text. The
    // small case does not suspend and needs no second check.
    if (!isRunCurrent(scopeGeneration, networkGeneration, refreshGeneration, scopeKey)) co_return;
  } else {
    text = cacheRecordText(*snapshot, scopeKey);
  }
  // The exception ends in runLogged, so an oversized snapshot is logged and the earlier record
  // stays in the store.
  if (text.size() > kMaxRecordBytes) throw FormatException("entry cache exceeds aggregate budget");
  if (parts_.writeSecure) co_await parts_.writeSecure(kSnapshotKey, std::move(text));
}

// Gives null without a scope, without read permission or once stale, though the snapshot may still
// be held. The caller can pass the moment at which staleness is judged.
SharedEntryPoolSnapshot EntryPool::currentSnapshot(std::optional<Time> time) {
  syncScope();
  if (!scopeKey_ || !isAuthenticatedReadAllowed() || !snapshot_) return nullptr;
  if (snapshot_->isStale(time.value_or(now()))) return nullptr;
  return snapshot_;
}

std::string EntryPool::liveSnapshotVersion() {
  const auto current = currentSnapshot();
  // A snapshot from before the current lanes schema is still served by currentSnapshot, but it
  // reports no version here.
  if (!current || !current->lanesSchemaCurrent) return "";
  return current->version;
}

// --- probe reports ---

void EntryPool::appendSample(EntryProbeSample sample) {
  probeSamples_.push_back(std::move(sample));
  // Keeps the newest 64: the 65th sample pushes out the oldest.
  if (probeSamples_.size() > kMaxSamples) probeSamples_.erase(probeSamples_.begin());
}

bool EntryPool::mayReportProbes() const { return parts_.allowsV3Mutation && parts_.allowsV3Mutation("entry.probe"); }

QCoro::Task<void> EntryPool::flushProbeReports() {
  // Runs before the samples are looked at, so those gathered under an earlier scope are cleared
  // instead of being sent for the new one.
  syncScope();
  const int generation = scopeGeneration_;
  const auto scopeKey = scopeKey_;
  if (probeSamples_.empty()) co_return;
  if (!mayReportProbes() || !parts_.query) {
    // Samples that may not be reported are dropped, not kept for later.
    probeSamples_.clear();
    co_return;
  }
  // Emptied before the query suspends, so samples added meanwhile go into the next report. A
  // failed query drops this batch without putting it back.
  const auto samples = std::exchange(probeSamples_, {});
  Json list = Json::array();
  for (const auto& sample : samples) list.push_back(sample.toJson());
  Json params = Json::object();
  params["samples"] = std::move(list);
  Json answer;
  try {
    answer = co_await parts_.query(std::string("entry.probe"), std::move(params));
  } catch (const std::exception& e) {
    appLog("[EntryPool] probe report failed (" + std::to_string(samples.size()) + " samples dropped): " + errorText(e));
    co_return;
  }
  const auto version = toStringOrNull(valueAt(answer, "pool_version"));
  // An answer to an earlier scope must not signal a version to the current one. Blank versions are
  // ignored and others are trimmed, so " v7 " is passed on as "v7".
  if (!isScopeCurrent(generation, scopeKey)) co_return;
  if (version && !trimBlank(*version).empty()) onVersionSignal(std::string(trimBlank(*version)));
}

}  // namespace kq
