// SubscriptionService: the memory entries, the sealed node snapshot with its identity, the stored URL
// pair and the clear.
#include <exception>
#include <filesystem>
#include <system_error>

#include "client/account/session/api_config.h"
#include "client/account/session/session_data_cache.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/node_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/foundation/text/sha256_text.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/text/text_units.h"
#include "client/secure_storage/identity_storage.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage.h"
#include "client/nodes/subscription_service.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// The URL and the airport it belongs to are stored under two separate keys but read, written and
// cleared as one pair.
constexpr const char* kStoredUrlKey = "cached_subscription_url";
constexpr const char* kStoredAirportKey = "cached_subscription_airport_id";

// Serves as the write step of the snapshot transactions: a transform that yields null means the
// entry is deleted, not stored as empty text.
QCoro::Task<void> writeOrRemove(SecureStorage& store, std::string key, std::optional<std::string> value) {
  if (value) {
    co_await store.write(std::move(key), std::move(*value));
  } else {
    co_await store.remove(std::move(key));
  }
}

// The preferences are synchronous; the transactions take tasks.
template <typename T>
QCoro::Task<T> ready(T value) {
  co_return value;
}
QCoro::Task<void> ready() { co_return; }

// Treats a stored empty string like a missing entry, so callers need only one test.
std::optional<std::string> nonEmpty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// A bundle member that must be text when present.
std::optional<std::string> bundleText(const Json& bundle, const char* key, const char* error) {
  // A missing member and a JSON null both read as absent, while a number or object throws. The
  // text is trimmed afterwards, so a blank value comes back as an empty string rather than null
  // and callers must test for both.
  const auto it = bundle.find(key);
  if (it == bundle.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw StateError(error);
  return trimmed(it->get<std::string>());
}

}  // namespace

// --- memory ---

QCoro::Task<std::optional<std::vector<ServerNode>>> SubscriptionService::getCachedNodes(bool allowStale) {
  const std::string airport = currentAirportId();
  try {
    SessionDataCache& cache = parts_.sessionCache;
    // An unset airport id passes this test. On a mismatch the call ends here without trying the
    // snapshot; since the id is now reset, the next call goes on to it.
    if (cacheAirportId_ && *cacheAirportId_ != airport) {
      log("cached nodes belong to another airport: " + *cacheAirportId_ + " -> " + airport + ", clearing");
      cache.clearSubscription();
      cache.clearSubscriptionUrl();
      cache.clearNodes();
      cacheAirportId_.reset();
      co_return std::nullopt;
    }
    // `cacheStale_` hides the memory entries only from callers that want fresh nodes; with
    // `allowStale` they are still served.
    std::optional<std::vector<ServerNode>> memory =
        allowStale ? cache.storedNodes() : (cacheStale_ ? std::nullopt : cache.nodes());
    if (memory && !memory->empty()) {
      log("using cached nodes from memory: " + std::to_string(memory->size()) + " nodes");
      co_return memory;
    }
    // Memory had nothing, so the sealed snapshot is next. A hit has already refilled the session
    // cache by the time it returns.
    std::optional<std::vector<ServerNode>> snapshot = co_await loadSnapshot(airport, allowStale, cache.generation());
    if (snapshot && !snapshot->empty()) co_return snapshot;
    const std::optional<std::string> content =
        allowStale ? cache.storedSubscription() : (cacheStale_ ? std::nullopt : cache.subscription());
    if (!content || content->empty()) co_return std::nullopt;
    log("parsing nodes from memory cached subscription");
    // Last resort: the body is in memory but its nodes are not. An empty parse result is not
    // cached, yet is returned as an empty list rather than null, which is why `fastLoad` tests for
    // both.
    std::vector<ServerNode> nodes = parseSubscriptionBody(*content, parts_.log);
    if (!nodes.empty()) cache.setNodes(nodes);
    co_return nodes;
  } catch (const std::exception& e) {
    // A failure while reading any cache counts as a miss, so `fastLoad` falls through to the
    // network instead of failing.
    log(std::string("getCachedNodes error: ") + e.what());
  }
  co_return std::nullopt;
}

// Prefers old nodes at once over fresh nodes later. The caller gets an expired flag and decides
// about refreshing, as nothing is refetched here when the cache gave nodes.
QCoro::Task<FastLoadResult> SubscriptionService::fastLoad() {
  std::optional<std::vector<ServerNode>> cached = co_await getCachedNodes(true);
  // Asked only after `getCachedNodes`, because a snapshot load puts nodes with their original time
  // into the session cache and so changes the answer.
  const bool expired = parts_.sessionCache.nodesStale();
  if (!cached || cached->empty()) {
    log("fast load: no cache, fetching from network");
    std::vector<ServerNode> fetched = co_await fetchNodes(false);
    co_return FastLoadResult{std::move(fetched), false};
  }
  log("fast load: returning " + std::to_string(cached->size()) + " cached nodes, expired=" +
      (expired ? "true" : "false"));
  co_return FastLoadResult{std::move(cached), expired};
}

void SubscriptionService::cacheInMemory(const std::string& content, const std::optional<std::string>& etag,
                                        std::int64_t generation, const std::string& key) {
  // The fence comes before any change, so a fetch overtaken by `clearCache` can't put its old body
  // back into the cleared memory.
  expectServiceGeneration(generation);
  // Tags the entries with their airport; `getCachedNodes` compares this tag to notice a switch.
  cacheAirportId_ = currentAirportId();
  parts_.sessionCache.setSubscription(content, etag, key);
  log("subscription cached in memory (" + std::to_string(utf16Length(content)) + " bytes, identity=" +
      cacheKeyPreview(key) + (etag ? ", etag=present" : "") + ")");
}

// Everything in memory is reset before the first suspension, so no other UI task sees a
// half-cleared state. With `clearSnapshot` false the stored snapshot survives, and since the
// attempt is forgotten it may be loaded again.
QCoro::Task<void> SubscriptionService::clearCache(bool retainVersion, bool clearSnapshot) {
  // Taken before the awaits below, so the snapshot delete stays tied to the login that asked for
  // the clear even if the login moves while the URL pair is being removed.
  const std::int64_t login = parts_.sessionCache.generation();
  // Snapshot reads and writes already under way hold the old number and stop at their next
  // generation check.
  ++generation_;
  inFlight_.reset();
  cacheAirportId_.reset();
  cacheStale_ = false;
  forgetSnapshotAttempt();
  if (!retainVersion) subscriptionVersion_.reset();
  backoff_.reset();
  parts_.sessionCache.clearSubscription();
  parts_.sessionCache.clearSubscriptionUrl();
  parts_.sessionCache.clearNodes();

  if (!parts_.supportDir.empty()) {
    // The error code overload doesn't throw; a file that isn't there gives false and no log line.
    std::error_code error;
    if (std::filesystem::remove(parts_.supportDir / "subscription.txt", error)) log("cleared legacy disk cache");
  }
  try {
    preferencesHandle().remove("nodes_last_update");
    co_await clearStoredUrlPair(parts_.sessionCache.generation());
  } catch (...) {
    // Leftovers of older versions and the URL pair go with the next clear.
  }
  if (clearSnapshot) {
    try {
      // No expected text is passed, so whatever snapshot is stored goes.
      co_await deleteSnapshot(login, std::nullopt);
    } catch (...) {
      // A snapshot that stays is still bound to its account and checked when read.
    }
  }
}

// --- snapshot ---

QCoro::Task<SubscriptionIdentity> SubscriptionService::currentIdentity() {
  SecureStorage& store = parts_.secureStore;
  const std::string airport = currentAirportId();
  const std::optional<std::string> device = nonEmpty(co_await store.read("device_id"));
  const std::optional<std::string> deviceId = device ? nonEmpty(trimmed(*device)) : std::nullopt;
  if (parts_.transportMode == ClientBootstrapTransportMode::legacy) {
    std::optional<std::string> owner = co_await store.read("user_id");
    std::optional<std::string> token = co_await store.read("auth_v2_session_token");
    // The second entry is consulted only when the first is absent. A first entry that is present
    // but blank ends as no token.
    if (!token) token = co_await store.read("auth_api_token");
    owner = owner ? nonEmpty(trimmed(*owner)) : std::nullopt;
    token = token ? nonEmpty(trimmed(*token)) : std::nullopt;
    co_return SubscriptionIdentity{owner, token ? std::optional(sha256Hex(*token)) : std::nullopt, airport, deviceId};
  }
  // The key bundle is scoped by airport and device, so without a device id there is nothing to
  // look up.
  if (!deviceId) co_return SubscriptionIdentity{};
  const std::optional<Json> bundle = co_await parts_.keys.readScopedEntry(kKeyBundleSlot, airport, *deviceId);
  std::optional<std::string> owner;
  std::optional<std::string> token;
  if (bundle) {
    owner = bundleText(*bundle, "account_owner", "invalid client account owner");
    token = bundleText(*bundle, "session_token", "invalid client session bundle");
  }
  // An owner without a token is accepted and gives an identity with no token hash. The reverse
  // throws, which `loadSnapshot` turns into no snapshot and `writeSnapshotAfter` into a log line.
  if (token && !token->empty() && (!owner || owner->empty())) throw StateError("invalid client session bundle");
  co_return SubscriptionIdentity{owner, token && !token->empty() ? std::optional(sha256Hex(*token)) : std::nullopt,
                                 airport, deviceId};
}

QCoro::Task<void> SubscriptionService::persistSnapshot(std::string airport, std::int64_t generation,
                                                       std::string content, std::int64_t login,
                                                       std::vector<ServerNode> nodes) {
  expectGeneration(login);
  expectServiceGeneration(generation);
  expectCurrentAirport(airport);
  const SubscriptionIdentity identity = co_await currentIdentity();
  // Repeated because the login, the service generation or the airport may have moved while the
  // identity was being read.
  expectGeneration(login);
  expectServiceGeneration(generation);
  expectCurrentAirport(airport);
  // Without a complete identity the snapshot couldn't be bound to an account, so nothing is
  // written and an earlier one stays as it is.
  if (!identity.complete()) co_return;
  if (identity.airportId && *identity.airportId != airport) co_return;
  // Several MiB of JSON for a large subscription: built off the UI thread.
  auto encode = [airport, identity, at = parts_.clock.now(), content = std::move(content), nodes = std::move(nodes)] {
    return encodeNodeSnapshot(airport, identity, at, content, nodes);
  };
  // Encoding can take a while, so the checks above no longer suffice for the write:
  // `ensureCurrent` is handed to the transaction as its last step.
  std::string text = co_await runOnWorker(std::move(encode), "sub-snapshot");
  SecureStorage& store = parts_.secureStore;
  // Built outside the co_await: g++ 12 mishandles capturing temporaries inside one.
  QCoro::Task<void> writing = parts_.sessionCache.serialize<std::optional<std::string>>(
      login, [&store] { return store.read(kNodeSnapshotKey); },
      [text = std::move(text)](const std::optional<std::string>&) { return std::optional<std::string>(text); },
      [&store](std::optional<std::string> value) { return writeOrRemove(store, kNodeSnapshotKey, std::move(value)); },
      [this, generation, login, airport] { ensureCurrent(generation, login, airport); });
  co_await std::move(writing);
  expectGeneration(login);
}

// The new coroutine takes its own copy of the previous task before `snapshotWrite_` is replaced.
// With writes A and B queued, B holds A and starts checking and encoding only once A has ended.
void SubscriptionService::startSnapshotWrite(std::string airport, std::int64_t generation, std::string content,
                                             std::int64_t login, std::vector<ServerNode> nodes) {
  // The fetch serves the nodes it has just cached in memory; queuing behind the previous write
  // keeps an older snapshot from landing after a newer one.
  snapshotWrite_ = SharedTask<void>(
      writeSnapshotAfter(snapshotWrite_, std::move(airport), generation, std::move(content), login, std::move(nodes)));
}

QCoro::Task<void> SubscriptionService::writeSnapshotAfter(SharedTask<void> previous,
                                                          std::string airport, std::int64_t generation,
                                                          std::string content, std::int64_t login,
                                                          std::vector<ServerNode> nodes) {
  co_await previous;  // never fails: its failure was logged
  try {
    co_await persistSnapshot(std::move(airport), generation, std::move(content), login, std::move(nodes));
  } catch (const std::exception& e) {
    // Swallowing the failure here is what lets the next write in the chain await this one without
    // a handler.
    log(std::string("snapshot write failed: ") + e.what());
  }
}

QCoro::Task<void> SubscriptionService::snapshotWritesSettled() {
  // The copy fixes which write is awaited, as the member may be replaced meanwhile. Each write
  // waits for the one before it, so the last covers all earlier ones; writes queued later are not
  // waited for.
  const SharedTask<void> last = snapshotWrite_;
  co_await last;
}

// Lets the next `loadSnapshot` read the store again under the same login and airport.
void SubscriptionService::forgetSnapshotAttempt() {
  snapshotTriedGeneration_.reset();
  snapshotTriedAirport_.reset();
}

QCoro::Task<std::optional<std::vector<ServerNode>>> SubscriptionService::loadSnapshot(std::string airport,
                                                                                      bool allowStale,
                                                                                      std::int64_t login) {
  const std::int64_t generation = generation_;
  if (cacheStale_ && !allowStale) co_return std::nullopt;
  // One attempt per login and airport. The marks are set before the read suspends, so a second
  // caller arriving meanwhile gets null at once instead of reading and decoding the same text
  // again.
  if (snapshotTriedGeneration_ == login && snapshotTriedAirport_ == airport) co_return std::nullopt;
  snapshotTriedGeneration_ = login;
  snapshotTriedAirport_ = airport;
  try {
    co_return co_await readSnapshot(airport, allowStale, login, generation);
  } catch (const std::exception&) {
    // An unreadable store or a moved fence: no snapshot this time.
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<std::vector<ServerNode>>> SubscriptionService::readSnapshot(std::string airport,
                                                                                      bool allowStale,
                                                                                      std::int64_t login,
                                                                                      std::int64_t generation) {
  const std::optional<std::string> text = co_await parts_.secureStore.read(kNodeSnapshotKey);
  ensureCurrent(generation, login, airport);
  if (!text || text->empty()) co_return std::nullopt;
  // Text that is not JSON throws here and stays stored.
  const std::optional<nlohmann::ordered_json> snapshot = decodeNodeSnapshot(*text, airport);
  if (!snapshot) {
    // Passing the text just read limits the delete to that snapshot; a newer one written in the
    // meantime is kept.
    co_await deleteSnapshot(login, *text);
    co_return std::nullopt;
  }
  const SubscriptionIdentity identity = co_await currentIdentity();
  ensureCurrent(generation, login, airport);
  // The identity may become complete later, so the snapshot is left stored and the attempt is not
  // counted.
  if (!identity.complete() || (identity.airportId && *identity.airportId != airport)) {
    forgetSnapshotAttempt();
    co_return std::nullopt;
  }
  // The snapshot is bound to a different identity, so it is removed rather than kept for a retry.
  if (!snapshotBindingsHold(*snapshot, identity)) {
    co_await deleteSnapshot(login, *text);
    co_return std::nullopt;
  }
  const auto cachedAt = snapshotCachedAt(*snapshot);
  if (!cachedAt) co_return std::nullopt;
  const auto age = parts_.clock.now() - *cachedAt;
  // After the clock was set back the age may be, say, minus five minutes, which would pass the
  // freshness test below.
  if (age < std::chrono::system_clock::duration::zero()) co_return std::nullopt;
  if (!allowStale && age > kSnapshotFreshness) {
    // Too old only for a caller that wants fresh nodes. Forgetting the attempt lets a later
    // `allowStale` call, such as the one from `fastLoad`, still use it.
    forgetSnapshotAttempt();
    co_return std::nullopt;
  }
  // The stored maps are the parse result of the content: rebuilding the nodes from them costs a
  // fraction of parsing the body again, so the content is parsed only when no map gives a node.
  std::vector<ServerNode> nodes = snapshotNodeMaps(*snapshot);
  std::string content = snapshotContent(*snapshot);
  if (nodes.empty() && !content.empty()) {
    // The content may be large: it is parsed off the UI thread, like a download.
    nodes = co_await parseInWorker(content, parts_.log, parts_.parse);
    ensureCurrent(generation, login, airport);
  }
  if (nodes.empty()) co_return std::nullopt;
  // Keeps the snapshot's own time, so the nodes go on ageing from when they were saved instead of
  // looking new after each start.
  parts_.sessionCache.setNodes(nodes, *cachedAt);
  if (!content.empty())
    parts_.sessionCache.setSubscription(std::move(content), std::nullopt, std::nullopt, *cachedAt);
  cacheAirportId_ = airport;
  co_return nodes;
}

QCoro::Task<void> SubscriptionService::deleteSnapshot(std::int64_t login, std::optional<std::string> expected) {
  SecureStorage& store = parts_.secureStore;
  QCoro::Task<void> deleting = parts_.sessionCache.serialize<std::optional<std::string>>(
      login, [&store] { return store.read(kNodeSnapshotKey); },
      [expected](const std::optional<std::string>& stored) {
        // With text A expected and B stored, B is written back unchanged; with A stored, or
        // nothing expected, the result is null and the entry is removed.
        return expected && stored != expected ? stored : std::optional<std::string>();
      },
      [&store](std::optional<std::string> value) { return writeOrRemove(store, kNodeSnapshotKey, std::move(value)); });
  co_await std::move(deleting);
}

// --- stored URL pair ---

PreferencesStore& SubscriptionService::preferencesHandle() {
  // Fetched on first use and kept as a plain pointer, so the preferences store must outlive this
  // service.
  if (!preferences_) preferences_ = &parts_.preferences();
  return *preferences_;
}

SubscriptionService::UrlPair SubscriptionService::readStoredUrlPair() {
  PreferencesStore& prefs = preferencesHandle();
  return {prefs.getString(kStoredUrlKey), prefs.getString(kStoredAirportKey)};
}

void SubscriptionService::writeStoredUrlPair(const UrlPair& pair) {
  PreferencesStore& prefs = preferencesHandle();
  const auto put = [&prefs](const char* key, const std::optional<std::string>& value) {
    // Null and empty both mean removal, and a key that is already absent counts as success. Only a
    // refused write or removal throws.
    const bool written = value && !value->empty() ? prefs.setString(key, *value)
                                                  : !prefs.contains(key) || prefs.remove(key);
    if (!written) throw StateError(std::string("preferences write failed: ") + key);
  };
  put(kStoredUrlKey, pair.first);
  put(kStoredAirportKey, pair.second);
}

QCoro::Task<void> SubscriptionService::storeUrlPair(std::int64_t login, UrlPair pair) {
  // The stored pair is read but ignored by the transform: the new pair replaces both halves, and a
  // null half removes its key.
  QCoro::Task<void> storing = parts_.sessionCache.serialize<UrlPair>(
      login, [this] { return ready(readStoredUrlPair()); }, [pair](const UrlPair&) { return pair; },
      [this](UrlPair value) {
        writeStoredUrlPair(value);
        return ready();
      });
  co_await std::move(storing);
}

// An empty pair has both halves null, so both keys are removed.
QCoro::Task<void> SubscriptionService::clearStoredUrlPair(std::int64_t login) { return storeUrlPair(login, {}); }

}  // namespace kq
