/*
 * Runs the shared work behind two kinds of lane artefact: the stored reference, its scope,
 * downloads with retries, and polling of the core's status. Pool updates, reapplies, finished
 * downloads and poll ticks become operations on queue_, where a failure is logged and goes no
 * further. An operation relies on ensureLoaded having filled state_ and scopeDigest_ before it
 * compares scopes. Timer callbacks outlive nothing they touch: they check the shared alive_ flag
 * first. The specific steps, such as reconcile and pollTick, are supplied per artefact kind.
 */
#include "client/lanes/lane_artefact_service.h"

#include <exception>
#include <memory>
#include <utility>

#include "client/foundation/async/detached.h"
#include "client/foundation/classify/error_category.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/lanes/lane_ip_set.h"
#include "client/lanes/lane_rule_set.h"
#include "client/lanes/lane_rules_telemetry.h"
#include "client/lanes/lane_state_json.h"
#include "client/routing/entry_lanes.h"

namespace kq {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Both parameters are taken by value and so live in the coroutine frame, which a detached run
// needs. Failures end here as a log line, and the bool result is ignored.
QCoro::Task<void> runTelemetry(QCoro::Task<bool> job, std::string tag) {
  try {
    co_await std::move(job);
  } catch (...) {
    appLog("[" + tag + "] telemetry failed: " + errorTypeName(std::current_exception()));
  }
}

}  // namespace

// Keeps only a reference, so the telemetry object must outlive the returned callbacks.
LaneArtefactTelemetry laneArtefactTelemetry(LaneRulesTelemetry& telemetry, std::string tag) {
  return laneArtefactTelemetry([&telemetry]() -> LaneRulesTelemetry& { return telemetry; }, std::move(tag));
}

// The getter is called anew for each event, not once here, so the object is looked up only when
// something is sent.
LaneArtefactTelemetry laneArtefactTelemetry(std::function<LaneRulesTelemetry&()> telemetry, std::string tag) {
  const std::string job = tag + ".telemetry";
  return {
      [telemetry, tag, job](const std::string& kind, const json& fields) {
        spawnDetached(runTelemetry(telemetry().reportAnomaly(kind, fields), tag), job);
      },
      [telemetry, tag, job](const std::string& kind, const json& fields) {
        spawnDetached(runTelemetry(telemetry().report(kind, fields), tag), job);
      },
      [telemetry](const std::string& counter, std::int64_t amount) { telemetry().addDailyCounter(counter, amount); },
      [telemetry](std::int64_t seconds) { telemetry().raiseStale(seconds); },
  };
}

// Holds the operation by value until it finishes. That matters for lambdas that are coroutines:
// their captures live in the lambda object, not in the coroutine frame. Every exception is logged
// and swallowed, so the awaiting caller sees a normal end.
QCoro::Task<void> runLaneOperation(std::string tag, std::function<QCoro::Task<void>()> operation) {
  try {
    co_await operation();
  } catch (...) {
    const auto error = std::current_exception();
    appLog("[" + tag + "] task failed: " + errorTypeName(error) + ": " + errorText(error));
  }
}

// Polls every 250 ms during the first 5 s, then every 2 s, and gives up when the next poll would
// fall after 60 s. At 58 s the next one lands exactly on 60 s and is allowed; just after 58 s the
// answer is nullopt.
std::optional<std::chrono::milliseconds> laneStatusPollDelay(std::chrono::nanoseconds elapsed) {
  const std::chrono::milliseconds next = elapsed >= 5s ? 2000ms : 250ms;
  if (elapsed + next > 60s) return std::nullopt;
  return next;
}

// --- the shared service ---

template <class State, class Session, class Target>
LaneArtefactService<State, Session, Target>::LaneArtefactService(Setup setup)
    : telemetry_(std::move(setup.telemetry)),
      tag_(std::move(setup.tag)),
      refMaxBytes_(setup.refMaxBytes),
      clock_(setup.clock),
      reasons_(setup.reasons),
      enabled_(std::move(setup.enabled)),
      store_(std::make_unique<LaneArtifactStore>(setup.layout, setup.byteBudget, tag_, std::move(setup.directory),
                                                 *clock_)) {}

// Timer callbacks hold their own copy of the pointer, so they can still read the flag after this
// object is gone and return before touching a member.
template <class State, class Session, class Target>
LaneArtefactService<State, Session, Target>::~LaneArtefactService() {
  *alive_ = false;
}

template <class State, class Session, class Target>
QCoro::Task<void> LaneArtefactService<State, Session, Target>::runExclusive(Operation operation) {
  // Calling this passes copies of tag and operation into runLaneOperation's frame, so the running
  // task does not depend on this lambda.
  auto guarded = [tag = tag_, operation = std::move(operation)]() -> QCoro::Task<void> {
    return runLaneOperation(tag, operation);
  };
  return queue_.template enqueue<void>(std::move(guarded));
}

// For callers that cannot await, such as timer callbacks; errors are already logged inside
// runExclusive.
template <class State, class Session, class Target>
void LaneArtefactService<State, Session, Target>::queue(Operation operation) {
  spawnDetached(runExclusive(std::move(operation)), tag_);
}

template <class State, class Session, class Target>
QCoro::Task<void> LaneArtefactService<State, Session, Target>::onPoolUpdate(EntryLanesPlan plan) {
  // The plan is owned by the step, which runLaneOperation keeps until applyPoolUpdate has
  // finished.
  auto step = [this, plan = std::move(plan)]() -> QCoro::Task<void> { return applyPoolUpdate(plan); };
  return runExclusive(std::move(step));
}

template <class State, class Session, class Target>
QCoro::Task<void> LaneArtefactService<State, Session, Target>::reapply() {
  return runExclusive([this] { return reconcile(); });
}

// Ends the poll and forgets the session, while the stored reference and the download retries stay.
template <class State, class Session, class Target>
void LaneArtefactService<State, Session, Target>::clearPending() {
  cancelPoll();
  session_.reset();
}

template <class State, class Session, class Target>
std::int64_t LaneArtefactService<State, Session, Target>::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now().time_since_epoch()).count();
}

template <class State, class Session, class Target>
void LaneArtefactService<State, Session, Target>::recordReason(const std::string& code, const json& extras) {
  // Without an EntryLanes in the setup, the reason goes to the process-wide instance.
  EntryLanes& reasons = reasons_ ? *reasons_ : EntryLanes::instance();
  reasons.recordReason(code, std::nullopt, extras);
}

// Telemetry must not break the operation that reports: an unset callback is skipped and an
// exception from the call is only logged. Errors of the detached task itself are handled in
// runTelemetry.
template <class State, class Session, class Target>
void LaneArtefactService<State, Session, Target>::sendAnomaly(const std::string& kind, const json& fields) {
  if (!telemetry_.anomaly) return;
  try {
    telemetry_.anomaly(kind, fields);
  } catch (...) {
    appLog("[" + tag_ + "] telemetry failed: " + errorTypeName(std::current_exception()));
  }
}

template <class State, class Session, class Target>
void LaneArtefactService<State, Session, Target>::sendReport(const std::string& kind, const json& fields) {
  if (!telemetry_.report) return;
  try {
    telemetry_.report(kind, fields);
  } catch (...) {
    appLog("[" + tag_ + "] telemetry failed: " + errorTypeName(std::current_exception()));
  }
}

template <class State, class Session, class Target>
void LaneArtefactService<State, Session, Target>::countDaily(const std::string& counter, std::int64_t amount) {
  if (telemetry_.countDaily) telemetry_.countDaily(counter, amount);
}

// --- the stored record ---

template <class State, class Session, class Target>
QCoro::Task<void> LaneArtefactService<State, Session, Target>::ensureLoaded() {
  if (loaded_) co_return;
  // Loaded only once read: a failed read throws, and the next operation reads again.
  const LaneStoredRecord record = co_await store_->readRecord(refMaxBytes_);
  if (loaded_) co_return;  // another operation read it meanwhile
  // Set before the text is parsed: a missing, malformed or invalid record leaves state_ empty but
  // counts as loaded and is not read again.
  loaded_ = true;
  scopeDigest_ = record.scopeDigest;
  if (!record.refText) co_return;
  // The false argument turns off exceptions, so malformed text comes back as a discarded value.
  const json value = json::parse(*record.refText, nullptr, false);
  if (value.is_discarded()) co_return;
  try {
    state_ = State::fromJson(value);
  } catch (const LaneStateInvalid&) {
    state_.reset();
    co_return;
  }
  // Reached only when a complete state was restored.
  recordRestored();
}

template <class State, class Session, class Target>
void LaneArtefactService<State, Session, Target>::dropScopeState() {
  cancelPoll();
  retryTimers_.clear();
  retries_.clear();
  failedAttempts_.clear();
  forceRetry_.clear();
  // Called while state_ still holds the old scope's reference, which is dropped right after.
  forgetScope();
  state_.reset();
}

// Does nothing while the digest matches the stored one. Otherwise everything tied to the old scope
// goes before the new scope is written; an interruption between the two cannot then leave the old
// reference filed under the new scope once its file is deleted.
template <class State, class Session, class Target>
QCoro::Task<void> LaneArtefactService<State, Session, Target>::checkScope(std::optional<std::string> scopeKey) {
  const auto digest = laneScopeDigest(scopeKey);
  if (digest == scopeDigest_) co_return;
  if (state_) {
    dropScopeState();
    const bool removed = co_await store_->deleteNamedFile(std::string(kLaneRefJson));
    if (!removed) appLog("[" + tag_ + "] ref.json of the previous scope not removed");
    appLog("[" + tag_ + "] scope changed: reference dropped");
  }
  scopeDigest_ = digest;
  co_await store_->writeScopeRef(digest);
}

template <class State, class Session, class Target>
QCoro::Task<void> LaneArtefactService<State, Session, Target>::saveState(State state) {
  // Memory comes first: if the text is too large or the write fails, the new state still applies
  // for this run, though it may not be there after a restart.
  state_ = std::move(state);
  std::string text = state_->toJsonText();
  // The same limit that ensureLoaded passes when it reads the record.
  if (text.size() > refMaxBytes_) {
    appLog("[" + tag_ + "] ref.json write failed; kept in memory");
    co_return;
  }
  try {
    co_await store_->writeNamedFile(std::string(kLaneRefJson), std::move(text));
  } catch (const FileSystemException&) {
    appLog("[" + tag_ + "] ref.json write failed; kept in memory");
  }
}

// --- downloads ---

template <class State, class Session, class Target>
void LaneArtefactService<State, Session, Target>::scheduleDownloadOf(const std::string& sha,
                                                                     std::chrono::milliseconds jitter,
                                                                     std::function<void()> start) {
  // One download per hash: a running one or a waiting timer makes a further request a no-op.
  if (inFlight_.contains(sha) || retryTimers_.contains(sha)) return;
  std::chrono::milliseconds wait = jitter;
  if (auto retry = retries_.find(sha);
      retry != retries_.end() && retry->second.nextAllowed && *retry->second.nextAllowed > clock_->now()) {
    // A pending retry time replaces the jitter and is not added to it. Rounding up keeps the timer
    // from firing early: 1.2 ms left becomes 2 ms, and 0.4 ms does not become 0, which would start
    // at once.
    wait = std::chrono::ceil<std::chrono::milliseconds>(*retry->second.nextAllowed - clock_->now());
  }
  if (wait.count() <= 0) {
    start();
    return;
  }
  retryTimers_[sha] = clock_->singleShot(wait, [this, alive = alive_, sha, start = std::move(start)] {
    if (!*alive) return;
    // Taken out of the map before start(), so that a new request for this hash made from there is
    // not turned away by the waiting-timer check.
    auto timer = retryTimers_.extract(sha);  // the handle goes after this call returns
    start();
  });
}

// Tries the copy already in the store if allowed, then the fetcher. Success clears the retry
// record and queues a reconcile; failure is reported through the callback and then scheduled
// again.
template <class State, class Session, class Target>
QCoro::Task<void> LaneArtefactService<State, Session, Target>::runDownload(
    LaneDownloadRequest request, bool reusePresent,
    std::function<void(const std::string& code, const std::optional<std::string>& detail)> failed) {
  // Copied because request is moved into ensureArtifact below, while the hash is needed
  // afterwards.
  const std::string sha = request.rawSha256;
  if (inFlight_.contains(sha)) co_return;
  // In flight from its first step: a second scheduleDownload meanwhile starts nothing.
  inFlight_.insert(sha);
  std::optional<LaneRuleSetInstallResult> installed;
  std::optional<std::string> fetchFailure;
  bool present = false;
  if (reusePresent) present = co_await store_->hasIntactArtifact(sha, request.expectedRawBytes);
  if (present) {
    installed = LaneRuleSetInstallResult::reused;
  } else if (fetcher_) {
    try {
      installed = co_await store_->ensureArtifact(std::move(request), fetcher_);
    } catch (...) {
      fetchFailure = ErrorCategory::of(std::current_exception()).label();
    }
  }
  // Released before the outcome is handled; otherwise scheduleDownload at the end would find the
  // hash still in flight and skip it.
  inFlight_.erase(sha);
  if (!installed && !fetchFailure) co_return;  // no fetcher yet: nothing to record
  if (fetchFailure) {
    // An exception is reported as "fetch" with its category as detail; a refused install is
    // reported under the name of its result, without detail.
    failed("fetch", fetchFailure);
  } else if (*installed != LaneRuleSetInstallResult::written && *installed != LaneRuleSetInstallResult::reused) {
    failed(std::string(enumName(*installed)), std::nullopt);
  } else {
    retries_.erase(sha);
    queue([this] { return reconcile(); });
    co_return;
  }
  // Runs after the callback, so a wait it recorded through countDownloadFailure is already in
  // force.
  scheduleDownload();
}

template <class State, class Session, class Target>
std::pair<std::chrono::seconds, bool> LaneArtefactService<State, Session, Target>::countDownloadFailure(
    const std::string& sha) {
  LaneDownloadRetry& retry = retries_[sha];
  // Uses the number of earlier failures, before this one is added: the first failure waits
  // laneDownloadWait(0), the second laneDownloadWait(1). The returned flag is true for the first
  // failure since the last success.
  const auto wait = laneDownloadWait(retry.failures);
  const bool first = retry.failures == 0;
  ++retry.failures;
  retry.nextAllowed = clock_->now() + wait;
  return {wait, first};
}

// --- the core's status ---

template <class State, class Session, class Target>
void LaneArtefactService<State, Session, Target>::startStatusPoll(const std::shared_ptr<Session>& session,
                                                                  const Target& target) {
  // Only one poll exists at a time; a new one replaces the old and starts its own elapsed time.
  cancelPoll();
  auto poll = std::make_shared<Poll>(Poll{session, target, clock_->now(), {}, false});
  poll_ = poll;
  armPoll(poll, 250ms);
}

template <class State, class Session, class Target>
void LaneArtefactService<State, Session, Target>::armPoll(const std::shared_ptr<Poll>& poll,
                                                          std::chrono::milliseconds delay) {
  // The poll owns the timer and the timer its callback, so a shared pointer here would keep the
  // poll alive through itself.
  std::weak_ptr<Poll> weak = poll;
  poll->timer = clock_->singleShot(delay, [this, alive = alive_, weak] {
    if (!*alive) return;
    // The tick runs as a queued operation and holds the poll by shared pointer until then.
    if (auto p = weak.lock()) queue([this, p] { return pollTick(p); });
  });
}

template <class State, class Session, class Target>
void LaneArtefactService<State, Session, Target>::cancelPoll() {
  if (!poll_) return;
  // Dropping poll_ is not enough: a tick already queued has its own pointer to the poll, and this
  // flag is how it can tell that the poll has ended.
  poll_->cancelled = true;
  poll_->timer.cancel();
  poll_.reset();
}

// Gives nullopt when there is no session, the session is marked notDeclared, its slot is
// unsupported or the slot has no answer yet; callers cannot tell these apart from the result.
template <class State, class Session, class Target>
std::optional<RuleSetStatus> LaneArtefactService<State, Session, Target>::sessionStatus() const {
  if (!session_ || session_->notDeclared || !session_->slot.isSupported()) return std::nullopt;
  const auto answer = session_->slot.status();
  return answer ? RuleSetStatus::parse(*answer) : std::nullopt;
}

template <class State, class Session, class Target>
QCoro::Task<void> LaneArtefactService<State, Session, Target>::sweepStore(std::set<std::string> keep, bool force) {
  const LaneSweepResult result = co_await store_->sweep(std::move(keep), force);
  if (!result.deleted.empty() || !result.failed.empty()) {
    appLog("[" + tag_ + "] sweep deleted=" + std::to_string(result.deleted.size()) +
           " failed=" + std::to_string(result.failed.size()));
  }
}

// The member templates are defined in this source file, so other files can link only against the
// combinations instantiated here. A further artefact kind needs its own line.
template class LaneArtefactService<LaneIpSetState, LaneIpSetConnectSession, std::optional<LaneIpSetDescriptor>>;
template class LaneArtefactService<LaneRuleSetState, LaneRuleSetSession, LaneRulesSource>;

}  // namespace kq
