/*
 * Runs the polling loop that asks the panel for envelopes, stages them in the runtime as one
 * batch, activates them one at a time and then records journal and cursors. A cycle goes from
 * runCycle to tick, and from there to activateBatch or, for an answer without envelopes, to
 * emptyResponseStep. A change of scope raises generation_; a cycle keeps the value it began with
 * and compares the two before it uses an answer or a staged batch. The journal is written before
 * the cursors, since a cursor ahead of a lost envelope would no longer ask for it.
 */
#include "client/bundles/bundle_fetcher.h"

#include <map>

#include "client/bundles/zuvavoroz_bundle_calls.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/build_config.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/foundation/values/value_readers.h"
#include "client/lanes/entry_pool.h"
#include "client/panel/action_client.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using std::chrono::microseconds;

std::string n(std::int64_t value) { return std::to_string(value); }

}  // namespace

BundleFetcher::BundleFetcher(BundleFetcherParts parts) : parts_(std::move(parts)) {}

BundleFetcher& BundleFetcher::instance() {
  // Allocated once and not deleted, so its destructor does not run at exit while a detached cycle
  // or timer callback may still hold this.
  static auto* fetcher = new BundleFetcher(BundleFetcherParts{
      BundleRuntime::instance(),
      ZuvavOrozBundleCalls::instance(),
      BundleFetchApi{[](std::string action, json params) -> QCoro::Task<json> {
        // Both arguments were taken by value, so they live in the coroutine's frame until it
        // starts and across the await.
        co_return co_await ActionClient::instance().query(std::move(action), std::move(params));
      }},
      PreferencesStore::instance(),
      ConfirmedEnvelopeJournal{},
      Clock::system(),
      makeRandomSource(),
      std::string(build::kChannel),
      [](std::string_view accountId) { return accountScopeDigest(accountId); }});
  return *fetcher;
}

std::optional<json> BundleFetcher::bundleRuntimeCapability() {
  if (!parts_.core.hasBundleFunctions()) return std::nullopt;
  std::optional<json> capabilities = parts_.core.capabilities();
  if (!capabilities) return std::nullopt;
  const json& runtime = valueAt(*capabilities, "bundle_runtime");
  if (!runtime.is_object()) return std::nullopt;
  // Returns a copy, because runtime refers into the local capabilities object.
  return runtime;
}

std::optional<std::vector<std::string>> BundleFetcher::supportedPayloadKinds() {
  std::optional<json> capability = bundleRuntimeCapability();
  if (!capability) return std::nullopt;
  // An empty list and no list differ: a capability without a payload_kinds object gives an empty
  // list, which start and tick accept, while a missing capability makes both give up.
  std::vector<std::string> kinds;
  const json& declared = valueAt(*capability, "payload_kinds");
  if (declared.is_object())
    for (const auto& [kind, range] : declared.items()) kinds.push_back(kind);
  return kinds;
}

bool BundleFetcher::offlineRemoteClearSupported() {
  std::optional<json> capability = bundleRuntimeCapability();
  return capability && isFlagSet(*capability, "offline_remote_clear");
}

void BundleFetcher::start(bool fetchImmediately) {
  // Repeated calls are harmless, which kickAfterConnect relies on when the loop is already
  // running.
  if (running_) {
    appLog("[BundleFetcher] start ignored: already running");
    return;
  }
  std::optional<std::vector<std::string>> kinds = supportedPayloadKinds();
  if (!kinds) {
    appLog("[BundleFetcher] start skipped: kernel does not advertise bundle_runtime capability (pre-v1.5 core)");
    return;
  }
  running_ = true;
  rearmPeriodic();
  appLog("[BundleFetcher] started: interval=300s supported_kinds=" + std::to_string(kinds->size()) +
         " since_seq=" + n(sinceSeq_));
  if (fetchImmediately && !initialCycleScheduled_) {
    initialCycleScheduled_ = true;
    // A cycle started before this one runs (an explicit call right after the start) stands for it.
    std::weak_ptr<int> alive = alive_;
    // If the count is 3 now and a direct runCycle call raises it to 4 before the posted step runs,
    // that step does nothing.
    const std::uint64_t startsBefore = cycleStarts_;
    detail::ensureUiDispatcher();
    detail::postToUiThread([this, alive, startsBefore] {
      // The alive test has to come first: cycleStarts_ is read through this, which may be gone by
      // then.
      if (alive.lock() && cycleStarts_ == startsBefore) spawnDetached(runCycle(), "bundle fetch cycle");
    });
  }
}

void BundleFetcher::stop() {
  if (!running_) return;
  // A cycle in flight is not cancelled; it notices the flag at its next check. Totals, cursors and
  // generation_ are left alone, so a later start goes on from the same position.
  running_ = false;
  timer_.cancel();
  consecutiveFailures_ = 0;
  initialCycleScheduled_ = false;
  appLog("[BundleFetcher] stopped: attempts=" + n(attempts_) + " success=" + n(successes_) + " fail=" + n(failures_) +
         " staged=" + n(stagedTotal_) + " activations=" + n(activationsAttempted_));
}

QCoro::Task<void> BundleFetcher::runCycle() {
  // Counted only when no cycle is in flight, so a call that arrives during one does not look like
  // a new start to the step posted by start.
  if (!inFlightCycle_.running()) ++cycleStarts_;
  co_await inFlightCycle_.run([this]() -> QCoro::Task<void> {
    co_await tick();
    // A cycle that ends with no timer (a retry timer that fired, a skipped or superseded cycle)
    // would otherwise leave the loop without any further cycle until the next start.
    if (running_ && !timer_.active()) rearmPeriodic();
  });
}

bool BundleFetcher::kickAfterConnect() {
  // Without a scope nothing is started. True means that a cycle was spawned, not that it fetched:
  // if start was skipped for want of the capability, tick returns at once.
  if (!scopeKey_) return false;
  start();
  spawnDetached(runCycle(), "bundle fetch after connect");
  return true;
}

microseconds BundleFetcher::backoffCeiling(std::int64_t failures) {
  if (failures <= 0) return kInterval;
  // Returns before the shift below could grow too large. The ceiling doubles from the base: one
  // failure gives 1 x kBackoffBase, two give 2 x, three give 4 x, until the cap.
  if (failures - 1 >= 30) return kBackoffCap;
  const microseconds ceiling = kBackoffBase * (std::int64_t{1} << (failures - 1));
  return ceiling >= kBackoffCap ? microseconds(kBackoffCap) : ceiling;
}

void BundleFetcher::rearmPeriodic() {
  if (!running_) return;
  // The new timer takes the place of whatever timer_ held, a pending retry included, and the
  // interval counts from this moment.
  timer_ = parts_.clock.periodic(kInterval, [this] { spawnDetached(runCycle(), "bundle fetch cycle"); });
}

void BundleFetcher::scheduleRetry(microseconds delay) {
  if (!running_) return;
  // Takes the place of the periodic timer, so failures are paced by the backoff alone. The cast
  // cuts the delay down to whole milliseconds.
  timer_ = parts_.clock.singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(delay), [this] {
    if (running_) spawnDetached(runCycle(), "bundle fetch retry");
  });
}

std::int64_t BundleFetcher::nowUnixSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(parts_.clock.now().time_since_epoch()).count();
}

QCoro::Task<void> BundleFetcher::tick() {
  if (!running_) co_return;
  // Taken before the first await, so that a change of scope during any later one can be detected.
  const std::int64_t g = generation_;
  ++attempts_;
  std::optional<std::vector<std::string>> supported = supportedPayloadKinds();
  if (!supported) {
    appLog("[BundleFetcher] tick skipped: capability disappeared");
    co_return;
  }
  const std::vector<std::string> kinds = *supported;
  const KindCursors cursors = requestCursors(kinds);
  // Derived afresh from the kind cursors each cycle. With no kinds there is nothing to derive it
  // from, and the previous value is sent.
  if (!kinds.empty()) sinceSeq_ = minKindCursor(cursors, kinds);

  std::optional<BundleFetchResponse> response;
  std::string failure;
  // Covers building the request as well as the query. After an exception response is still empty,
  // and that alone marks the failure below.
  try {
    std::optional<json> capability = bundleRuntimeCapability();
    std::optional<std::string> channel = bundleBuildChannel(parts_.buildChannel, capability);
    std::optional<json> descriptor;
    if (capability) descriptor = bundleRuntimeDescriptor(*capability, [this] { return parts_.core.coreVersion(); });
    json params = buildFetchRequest(channel, descriptor, kinds, sinceSeq_, cursors);
    json data = co_await parts_.api.query(kBundleFetchAction, std::move(params));
    response = BundleFetchResponse::read(data, sinceSeq_);
  } catch (const std::exception& e) {
    failure = errorText(e);
  }
  if (!response) {
    ++failures_;
    ++consecutiveFailures_;
    const microseconds ceiling = backoffCeiling(consecutiveFailures_);
    // The wait is drawn at random under the ceiling, so clients that failed together do not all
    // come back together.
    const microseconds delay = randomJitter(ceiling, parts_.random);
    appLog("[BundleFetcher] fetch failed (attempt " + n(attempts_) + ", consecutive=" + n(consecutiveFailures_) +
           "): " + failure + "; next retry in " +
           n(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) + "s (full-jitter ceiling=" +
           n(std::chrono::duration_cast<std::chrono::seconds>(ceiling).count()) + "s)");
    // Does nothing if the fetcher was stopped during the query.
    scheduleRetry(delay);
    co_return;
  }
  // The answer belongs to the scope that asked for it, so it is dropped before touching any state.
  // No timer is armed here; runCycle does that if the loop still runs without one.
  if (generation_ != g || !running_) {
    appLog("[BundleFetcher] discarded response from superseded auth scope");
    co_return;
  }
  if (parts_.runtime.isCoreRuntimeRunning()) journalCoreKillSwitch();
  const bool proceed = co_await applyRemoteClear(*response, g);
  // The cycle ends with nothing staged and no success counted, and the next one comes after the
  // ordinary interval, not a backoff.
  if (!proceed) {
    rearmPeriodic();
    co_return;
  }
  ++successes_;
  // Reset as soon as the fetch has succeeded, so trouble in staging or activation further down
  // does not lengthen the backoff.
  consecutiveFailures_ = 0;
  if (response->envelopes.empty()) {
    emptyResponseStep(*response, kinds, cursors);
    rearmPeriodic();
    co_return;
  }
  json batch = json::array();
  for (const BundleEnvelope& envelope : response->envelopes) batch.push_back(envelope);
  std::int64_t staged = 0;
  std::string loadFailure;
  bool loadThrew = false;
  try {
    // The replace handler turns invalid UTF-8 into the replacement character; the default strict
    // handler would throw for the entire batch.
    staged = co_await parts_.runtime.loadMany(batch.dump(-1, ' ', false, json::error_handler_t::replace));
  } catch (const std::exception& e) {
    loadThrew = true;
    loadFailure = errorText(e);
  }
  // The cursors are not moved on this path, nor on the rejected one below, so the batch can be
  // asked for again.
  if (loadThrew) {
    appLog("[BundleFetcher] loadMany threw (envelope_count=" + std::to_string(response->envelopes.size()) +
           "): " + loadFailure);
    rearmPeriodic();
    co_return;
  }
  if (generation_ != g || !running_) {
    appLog("[BundleFetcher] discarded staged batch from superseded auth scope");
    co_return;
  }
  // Only a negative result is a refusal. Zero goes on to activation.
  if (staged < 0) {
    appLog("[BundleFetcher] loadMany rejected: rc=" + n(staged) +
           " envelopes=" + std::to_string(response->envelopes.size()));
    rearmPeriodic();
    co_return;
  }
  stagedTotal_ += staged;
  co_await activateBatch(*response, g, kinds, cursors, staged);
}

QCoro::Task<void> BundleFetcher::activateBatch(const BundleFetchResponse& response, std::int64_t g,
                                               const std::vector<std::string>& kinds, const KindCursors& requestCursors,
                                               std::int64_t staged) {
  const std::set<std::string> requested(kinds.begin(), kinds.end());
  std::set<std::string> failed;
  // Starts at the cursors that were sent and rises with each activated envelope, while
  // requestCursors stays as the position to fall back to.
  KindCursors advanced = requestCursors;
  KindCursors holds;
  std::map<std::string, std::vector<BundleEnvelope>> confirmedByKind;
  auto cursorOf = [](const KindCursors& map, const std::string& kind) -> std::optional<std::int64_t> {
    auto it = map.find(kind);
    if (it == map.end()) return std::nullopt;
    return it->second;
  };
  // Holds a kind at the last sequence that worked. With a request cursor of 10, 11 activated and
  // 12 failing, the hold is 11.
  auto markFailed = [&](const std::string& kind) {
    failed.insert(kind);
    holds[kind] = cursorOf(advanced, kind).value_or(cursorOf(requestCursors, kind).value_or(0));
  };

  for (const BundleEnvelope& envelope : response.envelopes) {
    // Checked on every turn, since each activation awaits and the scope may change meanwhile.
    if (generation_ != g || !running_) {
      appLog("[BundleFetcher] stopped activation after auth scope changed");
      co_return;
    }
    std::optional<std::string> kind = envelopeKind(envelope);
    if (!kind || !requested.count(*kind)) {
      // An envelope that cannot be assigned to a requested kind could belong to any of them. All
      // are held at the cursors that were sent, even those already advanced in this batch, and the
      // envelopes still to come are skipped as failed.
      for (const std::string& k : kinds) {
        failed.insert(k);
        holds[k] = cursorOf(requestCursors, k).value_or(0);
      }
      appLog("[BundleFetcher] malformed payload_kind; holding all requested cursors");
      continue;
    }
    const std::string& k = *kind;
    // After a failure the rest of the kind is skipped; activating 13 after 12 failed would move
    // the cursor over the gap.
    if (failed.count(k)) continue;
    std::optional<std::int64_t> sequence = envelopeSequence(envelope);
    if (!sequence || *sequence < 0) {
      markFailed(k);
      appLog("[BundleFetcher] malformed sequence payload_kind=" + k);
      continue;
    }
    std::optional<std::string> bundleId = envelopeBundleId(envelope);
    if (!bundleId || bundleId->empty()) {
      markFailed(k);
      appLog("[BundleFetcher] missing bundle_id payload_kind=" + k);
      continue;
    }
    ++activationsAttempted_;
    std::int64_t rc = 0;
    std::string failure;
    bool threw = false;
    try {
      rc = co_await parts_.runtime.activate(*bundleId);
    } catch (const std::exception& e) {
      threw = true;
      failure = errorText(e);
    }
    if (threw) {
      markFailed(k);
      appLog("[BundleFetcher] activate threw bundle_id=" + *bundleId + ": " + failure);
      continue;
    }
    if (rc != 0) {
      markFailed(k);
      appLog("[BundleFetcher] activate rc=" + n(rc) + " bundle_id=" + *bundleId);
      continue;
    }
    ++activationsSucceeded_;
    // An expired envelope or a disengaged switch still advances the cursor below but stays out of
    // the journal.
    if (isRetainableEnvelope(envelope, nowUnixSeconds())) confirmedByKind[k].push_back(envelope);
    if (k == kKillSwitchKind) journalCoreKillSwitch();
    // Takes the larger value, so envelopes out of order cannot lower it: at 12, a sequence of 9
    // changes nothing.
    if (cursorOf(advanced, k).value_or(0) < *sequence) advanced[k] = *sequence;
  }
  // Tests the scope but not running_, so a stop during the last activation still lets its result
  // be recorded.
  if (generation_ != g) co_return;

  // The journal takes the batch: replaced kinds lose their old envelopes unless they failed.
  std::set<std::string> replaced;
  for (const BundleEnvelope& envelope : response.envelopes) {
    std::optional<std::string> kind = envelopeKind(envelope);
    if (kind && *kind != kKillSwitchKind && !response.skippedKinds.count(*kind)) replaced.insert(*kind);
  }
  // A kind that got a new cursor but no envelope is replaced as well, which removes its old
  // envelopes from the journal.
  for (const auto& [kind, cursor] : response.nextSinceSequence)
    if (requested.count(kind) && kind != kKillSwitchKind && !response.skippedKinds.count(kind)) replaced.insert(kind);
  // The kill switch is replaced only by a newly confirmed engaged one. An answer that is silent
  // about it leaves the recorded switch in place.
  if (!confirmedByKind[kKillSwitchKind].empty()) replaced.insert(kKillSwitchKind);

  std::vector<BundleEnvelope> merged;
  for (const BundleEnvelope& envelope : confirmed_) {
    std::optional<std::string> kind = envelopeKind(envelope);
    if (kind && replaced.count(*kind) && !failed.count(*kind)) continue;
    merged.push_back(envelope);
  }
  for (const std::string& kind : replaced)
    if (!failed.count(kind))
      for (const BundleEnvelope& envelope : confirmedByKind[kind]) merged.push_back(envelope);
  // A skipped kind is not replaced as a whole: a confirmed envelope displaces the one with the
  // same bundle id, and the others remain.
  for (const std::string& kind : response.skippedKinds) {
    for (const BundleEnvelope& envelope : confirmedByKind[kind]) {
      std::optional<std::string> id = envelopeBundleId(envelope);
      std::erase_if(merged, [&](const BundleEnvelope& old) {
        return envelopeKind(old) == kind && envelopeBundleId(old) == id;
      });
      merged.push_back(envelope);
    }
  }
  sortAndTrimJournal(merged);
  confirmed_ = merged;
  KindCursors cursors = requestCursors;
  // The scope test must come first, because writeJournal dereferences scopeKey_. Without a scope
  // nothing is written and the cursors are left as they are.
  if (scopeKey_ && !writeJournal(confirmed_, "[BundleFetcher] confirmed journal write failed: ")) {
    // Without the journal behind them the cursors would skip what it lost: ask for those kinds again.
    for (const std::string& kind : replaced) {
      kindCursors_[kind] = 0;
      cursors[kind] = 0;
      holds[kind] = 0;
    }
    sinceSeq_ = 0;
  }
  persistCursors(response, g, kinds, "load_activate_complete", cursors, holds);
  // One failed kind is enough to keep a pending resync pending.
  if (failed.empty()) killSwitchResyncPending_ = false;
  rearmPeriodic();
  appLog("[BundleFetcher] cycle complete: staged=" + n(staged) + " activations_succeeded=" + n(activationsSucceeded_) +
         "/" + n(activationsAttempted_) + " next_since_seq=" + n(sinceSeq_));
}

void BundleFetcher::emptyResponseStep(const BundleFetchResponse& response, const std::vector<std::string>& kinds,
                                      const KindCursors& requestCursors) {
  // While a resync is pending, an empty answer without a verdict proves nothing, so neither the
  // journal nor the cursors move.
  if (killSwitchResyncPending_ && !response.killSwitchState) return;
  killSwitchResyncPending_ = false;
  const std::set<std::string> requested(kinds.begin(), kinds.end());
  std::set<std::string> withdrawn;
  // An empty answer that still carries a cursor for a kind means that the kind has no envelopes
  // now. A kind without a cursor, a skipped one and the kill switch keep theirs.
  for (const auto& [kind, cursor] : response.nextSinceSequence)
    if (requested.count(kind) && kind != kKillSwitchKind && !response.skippedKinds.count(kind)) withdrawn.insert(kind);
  if (!withdrawn.empty()) {
    std::erase_if(confirmed_, [&](const BundleEnvelope& envelope) {
      std::optional<std::string> kind = envelopeKind(envelope);
      return kind && withdrawn.count(*kind);
    });
    if (scopeKey_) writeJournal(confirmed_, "[BundleFetcher] empty snapshot journal write failed: ");
  }
  persistCursors(response, generation_, kinds, "empty_fetch", requestCursors);
}

bool BundleFetcher::writeJournal(const std::vector<BundleEnvelope>& envelopes, const char* failureLine) {
  try {
    // Needs a scope, which both callers check beforehand. A failed write is logged and reported as
    // false, so it does not break off the cycle.
    parts_.journal.write(*scopeKey_, envelopes);
    return true;
  } catch (const std::exception& e) {
    appLog(failureLine + errorText(e));
    return false;
  }
}

bool BundleFetcher::setAuthScope(std::string_view airportId, std::string_view accountDigest) {
  const std::string airport(trimBlank(airportId));
  const std::string digest(trimBlank(accountDigest));
  // A blank part cannot name a scope, so the current one is cleared too, not kept.
  if (airport.empty() || digest.empty()) {
    clearScope();
    return false;
  }
  std::string key = bundleScopeKey(airport, digest);
  // The same scope again resets nothing: cursors and confirmed envelopes survive, and a cycle in
  // flight goes on.
  if (scopeKey_ == key) return true;
  // The digest goes before the airport here, the reverse of this method's own parameters. Both are
  // text, so a swap would still compile.
  resetScope(std::move(key), digest, airport);
  return true;
}

void BundleFetcher::clearScope() { resetScope(std::nullopt, std::nullopt, std::nullopt); }

void BundleFetcher::resetScope(std::optional<std::string> scopeKey, std::optional<std::string> accountDigest,
                               std::optional<std::string> airportId) {
  // The runtime is released while the old scope's fields are still in place. The loop and its
  // timer are not touched, so polling continues under the new scope.
  parts_.runtime.releaseForScopeChange();
  // Desktop has no core host to notify of the change.
  ++generation_;
  scopeKey_ = std::move(scopeKey);
  accountDigest_ = std::move(accountDigest);
  airportId_ = std::move(airportId);
  // Positions and envelopes of the old scope mean nothing in the new one. Only the copies in
  // memory are dropped here; the journal is not written.
  sinceSeq_ = 0;
  kindCursors_.clear();
  confirmed_.clear();
  killSwitchResyncPending_ = false;
}

}  // namespace kq
