/*
 * Decides whether a login gets an entitlement watch and carries out what that watch asks of the
 * client. A start reads the capabilities, asks for the route and the validator's verdict, obtains
 * a baseline generation and then runs a watch whose hooks carry the token of that start. After a
 * wait the code tests the shared life flag, and where the result belongs to a scope the token too,
 * because the host, login or airport may have changed meanwhile. A newer state is parked in
 * pendingState_, the coalesced refresh pass picks it up, and its result comes back through
 * lastApply_.
 */
#include "client/shop/entitlement_watch_host.h"

#include <tuple>

#include "client/account/session/session_data_cache.h"
#include "client/connection/connect_fences.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/nodes/node_refresh.h"

namespace kq {

namespace {

using Json = nlohmann::ordered_json;

bool isActive(EntitlementAccessState state) { return state == EntitlementAccessState::active; }

}  // namespace

std::string revocationMessage(const EntitlementWatchRecord& record) {
  std::string message = "Access revoked: " + std::string(enumName(record.accessState));
  if (record.reasonCode) message += " (" + *record.reasonCode + ")";
  return message;
}

bool watchValidatorAccepts(
    const std::function<ProviderV3ResponseDecision(const std::string&, bool, int, const std::string&)>& validate) {
  if (!validate) return false;
  // Generation 0 with nothing changed is a well-formed answer to a poll after cursor 0, so a
  // validator that supports the action has no reason to refuse it. The text is built once and
  // reused.
  static const std::string sample =
      Json{{"v", 2},
           {"c", 0},
           {"m", ""},
           {"d",
            {{"schema_version", 1},
             {"changed", false},
             {"generation", 0},
             {"coalesced", false},
             {"access_state", "active"},
             {"reason_code", nullptr},
             {"snapshot_required", false}}}}
          .dump();
  try {
    // A refusal may come as another decision or as an exception; both end as false.
    return validate(kEntitlementWatchAction, false, 200, sample) == ProviderV3ResponseDecision::accept;
  } catch (...) {
    return false;
  }
}

EntitlementWatchHost::EntitlementWatchHost(EntitlementWatchHostParts parts)
    : parts_(std::move(parts)), refresh_([this] { return refreshPass(); }) {}

EntitlementWatchHost::~EntitlementWatchHost() {
  *life_ = false;
  // The life flag is already false here, so a coroutine that resumes later leaves at its next life
  // check.
  if (watch_) watch_->reset();
}

void EntitlementWatchHost::log(const std::string& line) const {
  if (parts_.log) parts_.log(line);
}

bool EntitlementWatchHost::matches(const ScopeToken& token) const {
  return ScopeToken::matches(scopeSerial_, token, parts_.cache->generation(), parts_.airportId());
}

bool EntitlementWatchHost::liveFor(const Life& life, const ScopeToken& token) const {
  // The caller's copy of the life flag is read first; the parts are consulted after it says the
  // host still exists.
  return *life && parts_.mounted() && matches(token);
}

EntitlementWatchStart EntitlementWatchHost::outcome(const ScopeToken& token, bool ok) const {
  // A finished start still reports not ok when its scope has moved on or a bounded teardown is in
  // flight. The epoch is the one in force now, not the one at the beginning of the start.
  return EntitlementWatchStart{ok && matches(token) && parts_.fences->boundedTeardownsInFlight == 0, token.generation,
                               token.airportId, parts_.fences->connectEpoch};
}

QCoro::Task<Json> EntitlementWatchHost::fetchSystemCaps() {
  // Read before the query, so the store below is tied to the login that asked and not to the one
  // present when the answer arrives.
  const std::int64_t generation = parts_.cache->generation();
  Life life = life_;
  const Json data = co_await parts_.query("system.caps", Json::object());
  if (!*life) throw SessionGenerationChangedError();
  const auto caps = data.is_object() ? data.find("caps") : data.end();
  Json map = Json::object();
  // A missing or null "caps" leaves the map empty, and that empty map is stored like any other; a
  // list or a text is an error.
  if (caps != data.end() && !caps->is_null()) {
    if (!caps->is_object()) throw FormatException("system.caps: \"caps\" is not an object");
    map = *caps;
  }
  if (!parts_.cache->setCapabilities(map, generation)) throw SessionGenerationChangedError();
  co_return map;
}

QCoro::Task<EntitlementWatchStart> EntitlementWatchHost::start() {
  EntitlementWatchStart notStarted;
  if (!parts_.mounted()) co_return notStarted;
  const std::int64_t login = parts_.cache->generation();
  const ScopeToken token = ScopeToken::issue(scopeSerial_, login, parts_.airportId());
  // From here on an early exit reports the login and airport the start began with.
  notStarted = outcome(token, false);
  Life life = life_;

  Json caps;
  std::exception_ptr failure;
  try {
    caps = co_await fetchSystemCaps();
  } catch (...) {
    failure = std::current_exception();
  }
  // The exception was only stored, so these checks come before it is judged: an error that reaches
  // a destroyed or hidden shell is dropped.
  if (!*life || !parts_.mounted()) co_return notStarted;
  if (failure) {
    if (!matches(token)) co_return notStarted;
    if (NodeRefresh::isSessionRejection(failure)) {
      parts_.fences->advanceEpoch();
      // Stopping before the dispatch means the shell's error handling finds the old scope already
      // invalid and the watch reset.
      stop();
      if (parts_.dispatchError) parts_.dispatchError(failure);
      co_return notStarted;
    }
    log("[EntitlementWatch] Capability discovery failed; using legacy refresh signals: " + errorText(failure));
    // Any other failure still counts as a finished start, just without a watch; the result is ok
    // as long as the scope holds.
    co_return outcome(token, true);
  }
  if (!matches(token)) co_return notStarted;

  std::optional<bool> usesV3;
  try {
    usesV3 = parts_.route(kEntitlementWatchAction).usesV3;
  } catch (...) {
    // Unknown: no watch.
  }
  const auto watchCaps = parseWatchCaps(caps);
  const bool validatorAccepts = watchValidatorAccepts(parts_.validate);
  // The first test on usesV3 asks whether a route was found, the second which one it is. A
  // refusing validator blocks the watch on V3 alone; on V2 its verdict is ignored.
  if (!watchCaps || !usesV3 || (*usesV3 && !validatorAccepts)) co_return outcome(token, true);

  std::optional<std::int64_t> baseline;
  // A cached entry without a generation is no hit, so a login whose snapshot gave none is asked
  // again.
  if (cachedBaselineLogin_ == login && cachedBaselineGeneration_) {
    baseline = cachedBaselineGeneration_;
  } else {
    std::optional<std::int64_t> fetched;
    try {
      fetched = co_await parts_.subscriptionGeneration();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!*life || !matches(token)) co_return notStarted;
    if (failure) {
      // Nothing is cached after a failure, and the start goes on with an empty baseline.
      log("[EntitlementWatch] Initial user.sub generation unavailable; watch will remain on the legacy refresh path: " +
          errorText(failure));
    } else {
      cachedBaselineGeneration_ = fetched;
      cachedBaselineLogin_ = login;
      baseline = fetched;
    }
  }
  // The check after the fetch did not cover a shell that went away during it, and this one does.
  if (!parts_.mounted() || !matches(token)) co_return notStarted;

  // The old watch must end before it is replaced, as its loop shares state that outlives the
  // object.
  if (watch_) watch_->reset();
  watch_ = std::make_unique<EntitlementWatch>(hooks(token), *parts_.clock,
                                              parts_.random ? parts_.random : makeRandomSource());
  watch_->start(login, caps, baseline);
  // The loop begins inside start() and can call the hooks before that returns, so the scope may
  // have changed by now.
  if (matches(token)) co_return outcome(token, true);
  watch_->reset();
  co_return notStarted;
}

QCoro::Task<EntitlementWatchStart> EntitlementWatchHost::restart() {
  stop();
  if (!parts_.mounted()) co_return EntitlementWatchStart{};
  co_return co_await start();
}

void EntitlementWatchHost::stop() {
  parts_.fences->advanceEpoch();
  // Tokens issued before this no longer match, which turns the hooks of older watches into no-ops
  // or errors.
  ++scopeSerial_;
  if (watch_) watch_->reset();
  pendingState_.reset();
  // Without this a restart for another airport under the same login would take over the old
  // airport's baseline.
  cachedBaselineGeneration_.reset();
  cachedBaselineLogin_.reset();
  lastApply_ = EntitlementApplyResult{};
}

EntitlementWatchHooks EntitlementWatchHost::hooks(ScopeToken token) {
  Life life = life_;
  EntitlementWatchHooks h;
  h.request = [this, life, token](std::int64_t after, std::int64_t wait) -> QCoro::Task<Json> {
    Json params = watchRequestParameters(after, wait);
    // A poll for a stale scope fails as a changed session instead of being sent under the new
    // login.
    if (!liveFor(life, token)) throw SessionGenerationChangedError();
    co_return co_await parts_.query(kEntitlementWatchAction, std::move(params));
  };
  h.baselineGeneration = [this, token]() { return baseline(token); };
  h.applySnapshot = [this, token](std::int64_t generation, EntitlementAccessState state) {
    return applySnapshot(token, generation, state);
  };
  h.onRevoked = [this, token](EntitlementWatchRecord record) { return revoke(token, std::move(record)); };
  h.onSessionEnded = [this, life, token](std::exception_ptr error) -> QCoro::Task<void> {
    if (!liveFor(life, token)) co_return;
    parts_.fences->advanceEpoch();
    stop();
    if (parts_.dispatchError) parts_.dispatchError(error);
  };
  h.onRevocationNoticed = [this, life, token] {
    // A connect or auto-connect in flight gives up before the teardown starts.
    if (liveFor(life, token)) parts_.fences->advanceEpoch();
  };
  SessionDataCache* cache = parts_.cache;
  // Captures the cache pointer and not the host, so the question can be answered without touching
  // the host.
  h.isLoginGenerationCurrent = [cache](std::int64_t generation) { return cache->generation() == generation; };
  std::function<void(const std::string&)> sink = parts_.log;
  h.log = [sink](const std::string& line) {
    if (sink) sink("[EntitlementWatch] " + line);
  };
  return h;
}

QCoro::Task<std::optional<std::int64_t>> EntitlementWatchHost::baseline(ScopeToken token) {
  Life life = life_;
  if (!liveFor(life, token)) co_return std::nullopt;
  // Taken before the wait, so the fetched generation is filed under the login it was asked for.
  const std::int64_t login = parts_.cache->generation();
  if (cachedBaselineLogin_ == login && cachedBaselineGeneration_) co_return *cachedBaselineGeneration_;
  const std::optional<std::int64_t> generation = co_await parts_.subscriptionGeneration();
  if (!liveFor(life, token)) co_return std::nullopt;
  cachedBaselineGeneration_ = generation;
  cachedBaselineLogin_ = login;
  co_return generation;
}

QCoro::Task<EntitlementApplyResult> EntitlementWatchHost::applySnapshot(ScopeToken token, std::int64_t generation,
                                                                         EntitlementAccessState state) {
  Life life = life_;
  if (!liveFor(life, token)) co_return EntitlementApplyResult{};
  // The parked state gives way unless it is newer or, at the same generation, worse. With 7
  // expired parked, 6 active and 7 active are both ignored; with 7 active parked, 7 expired
  // replaces it.
  const bool keepOlder = pendingState_ && (pendingState_->generation > generation ||
                                           (pendingState_->generation == generation &&
                                            !isActive(pendingState_->accessState) && isActive(state)));
  if (!keepOlder) pendingState_ = EntitlementStateRecord{generation, state, token};
  co_await refreshEntitlementSnapshot();
  if (!*life) co_return EntitlementApplyResult{};
  co_return EntitlementApplyResult(lastApply_);  // a copy: the task's promise moves from lvalues
}

QCoro::Task<void> EntitlementWatchHost::refreshEntitlementSnapshot() { return refresh_.request(); }

QCoro::Task<void> EntitlementWatchHost::refreshPass() {
  Life life = life_;
  if (!*life) co_return;
  // Taken out before the first wait, so a state that arrives during this pass stays parked for the
  // next one.
  const std::optional<EntitlementStateRecord> pending = std::exchange(pendingState_, std::nullopt);
  if (pending && !matches(pending->token)) {
    lastApply_ = EntitlementApplyResult{};
    co_return;
  }
  const std::int64_t login = parts_.cache->generation();
  const std::string airport = parts_.airportId();
  parts_.cache->scrubSubscriptionInfo();
  bool loaded = false;
  std::optional<std::int64_t> loadedGeneration;
  try {
    std::tie(loaded, loadedGeneration) = co_await parts_.refreshUserData();
  } catch (...) {
    loaded = false;
  }
  if (!*life) co_return;
  bool nodesRefreshed = false;
  // The nodes are refreshed even when the data load failed, provided login and airport are those
  // the pass began with.
  if (parts_.mounted() && parts_.cache->generation() == login && parts_.airportId() == airport) {
    try {
      nodesRefreshed = co_await parts_.refreshNodes();
    } catch (...) {
      nodesRefreshed = false;
    }
    if (!*life) co_return;
  }
  if (pending) {
    // For a pending generation of 6, a load of 6 or 7 is safe once the nodes are refreshed too,
    // while a load of 5 is not. A pass with nothing pending leaves lastApply_ alone.
    const bool safe = loaded && nodesRefreshed && loadedGeneration && *loadedGeneration >= pending->generation;
    lastApply_ = EntitlementApplyResult{loadedGeneration, safe};
  }
}

QCoro::Task<void> EntitlementWatchHost::revoke(ScopeToken token, EntitlementWatchRecord record) {
  Life life = life_;
  if (!liveFor(life, token)) co_return;
  const std::string message = revocationMessage(record);
  auto afterStep = [this, life, message]() -> QCoro::Task<void> {
    // Just the life flag is tested in this step: once a teardown has begun, clearing and notice
    // follow even if the scope changes meanwhile.
    if (!*life) co_return;
    co_await parts_.clearSubscriptionCache();
    if (!*life) co_return;
    parts_.presentRevocation(message);
  };
  const TunnelTeardownResult result = co_await parts_.teardown(afterStep);
  if (!*life) co_return;
  // The notice does not depend on this result; an incomplete teardown is recorded and nothing is
  // retried here.
  if (result.error || result.stillConnected)
    log("[EntitlementWatch] Revocation teardown incomplete: error=" +
        (result.error ? errorText(result.error) : std::string("null")) +
        ", stillConnected=" + (result.stillConnected ? "true" : "false"));
}

}  // namespace kq
