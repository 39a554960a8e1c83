/*
 * Answers node requests by joining a running request or starting one, which tries the caches and
 * then the subscription source. Control runs from fetchNodes through fetchNodesUncoalesced, which
 * applies the back-off window and the fallback to older nodes, to fetchFromSource, which hands the
 * source to fetchDownloaded or parseCarried. A request captures the service generation, login
 * generation and airport id at its start and passes them down. Other work can run at each
 * co_await, so ensureCurrent compares them again before shared state is written.
 * noteSubscriptionVersion moves the generation and so cuts off requests still running.
 */
#include "client/nodes/subscription_service.h"

#include <exception>

#include "client/account/session/session_data_cache.h"
#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/node_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/text/text_units.h"

namespace kq {
namespace {

// Gives snapshotWrite_ a task that has already ended, so the first snapshot write has a
// predecessor to wait for like the later ones.
QCoro::Task<void> nothingPending() { co_return; }

}  // namespace

// The later initialisers read parts_, because the parameter has been moved from. This relies on
// parts_ being declared before userApi_ and backoff_ in the class, since members are initialised
// in declaration order.
SubscriptionService::SubscriptionService(SubscriptionServiceParts parts)
    : parts_(std::move(parts)),
      userApi_(parts_.querySubscription, parts_.sessionCache, parts_.refreshEntryPool),
      backoff_(parts_.clock, parts_.random),
      snapshotWrite_(nothingPending()) {}

void SubscriptionService::log(const std::string& line) const {
  if (parts_.log) parts_.log(line);
}

// Airport ids are compared in their trimmed form, so a change in surrounding blanks alone does not
// end a request or clear the cache.
std::string SubscriptionService::currentAirportId() const { return trimmed(parts_.airportId()); }

// --- fences ---

void SubscriptionService::expectGeneration(std::int64_t loginGeneration) const {
  parts_.sessionCache.expectGeneration(loginGeneration);
}

void SubscriptionService::expectCurrentAirport(const std::string& airportId) const {
  if (currentAirportId() != airportId) throw SubscriptionFetchSupersededException();
}

// A request started at generation 4 ends here with the exception once a version change has moved
// generation_ to 5.
void SubscriptionService::expectServiceGeneration(std::int64_t generation) const {
  if (generation_ != generation) throw SubscriptionFetchSupersededException();
}

void SubscriptionService::ensureCurrent(std::int64_t generation, std::int64_t loginGeneration,
                                        const std::string& airportId) const {
  expectServiceGeneration(generation);
  expectGeneration(loginGeneration);
  expectCurrentAirport(airportId);
}

// --- requests ---

QCoro::Task<std::vector<ServerNode>> SubscriptionService::fetchNodes(bool force) {
  const std::int64_t login = parts_.sessionCache.generation();
  const std::string airport = currentAirportId();
  // Nodes cached for another airport must not answer this request. Only login and airport are
  // checked after the clearing, because clearCache itself moves the service generation; for the
  // same reason the generation is captured only afterwards.
  if (cacheAirportId_ && *cacheAirportId_ != airport) {
    co_await clearCache(false, true);
    expectGeneration(login);
    expectCurrentAirport(airport);
  }
  const std::int64_t generation = generation_;
  if (inFlight_ && inFlight_->generation == generation && inFlight_->loginGeneration == login &&
      inFlight_->airportId == airport) {
    // Holds its own handle on the task, because inFlight_ can be reset or replaced while this
    // caller waits.
    const SharedTask<std::vector<ServerNode>> running = inFlight_->task;
    // A plain caller joins either kind of request; a forced one joins only a forced one, as a
    // plain request may have been answered from the caches.
    if (!force || inFlight_->force) {
      log(std::string("coalescing concurrent fetchNodes onto in-flight request (forceRefresh=") +
          (force ? "true" : "false") + ", inflightForce=" + (inFlight_->force ? "true" : "false") + ")");
      co_return co_await running;
    }
    log("forced fetchNodes waiting out in-flight non-forced request, then re-issuing a forced fetch");
    try {
      (void)co_await running;
    } catch (...) {
      // Its outcome belongs to its own callers.
    }
    ensureCurrent(generation, login, airport);
    // Starting over repeats the join test, so a forced request that another caller began meanwhile
    // is shared instead of doubled.
    co_return co_await fetchNodes(true);
  }
  const std::uint64_t id = ++lastRequestId_;
  SharedTask<std::vector<ServerNode>> task(fetchNodesUncoalesced(login, airport, force, generation));
  // A QCoro task starts running at the call, so a request that never had to suspend is already
  // done here and leaves nothing to join.
  if (!task.isDone()) inFlight_ = InFlight{task, force, generation, login, airport, id};
  // The failure is kept instead of thrown at once, so that the in-flight entry is dropped on both
  // paths.
  std::exception_ptr failure;
  std::vector<ServerNode> nodes;
  try {
    nodes = co_await task;
  } catch (...) {
    failure = std::current_exception();
  }
  // The id protects a newer entry: if a version change dropped request 7 and request 8 was
  // registered since, the end of 7 leaves 8 in place.
  if (inFlight_ && inFlight_->id == id) inFlight_.reset();
  if (failure) std::rethrow_exception(failure);
  co_return nodes;
}

QCoro::Task<std::vector<ServerNode>> SubscriptionService::fetchNodesUncoalesced(std::int64_t login, std::string airport,
                                                                                bool force, std::int64_t generation) {
  ensureCurrent(generation, login, airport);
  if (backoff_.isOpen()) co_return co_await serveFromBackoffWindow(login, airport, generation);
  // C++ forbids co_await inside a catch handler, so the exception is stored here and sorted out
  // below, where the cache can be awaited.
  std::exception_ptr failure;
  try {
    co_return co_await fetchFromSource(login, airport, force, generation);
  } catch (...) {
    failure = std::current_exception();
  }
  bool accessDenied = false;
  try {
    std::rethrow_exception(failure);
  } catch (const SubscriptionAccessException&) {
    accessDenied = true;
  } catch (const SubscriptionFetchSupersededException&) {
    // A superseded request must not fall back to cached nodes: they could belong to the state that
    // replaced it.
    throw;
  } catch (const UserDataSupersededException&) {
    throw;
  } catch (...) {
  }
  if (accessDenied) {
    // Checked before clearing, so a late refusal for an earlier login or airport cannot wipe the
    // present cache. No check follows clearCache, which moves the generation and would replace the
    // access error with a superseded one.
    ensureCurrent(generation, login, airport);
    co_await clearCache(false, true);
    std::rethrow_exception(failure);
  }
  // Older nodes stand in for any other failure.
  std::optional<std::vector<ServerNode>> cached = co_await anyCachedNodes(generation, login, airport);
  if (cached) co_return std::move(*cached);
  std::rethrow_exception(failure);
}

QCoro::Task<std::vector<ServerNode>> SubscriptionService::fetchFromSource(std::int64_t login, std::string airport,
                                                                          bool force, std::int64_t generation) {
  const std::optional<std::string> versionAtStart = subscriptionVersion_;
  if (!force) {
    std::optional<std::vector<ServerNode>> fresh = co_await getCachedNodes(false);
    ensureCurrent(generation, login, airport);
    // An empty cached list does not count as an answer; the request goes on to the source.
    if (fresh && !fresh->empty()) co_return std::move(*fresh);
  }
  std::string source = co_await resolveSubscriptionUrl(login, force, generation);
  ensureCurrent(generation, login, airport);
  // The source can be the subscription content itself, marked by the prefix or recognised as share
  // links; anything else is treated as a URL to download.
  if (source.starts_with(kRawSourcePrefix) || isShareLinkText(source))
    co_return co_await parseCarried(std::move(source), login, airport, generation);
  co_return co_await fetchDownloaded(std::move(source), login, airport, generation, versionAtStart);
}

QCoro::Task<std::vector<ServerNode>> SubscriptionService::fetchDownloaded(std::string source, std::int64_t login,
                                                                          std::string airport, std::int64_t generation,
                                                                          std::optional<std::string> versionAtStart) {
  // The key joins source and airport, so an ETag or body kept for one airport is not reused for
  // another.
  const std::string key = subscriptionCacheKey(source, airport);
  const std::optional<std::string> sentEtag = parts_.sessionCache.etagFor(key);
  SubscriptionDownload download = co_await downloadDirect(source, login, sentEtag);
  ensureCurrent(generation, login, airport);
  if (download.rateLimited) {
    // Recorded before the log line and the error text, which both read the remaining wait from the
    // window this opens.
    backoff_.recordRateLimit();
    log("429 received; backoff window started for " + std::to_string(backoff_.remainingSeconds()) + "s");
    std::optional<std::vector<ServerNode>> cached = co_await anyCachedNodes(generation, login, airport);
    if (cached) co_return std::move(*cached);
    throw Exception("Rate limited; retry in " + std::to_string(backoff_.remainingSecondsAtLeastOne()) + "s");
  }
  std::string content;
  std::optional<std::string> etag;
  if (download.notModified) {
    const std::optional<std::string> kept = parts_.sessionCache.subscriptionFor(key);
    if (kept && !kept->empty()) {
      parts_.sessionCache.touchSubscription(key);
      log("reusing cached subscription via 304 (" + std::to_string(utf16Length(*kept)) + " bytes)");
      content = *kept;
      // A 304 may come without an ETag; the one sent then still describes the kept content.
      etag = download.etag ? download.etag : sentEtag;
    } else {
      log("warn: 304 with empty cache; retrying without If-None-Match");
      // A 304 carries no body and the kept one is gone, so the request is repeated without the
      // ETag to get the full content.
      SubscriptionDownload retry = co_await downloadDirect(source, login, std::nullopt);
      ensureCurrent(generation, login, airport);
      if (retry.rateLimited) {
        backoff_.recordRateLimit();
        // No cache lookup is needed here: fetchNodesUncoalesced catches this and tries the older
        // nodes before passing it on.
        throw Exception("Rate limited on retry; retry in " + std::to_string(backoff_.remainingSecondsAtLeastOne()) +
                        "s");
      }
      content = std::move(retry.body).value_or("");
      etag = retry.etag;
    }
  } else {
    content = std::move(download.body).value_or("");
    etag = download.etag;
  }

  // A missing body was turned into an empty string above, so both cases count as a transient
  // failure here.
  if (content.empty()) {
    backoff_.recordTransientFailure();
    std::optional<std::vector<ServerNode>> cached = co_await anyCachedNodes(generation, login, airport);
    if (cached) co_return std::move(*cached);
    throw Exception("Failed to download subscription");
  }
  if (versionAtStart && subscriptionVersion_ && *subscriptionVersion_ != *versionAtStart) {
    log("subscription version advanced during download (" + *versionAtStart + " → " + *subscriptionVersion_ +
        "); discarding parsed content to avoid pinning stale to new identity");
    backoff_.reset();
    std::optional<std::vector<ServerNode>> cached = co_await anyCachedNodes(generation, login, airport);
    co_return cached ? std::move(*cached) : std::vector<ServerNode>();
  }
  std::vector<ServerNode> nodes = co_await parseInWorker(content, parts_.log, parts_.parse);
  ensureCurrent(generation, login, airport);
  // Reached only when the parse did not throw. An empty list still closes the back-off, but it is
  // not stored, so nodes cached earlier stay.
  backoff_.reset();
  if (!nodes.empty()) {
    cacheInMemory(content, etag, generation, key);
    ensureCurrent(generation, login, airport);
    parts_.sessionCache.setNodes(nodes);
    cacheStale_ = false;
    // Must stay the last use of the content, which is moved away here; the nodes are copied
    // because they are also the result.
    startSnapshotWrite(airport, generation, std::move(content), login, nodes);
  }
  ensureCurrent(generation, login, airport);
  co_return nodes;
}

QCoro::Task<std::vector<ServerNode>> SubscriptionService::parseCarried(std::string source, std::int64_t login,
                                                                       std::string airport, std::int64_t generation) {
  std::string content = std::move(source);
  // Only the marker is cut off; share-link text without it is parsed whole.
  if (content.starts_with(kRawSourcePrefix)) content.erase(0, kRawSourcePrefix.size());
  ensureCurrent(generation, login, airport);
  std::vector<ServerNode> nodes = co_await parseInWorker(content, parts_.log, parts_.parse);
  ensureCurrent(generation, login, airport);
  backoff_.reset();
  if (!nodes.empty()) {
    ensureCurrent(generation, login, airport);
    parts_.sessionCache.setSubscription(content);
    parts_.sessionCache.setNodes(nodes);
    cacheStale_ = false;
    startSnapshotWrite(airport, generation, std::move(content), login, nodes);
    // Remembers whose nodes are cached, so that a later fetchNodes under another airport clears
    // them first.
    cacheAirportId_ = currentAirportId();
  }
  ensureCurrent(generation, login, airport);
  co_return nodes;
}

QCoro::Task<std::vector<ServerNode>> SubscriptionService::serveFromBackoffWindow(std::int64_t login,
                                                                                 std::string airport,
                                                                                 std::int64_t generation) {
  std::optional<std::vector<ServerNode>> cached = co_await anyCachedNodes(generation, login, airport);
  // Thrown outside the try block of fetchNodesUncoalesced, so it reaches the callers without a
  // second cache lookup.
  if (!cached) {
    throw Exception("Subscription temporarily unavailable; retry in " +
                    std::to_string(backoff_.remainingSecondsAtLeastOne()) + "s");
  }
  log("in backoff window (" + std::to_string(backoff_.remainingSeconds()) +
      "s remaining); serving cached nodes instead of network call");
  co_return std::move(*cached);
}

QCoro::Task<std::optional<std::vector<ServerNode>>> SubscriptionService::anyCachedNodes(std::int64_t generation,
                                                                                        std::int64_t login,
                                                                                        std::string airport) {
  std::optional<std::vector<ServerNode>> cached = co_await getCachedNodes(true);
  ensureCurrent(generation, login, airport);
  // An empty list is reported as none, so callers need to test only the optional.
  if (!cached || cached->empty()) co_return std::nullopt;
  co_return cached;
}

// --- subscription version ---

Subscription SubscriptionService::onVersionChanged(std::function<void()> listener) {
  return versionChanges_.subscribe([listener = std::move(listener)](const std::uint64_t&) { listener(); });
}

// The first version is only recorded, as there is nothing to compare it with. With "a" recorded,
// another "a" changes nothing, while "b" moves the generation, marks the cache stale and tells the
// listeners.
void SubscriptionService::noteSubscriptionVersion(const std::optional<std::string>& version) {
  if (!version || version->empty()) return;
  if (!subscriptionVersion_) {
    subscriptionVersion_ = version;
    log("subscription version recorded (first): " + *version);
    return;
  }
  if (*subscriptionVersion_ == *version) return;
  log("subscription version changed: " + *subscriptionVersion_ + " → " + *version + "; evicting cache");
  subscriptionVersion_ = version;
  ++generation_;
  // New callers must not join the outdated request; those already waiting hold their own handle on
  // its task.
  inFlight_.reset();
  // The nodes stay in place and are only marked stale; the mark is lifted when a fetch stores new
  // ones.
  cacheStale_ = true;
  // Comes last, so a listener that fetches at once meets the new version and generation. The value
  // is just a counter, raised so that each change differs from the one before.
  versionChanges_.set(versionChanges_.value() + 1);
}

}  // namespace kq
