// EntryPool: the refresh run, its single flights and triggers, the network recheck and the hint.
#include <regex>

#include "client/foundation/async/detached.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/values/value_readers.h"
#include "client/lanes/entry_pool.h"
#include "client/lanes/entry_pool_worker_parse.h"
#include "client/routing/entry_lanes.h"

namespace kq {

using Json = nlohmann::ordered_json;

namespace {

// Digits come out lowest first, so each goes in at the front: 71 gives 'z' (35), then '1', and
// reads "1z". The loop tests at its end so that zero still yields "0".
std::string base36(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[value % 36]);
    value /= 36;
  } while (value > 0);
  return out;
}

// Server-supplied text reaches the journal word for word only when it is 1 to 32 lower-case
// letters or underscores. Anything else becomes "other", and an absent reason "-", so the line
// keeps its field=value shape.
std::string journalReason(const std::optional<std::string>& reason) {
  static const std::regex simple("^[a-z_]{1,32}$");
  if (!reason) return "-";
  return std::regex_match(*reason, simple) ? *reason : "other";
}

// Drops the bool so that a refresh can be spawned detached as a void task. The task is taken by
// value, which keeps it alive in this frame while it runs.
QCoro::Task<void> awaitRefresh(QCoro::Task<bool> refresh) { co_await refresh; }

}  // namespace

// The counter is shared by the whole process, so two ids made within the same microsecond still
// differ in their last part.
std::string EntryPool::newRequestId(Time now) {
  static std::uint64_t counter = 0;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::string id = "entry-" + base36(static_cast<std::uint64_t>(micros)) + "-" + base36(++counter);
  if (id.size() > 64) id.resize(64);
  return id;
}

// The tunnel state is stored before the context copies it; without an argument the context carries
// the last state known.
EntryNetworkContext EntryPool::newNetworkContext(bool recheck, std::optional<bool> tunnelActive) {
  if (tunnelActive) setTunnelActive(*tunnelActive);
  return EntryNetworkContext{newRequestId(now()), tunnelActive_, recheck};
}

// Asks the panel in one of two ways. The pager receives the stillCurrent check along with the
// request; the single query does not, so runRefresh has to test for itself whether the run is
// current once the answer is there.
QCoro::Task<Json> EntryPool::fetchAnswer(bool paged, bool forced, EntryNetworkContext context,
                                         std::function<bool()> stillCurrent) {
  const auto caps = laneCapabilityJson(parts_.capabilities);
  if (paged) {
    EntryPoolPager::Request request;
    request.caps = caps;
    request.acceptRuleSet = laneCapabilityLevel(parts_.capabilities, "entry_lanes") == 2;
    request.acceptIpRuleSet = laneCapabilityLevel(parts_.capabilities, "lane_ip") == 1;
    request.forced = forced;
    request.stillCurrent = std::move(stillCurrent);
    request.context = context;
    request.query = parts_.query;
    request.lanes = parts_.lanes;
    co_return co_await pager_.fetch(std::move(request));
  }
  // A forced run leaves out the version already held; other runs name it, which lets the panel
  // answer "unchanged".
  Json params{{"known_version", forced ? std::string() : liveSnapshotVersion()}, {"network_context", context.toJson()}};
  if (caps) params["caps"] = *caps;
  co_return co_await parts_.query(std::string("entry.pool"), std::move(params));
}

namespace {

std::function<SharedEntryPoolSnapshot(EntryLanes&)> answerParser(Json document, EntryPoolSnapshot::Time fetchedAt,
                                                                 EntryPoolParseOptions options) {
  // Shared, not captured whole: the parse is copied on its way to the worker, and a copy of a
  // 16 MiB document held the UI thread for ~150 ms.
  auto held = std::make_shared<const Json>(std::move(document));
  // Mutable because each call writes the caller's reasons table into the captured options.
  // fetchedAt was fixed when the parser was made, so time spent waiting for the worker does not
  // make the snapshot look newer.
  return [held, fetchedAt, options](EntryLanes& reasons) mutable {
    options.reasons = &reasons;
    return parseEntryPoolSnapshot(*held, fetchedAt, options);
  };
}

}  // namespace

// One refresh from load to install. The generations and scope key are the values at the start;
// after each wait they are compared with the live ones, and a stale run returns superseded without
// installing anything. An outcome with no flag set means that nothing was asked or nothing
// changed, and failed means that the held snapshot stays in use.
QCoro::Task<EntryRefreshOutcome> EntryPool::runRefresh(int scopeGeneration, bool forced, int networkGeneration,
                                                       std::string reason, int refreshGeneration,
                                                       EntryNetworkContext context, std::optional<std::string> scopeKey,
                                                       bool preflightFill) {
  // No lambdas live in this frame: g++ 12 destroys captured copies of a coroutine's locals twice.
#define KQ_RUN_CURRENT() isRunCurrent(scopeGeneration, networkGeneration, refreshGeneration, scopeKey)
  EntryRefreshOutcome superseded;
  superseded.superseded = true;
  co_await ensureLoaded();
  if (!KQ_RUN_CURRENT()) co_return superseded;
  co_await flushProbeReports();
  if (!KQ_RUN_CURRENT()) co_return superseded;
  // Not being allowed to read is no failure: the outcome stays empty, and refresh() reports false.
  if (!isAuthenticatedReadAllowed() || !parts_.query) co_return EntryRefreshOutcome{};
  const bool paged = isAuthenticatedReadAllowed("entry.pool.page");

  Json answer;
  try {
    answer = co_await fetchAnswer(paged, forced, context,
                                  runStillCurrent(scopeGeneration, networkGeneration, refreshGeneration, scopeKey));
  } catch (const std::exception& e) {
    // Currency is tested before the error is reported, so a run that was replaced ends as
    // superseded rather than failed.
    if (!KQ_RUN_CURRENT()) co_return superseded;
    appLog("[EntryPool] refresh(" + reason + ") failed: " + errorText(e));
    EntryRefreshOutcome failed;
    failed.failed = true;
    co_return failed;
  }
  if (!KQ_RUN_CURRENT()) co_return superseded;

  EntryRefreshOutcome outcome;
  const bool present = EntryNetworkMetadata::isPresentIn(answer);
  outcome.networkSupported = present;
  outcome.metadata = EntryNetworkMetadata::fromResponse(answer);
  const auto& metadata = outcome.metadata;
  // An answer without network metadata is accepted and its pools are still used. Metadata that is
  // there but malformed, or that belongs to another request, rejects the whole answer before any
  // state is touched.
  if (present && !(metadata && metadata->wellFormed() && metadata->answers(context))) {
    outcome.failed = true;
    co_return outcome;
  }
  std::string prior;
  bool fill = false;
  // A recheck whose metadata is not usable normally stops here and keeps the held snapshot; it
  // counts as failed only if the panel sent metadata at all. The exception is a background recheck
  // with the tunnel down and nothing held, or a snapshot with an outdated lanes schema: it goes on
  // and installs the pools, since those are better than none.
  if (context.recheck && !(metadata && metadata->usableFor(context))) {
    const auto held = currentSnapshot();
    if (!preflightFill || context.tunnelActive || !metadata || (held && held->lanesSchemaCurrent)) {
      outcome.failed = present;
      co_return outcome;
    }
    fill = true;
    prior = held ? "pre_schema" : "empty";
  }
  const bool unchanged = isFlagSet(answer, "unchanged");
  const bool reprobe = isFlagSet(answer, "reprobe");
  // A recheck is run as forced and needs a full document, so "unchanged" does not satisfy it and
  // falls through to the failed outcome at the end.
  if (!(context.recheck && unchanged)) {
    // Stored dismissals have to be in memory before publishNetworkHint looks them up, or a hint
    // dismissed before a restart would appear again.
    if (metadata && metadata->usableFor(context) && metadata->isActionableHint()) {
      co_await restoreHintDismissals(scopeGeneration, scopeKey);
      if (!KQ_RUN_CURRENT()) co_return superseded;
    }
    if (unchanged) {
      const auto held = currentSnapshot();
      // "Unchanged" is believed only for the very version held, under the current lanes schema.
      // With "v7" held and "v8" confirmed, there is nothing valid to extend and the run ends as
      // failed.
      if (held && held->lanesSchemaCurrent && toStringOrNull(valueAt(answer, "version")) == held->version) {
        const auto policy = parseEntryFailoverPolicy(valueAt(answer, "probe"));
        // The confirmed copy takes the answer's probe policy if it parses and otherwise keeps the
        // old one.
        const auto confirmed = held->confirmed(policy.value_or(held->policy), now());
        installSnapshot(confirmed, reprobe);
        lanePlans_.emit(EntryLanesPlan::unchangedPlan(confirmed->version, reason, scopeKey));
        publishNetworkHint(metadata, context, scopeGeneration, networkGeneration, refreshGeneration, scopeKey);
        // Detached, so the caller does not wait for storage. The generations go along so that the
        // write can be tied to this run.
        spawnDetached(persistSnapshot(confirmed, scopeGeneration, networkGeneration, refreshGeneration, scopeKey),
                      "EntryPool.persistSnapshot");
        co_return outcome;
      }
    } else {
      EntryPoolParseOptions options;
      options.largeLimits = paged;
      options.lanesRejected = paged && isFlagSet(answer, "lanes_rejected");
      options.acceptRuleSet = laneCapabilityLevel(parts_.capabilities, "entry_lanes") == 2;
      options.acceptIpRuleSet = laneCapabilityLevel(parts_.capabilities, "lane_ip") == 1;
      // The size has to be taken before the next statement moves the answer away; the flags and
      // metadata used below were read out earlier for the same reason.
      const bool large = jsonTextLongerThan(answer, kWorkerParseBytes);
      auto parser = answerParser(std::move(answer), now(), options);
      const SharedEntryPoolSnapshot parsed = co_await parseEntryPoolOffThread(large, std::move(parser), lanes());
      if (!KQ_RUN_CURRENT()) co_return superseded;
      // A truncated snapshot is good enough for an ordinary refresh, but a recheck refuses it and
      // reports failure.
      if (parsed && (!context.recheck || !parsed->truncated)) {
        // Compared before installSnapshot replaces snapshot_; afterwards the versions would be
        // equal every time.
        outcome.changed = !snapshot_ || snapshot_->version != parsed->version;
        installSnapshot(parsed, reprobe);
        lanePlans_.emit(EntryLanesPlan::fromSnapshot(*parsed, reason, scopeKey));
        // A fill publishes no hint because its metadata was not usable. It is journalled instead,
        // and metadata is set here since a fill without it returned earlier.
        if (!fill) {
          publishNetworkHint(metadata, context, scopeGeneration, networkGeneration, refreshGeneration, scopeKey);
        } else {
          journal("preflight_filled prior=" + prior + " observation=" + std::string(enumName(metadata->observation)) +
                  " reason=" + journalReason(metadata->reason));
        }
        spawnDetached(persistSnapshot(parsed, scopeGeneration, networkGeneration, refreshGeneration, scopeKey),
                      "EntryPool.persistSnapshot");
        appLog("[EntryPool] candidate set " + std::string(outcome.changed ? "updated" : "reloaded") + " reason=" + reason +
               " pools=" + std::to_string(parsed->pools.size()) + " hosts=" + std::to_string(parsed->hosts.size()) +
               " truncated=" + (parsed->truncated ? "true" : "false"));
        co_return outcome;
      }
      journal("unparseable entry.pool payload (reason=" + reason + ")");
    }
  }
  // Reached by an "unchanged" that could not be applied, by a payload that did not parse, and by a
  // truncated recheck. The held snapshot is left as it was.
  outcome.changed = false;
  outcome.failed = true;
  co_return outcome;
#undef KQ_RUN_CURRENT
}

// For the pager: besides the run being current, page reads must still be permitted. The callable
// holds a plain pointer to the pool, so the pool has to outlive it.
std::function<bool()> EntryPool::runStillCurrent(int scopeGeneration, int networkGeneration, int refreshGeneration,
                                                 std::optional<std::string> scopeKey) {
  return [this, scopeGeneration, networkGeneration, refreshGeneration, scopeKey] {
    return isRunCurrent(scopeGeneration, networkGeneration, refreshGeneration, scopeKey) &&
           isAuthenticatedReadAllowed("entry.pool.page");
  };
}

void EntryPool::installSnapshot(SharedEntryPoolSnapshot snapshot, bool reprobe) {
  snapshot_ = snapshot;
  adoptSnapshot(*snapshot);
  applyReprobe(reprobe);
}

// --- single flights ---

QCoro::Task<bool> EntryPool::refresh(std::string reason) {
  syncScope();
  // A recheck reads the pool too, so a refresh waits for it instead of sending a second request,
  // and then reports false.
  if (recheckInFlight_) return falseAfterRecheck(*recheckInFlight_);
  // A flight is shared only if it began on the present network. A subscription change may postdate
  // the running request, so it waits for that one and then starts its own.
  if (refreshInFlight_ && refreshNetworkGeneration_ == networkGeneration_) {
    if (reason == "subscription") return refreshAfter(*refreshInFlight_, reason);
    return refreshInFlight_->get();
  }
  const auto context = newNetworkContext(false);
  const bool forced = reason == "subscription" || reason == "network-change";
  const int refreshGeneration = ++refreshGeneration_;
  // Runs are told apart by the token's address. The task may finish before this call returns, in
  // which case it has already cleared refreshToken_; the comparison below then keeps a finished
  // run from being stored as in flight.
  auto token = std::make_shared<int>(refreshGeneration);
  refreshToken_ = token;
  SharedTask<bool> run(runTrackedRefresh(token, reason, context, scopeGeneration_, networkGeneration_, refreshGeneration,
                                         scopeKey_, forced));
  if (refreshToken_ == token) {
    refreshInFlight_.emplace(run);
    refreshNetworkGeneration_ = networkGeneration_;
  }
  return run.get();
}

QCoro::Task<bool> EntryPool::runTrackedRefresh(std::shared_ptr<int> token, std::string reason, EntryNetworkContext context,
                                               int scopeGeneration, int networkGeneration, int refreshGeneration,
                                               std::optional<std::string> scopeKey, bool forced) {
  const auto outcome = co_await runRefresh(scopeGeneration, forced, networkGeneration, reason, refreshGeneration,
                                           context, scopeKey);
  // A run clears the shared fields only while they are still its own; one that was replaced must
  // not wipe its successor's entry.
  if (refreshToken_ == token) {
    refreshInFlight_.reset();
    refreshToken_.reset();
    refreshNetworkGeneration_.reset();
  }
  co_return outcome.changed;
}

QCoro::Task<bool> EntryPool::refreshAfter(SharedTask<bool> running, std::string reason) {
  try {
    co_await running;
  } catch (const std::exception&) {
  }
  // Goes back through refresh(), so subscription changes that waited together share one new
  // request, and a recheck begun meanwhile is respected.
  co_return co_await refresh(reason);
}

QCoro::Task<bool> EntryPool::falseAfterRecheck(SharedTask<EntryNetworkRecheckResult> recheck) {
  try {
    co_await recheck;
  } catch (const std::exception&) {
  }
  co_return false;
}

// At most one recheck is registered at a time. Callers join the one running, except that a user's
// request replaces a background one, which would otherwise show no progress and publish no result.
QCoro::Task<EntryNetworkRecheckResult> EntryPool::recheckNetwork(bool userInitiated, std::optional<bool> tunnelActive) {
  syncScope();
  if (tunnelActive) setTunnelActive(*tunnelActive);
  if (userInitiated && recheckInFlight_ && recheckUserInitiated_ == false) {
    // Raising the generation makes the replaced background run superseded, so its late answer
    // installs nothing.
    ++refreshGeneration_;
    recheckInFlight_.reset();
    recheckToken_.reset();
    rechecking_.set(false);
  }
  if (recheckInFlight_) return recheckInFlight_->get();
  const auto context = newNetworkContext(true, tunnelActive);
  // This also supersedes an ordinary refresh still under way; the recheck fetches the pool in its
  // place.
  const int refreshGeneration = ++refreshGeneration_;
  // Set before the run starts: a run that finishes at once clears rechecking_ itself, and setting
  // it afterwards would leave it on.
  if (userInitiated) {
    rechecking_.set(true);
    recheckResult_.set(std::nullopt);
  }
  auto token = std::make_shared<int>(refreshGeneration);
  recheckToken_ = token;
  recheckUserInitiated_ = userInitiated;
  SharedTask<EntryNetworkRecheckResult> run(
      runRecheck(token, userInitiated, context, scopeGeneration_, networkGeneration_, refreshGeneration, scopeKey_));
  if (recheckToken_ == token) recheckInFlight_.emplace(run);
  return run.get();
}

QCoro::Task<EntryNetworkRecheckResult> EntryPool::runRecheck(std::shared_ptr<int> token, bool userInitiated,
                                                             EntryNetworkContext context, int scopeGeneration,
                                                             int networkGeneration, int refreshGeneration,
                                                             std::optional<std::string> scopeKey) {
  EntryRefreshOutcome outcome;
  int expected = refreshGeneration;
  try {
    outcome = co_await withTimeout(runRefresh(scopeGeneration, true, networkGeneration, "network-recheck",
                                              refreshGeneration, context, scopeKey, !userInitiated),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(kRecheckBudget), clock());
  } catch (const TimeoutException&) {
    // On timeout the generation moves on so that a late answer is discarded, and expected follows
    // it so that this recheck can still publish its failure. From generation 7, the abandoned run
    // holds 7 while expected becomes 8. If something newer already took over, the generation is
    // left alone.
    if (isRunCurrent(scopeGeneration, networkGeneration, refreshGeneration, scopeKey)) expected = ++refreshGeneration_;
    outcome = EntryRefreshOutcome{};
    outcome.failed = true;
  }
  const auto result = EntryNetworkRecheckResult::fromOutcome(outcome, context);
  const bool stillCurrent = isRunCurrent(scopeGeneration, networkGeneration, expected, scopeKey);
  // The result is published before rechecking_ goes off, so an observer does not see a finished
  // check without its result.
  if (userInitiated && stillCurrent) recheckResult_.set(result);
  if (recheckToken_ == token) {
    recheckInFlight_.reset();
    recheckToken_.reset();
    recheckUserInitiated_.reset();
  }
  if (userInitiated && stillCurrent) rechecking_.set(false);
  co_return result;
}

// Gives the network check a limited time before a connect. True means the check found the entries
// updated or still suitable and neither scope nor network changed meanwhile; a timeout or error
// gives false instead of an exception. With the tunnel up, nothing is asked.
QCoro::Task<bool> EntryPool::connectPreflight(bool tunnelActive) {
  syncScope();
  setTunnelActive(tunnelActive);
  if (tunnelActive) co_return false;
  const int scopeGeneration = scopeGeneration_;
  const auto scopeKey = scopeKey_;
  const int networkGeneration = networkGeneration_;
  auto recheck = recheckNetwork(false, tunnelActive);
  // Read after the call, which may have joined an earlier recheck; the token then belongs to that
  // one. It is null if the recheck has already finished.
  const auto token = recheckToken_;
  try {
    const auto result =
        co_await withTimeout(std::move(recheck), std::chrono::duration_cast<std::chrono::milliseconds>(kPreflightBudget), clock());
    const bool suitable = result.status == EntryNetworkRecheckStatus::updated ||
                          result.status == EntryNetworkRecheckStatus::stillSuitable;
    co_return suitable && scopeGeneration_ == scopeGeneration && scopeKey_ == scopeKey &&
        networkGeneration_ == networkGeneration;
  } catch (const std::exception& e) {
    // Only the recheck waited for is given up. The raised generation keeps its late answer from
    // changing the pool during the connect, and dropping it lets later refreshes start without
    // waiting for it.
    if (token && recheckToken_ == token) {
      ++refreshGeneration_;
      dropRecheck();
    }
    appLog("[EntryPool] connect preflight ignored: " + errorText(e));
    co_return false;
  }
}

// Any difference counts, not just a higher version. Repeated headers during one read join the
// flight in refresh().
void EntryPool::onVersionSignal(const std::string& version) {
  if (version != liveSnapshotVersion()) spawnRefresh("version-header");
}

// --- triggers ---

void EntryPool::spawnRefresh(std::string reason) { spawnDetached(awaitRefresh(refresh(std::move(reason))), "EntryPool.refresh"); }

QCoro::Task<void> EntryPool::startUp() {
  // The guards make a second call harmless: each signal is subscribed to once. Subscribing comes
  // before the load, so a header that arrives while loading is not missed.
  if (!versionSignalSubscription_)
    versionSignalSubscription_ =
        EntryPoolSignals::instance().versions().subscribe([this](const std::string& version) { onVersionSignal(version); });
  if (!laneRulesSignalSubscription_ && laneCapabilityLevel(parts_.capabilities, "entry_lanes") == 2)
    laneRulesSignalSubscription_ = EntryPoolSignals::instance().laneRules().subscribe(
        [this](const LaneRulesDigestHeader& header) { onLaneRulesHeader(header); });
  co_await ensureLoaded();
}

void EntryPool::onLaneRulesHeader(const LaneRulesDigestHeader& header) {
  // Built on the first header and then kept, since throttling needs its state to last from one
  // header to the next.
  if (!laneRulesThrottle_)
    laneRulesThrottle_ = std::make_unique<LaneRulesSignalThrottle>(
        nullptr, nullptr,
        [this] { spawnRefresh("lane-rules-header"); },
        clock());
  laneRulesThrottle_->onHeader(header);
}

void EntryPool::onForeground() {
  rotation_.resetFailbackRounds(now());
  // Repeated calls leave a running timer alone, so the period is not restarted, but each call
  // still asks for a refresh at once.
  if (!periodicTimer_.active())
    periodicTimer_ = clock().periodic(std::chrono::duration_cast<std::chrono::milliseconds>(kPeriodicRefresh), [this] {
      spawnRefresh("timer");
    });
  spawnRefresh("foreground");
}

// Stops future triggers only; a request already under way is not cancelled.
void EntryPool::onBackground() {
  networkChangeDebounce_.cancel();
  periodicTimer_.cancel();
}

void EntryPool::onNetworkChange() {
  rotation_.resetFailbackRounds(now());
  // Both generations move, so whatever was asked on the old network ends as superseded: a run
  // begun at network generation 3 no longer matches 4. Hint and check result go as well, because
  // they describe the old network.
  ++networkGeneration_;
  ++refreshGeneration_;
  refreshNetworkGeneration_.reset();
  dropRecheck();
  hint_.set(std::nullopt);
  recheckResult_.set(std::nullopt);
  networkChangeDebounce_.cancel();
  // The periodic timer doubles as the foreground mark. In the background no read is scheduled, as
  // onForeground() will ask anyway. In the foreground each change restarts the delay, so a burst
  // leads to one refresh.
  if (!periodicTimer_.active()) return;
  networkChangeDebounce_ = clock().singleShot(kNetworkChangeDebounce, [this] {
    spawnRefresh("network-change");
  });
}

// --- network hint ---

std::string EntryPool::dismissalKey(const std::string& hintKey) const {
  // A JSON array keeps the three parts distinct whatever characters they contain, and a dismissal
  // counts for its own airport id and scope alone.
  return Json::array({runtimeAirportId(), scopeKey_.value_or(""), hintKey}).dump();
}

void EntryPool::publishNetworkHint(const std::optional<EntryNetworkMetadata>& metadata,
                                   const EntryNetworkContext& context, int scopeGeneration, int networkGeneration,
                                   int refreshGeneration, const std::optional<std::string>& scopeKey) {
  if (!isRunCurrent(scopeGeneration, networkGeneration, refreshGeneration, scopeKey)) return;
  const bool applies = metadata && metadata->answers(context) && metadata->usableFor(context) && metadata->isActionableHint();
  if (!applies) {
    hint_.set(std::nullopt);
    return;
  }
  const std::string shown = std::to_string(networkGeneration_) + "|" + *metadata->hintKey;
  // A hint is raised once per network generation: "hk-1" on generation 2 is remembered as "2|hk-1"
  // and can be raised again on 3 unless dismissed. Returning here leaves a hint already on show
  // untouched.
  if (dismissedHintKeys_.contains(dismissalKey(*metadata->hintKey)) || shownHintKeys_.contains(shown)) return;
  shownHintKeys_.insert(shown);
  hint_.set(EntryNetworkHint{*metadata->hintKey});
}

QCoro::Task<void> EntryPool::dismissNetworkHint() {
  const auto shown = hint_.value();
  // Without a hint the call still serves to clear the message of the last check.
  if (!shown) {
    recheckResult_.set(std::nullopt);
    co_return;
  }
  hint_.set(std::nullopt);
  recheckResult_.set(std::nullopt);
  shownHintKeys_.insert(std::to_string(networkGeneration_) + "|" + shown->hintKey);
  const std::string key = dismissalKey(shown->hintKey);
  // The set answers lookups and the vector keeps the order for storage; adding to the vector only
  // on a new insert keeps the two equal.
  if (dismissedHintKeys_.insert(key).second) dismissedHintOrder_.push_back(key);
  co_await persistHintDismissals();
}

QCoro::Task<void> EntryPool::persistHintDismissals() {
  const int generation = scopeGeneration_;
  const auto scopeKey = scopeKey_;
  // The list is turned into text now, while the scope is known to match; the queued write tests
  // the scope again when its turn comes.
  std::string text = Json(dismissedHintOrder_).dump();
  return enqueueCacheOperation([this, text = std::move(text), generation, scopeKey]() {
    return writeDismissalsIfCurrent(text, generation, scopeKey);
  });
}

QCoro::Task<void> EntryPool::writeDismissalsIfCurrent(std::string text, int scopeGeneration,
                                                      std::optional<std::string> scopeKey) {
  if (scopeGeneration_ != scopeGeneration || scopeKey_ != scopeKey) co_return;
  if (parts_.writeSecure) co_await parts_.writeSecure(kDismissalsKey, std::move(text));
}

QCoro::Task<void> EntryPool::restoreHintDismissals(int scopeGeneration, std::optional<std::string> scopeKey) {
  if (dismissalsRestored_) co_return;
  const int ownGeneration = scopeGeneration_;
  const auto ownKey = scopeKey_;
  try {
    std::optional<std::string> text;
    if (parts_.readSecure) text = co_await parts_.readSecure(kDismissalsKey);
    // A scope change during the read leaves dismissalsRestored_ unset, so the next run that needs
    // the list reads it again. A read that throws has the same effect.
    if (scopeGeneration_ != ownGeneration || scopeKey_ != ownKey) co_return;
    if (scopeGeneration != scopeGeneration_ || scopeKey != scopeKey_) co_return;
    // Set before decoding, so missing or damaged text is not read again on each refresh.
    dismissalsRestored_ = true;
    if (!text || text->empty()) co_return;
    const Json list = decodeJson(*text);
    if (!list.is_array()) co_return;
    for (const Json& item : list) {
      // Other elements are skipped: the list is ours, a stray value only means a damaged entry.
      if (!item.is_string() || item.get_ref<const std::string&>().size() > kMaxDismissalKeyLength) continue;
      // Merged into what was dismissed during this session, without duplicates, rather than
      // replacing it.
      if (dismissedHintKeys_.insert(item.get<std::string>()).second) dismissedHintOrder_.push_back(item.get<std::string>());
    }
  } catch (const std::exception& e) {
    appLog("[EntryPool] network hint dismissal restore failed: " + errorText(e));
  }
}

}  // namespace kq
