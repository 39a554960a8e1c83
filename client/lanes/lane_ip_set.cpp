#include "client/lanes/lane_ip_set.h"

#include <exception>
#include <string>
#include <utility>

#include "client/foundation/async/detached.h"
#include "client/foundation/classify/error_category.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/lanes/lane_download_retry.h"
#include "client/lanes/lane_state_json.h"
#include "client/routing/entry_lanes.h"

namespace kq {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kIpSetByteBudget = 2097152;
// The largest raw set plus room for the gzip framing.
constexpr std::int64_t kMaxIpDownloadBytes = kLaneIpSetLayout.maxRawBytes + 4096;

void addDescriptor(json& fields, const std::optional<LaneIpSetDescriptor>& d) {
  if (!d) return;
  fields["sha16"] = sha16(d->rawSha256);
  fields["n_v4"] = d->v4Count;
  fields["n_v6"] = d->v6Count;
}

json telemetryBase(const std::optional<LaneIpSetDescriptor>& d) {
  json fields{{"rule_set", "lane_ip"}};
  addDescriptor(fields, d);
  return fields;
}

json reasonBase(const std::string& code, const std::optional<LaneIpSetDescriptor>& d) {
  json fields{{"rule_set", "lane-ip"}, {"code", code}};
  addDescriptor(fields, d);
  return fields;
}

bool sameSet(const std::optional<LaneIpSetDescriptor>& a, const std::optional<LaneIpSetDescriptor>& b) {
  if (!a || !b) return !a && !b;
  return laneIpSetStateDescriptor(*a) == laneIpSetStateDescriptor(*b);
}

}  // namespace

LaneIpSet::LaneIpSet() : LaneIpSet(Parts{&Clock::system(), LaneArtifactStore::appSupportProvider(kLaneIpSetLayout),
                                         nullptr, {}, {}}) {}

LaneIpSet::LaneIpSet(Parts parts)
    : parts_(std::move(parts)),
      store_(std::make_unique<LaneArtifactStore>(kLaneIpSetLayout, kIpSetByteBudget, "LaneIpSet", parts_.directory,
                                                 *parts_.clock)) {}

LaneIpSet::~LaneIpSet() { *alive_ = false; }

LaneIpSet& LaneIpSet::instance() {
  static LaneIpSet set;
  return set;
}

QCoro::Task<void> LaneIpSet::runExclusive(Operation operation) {
  auto guarded = [operation = std::move(operation)]() -> QCoro::Task<void> {
    return runLaneOperation("LaneIpSet", operation);
  };
  return queue_.enqueue<void>(std::move(guarded));
}

void LaneIpSet::queue(Operation operation) { spawnDetached(runExclusive(std::move(operation)), "LaneIpSet"); }

std::int64_t LaneIpSet::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(parts_.clock->now().time_since_epoch()).count();
}

std::string LaneIpSet::downloadPath(const LaneIpSetDescriptor& descriptor) {
  return std::string(kLaneArtefactPathPrefix) + descriptor.gzSha256 + ".lip";
}

void LaneIpSet::recordReason(const std::string& code, const json& extras) {
  EntryLanes& reasons = parts_.reasons ? *parts_.reasons : EntryLanes::instance();
  reasons.recordReason(code, std::nullopt, extras);
}

void LaneIpSet::reportAnomaly(const json& fields, const std::string& kind) {
  if (!parts_.telemetry.anomaly) return;
  json all{{"rule_set", "lane_ip"}};
  for (auto it = fields.begin(); it != fields.end(); ++it) all[it.key()] = it.value();
  try {
    parts_.telemetry.anomaly(kind, all);
  } catch (...) {
    appLog("[LaneIpSet] telemetry failed: " + errorTypeName(std::current_exception()));
  }
}

std::string LaneIpSet::attemptKey(const std::optional<LaneIpSetDescriptor>& d,
                                  const LaneIpSetConnectSession& session) const {
  return (d ? "ip:" + d->rawSha256 : std::string("none")) + "#" + std::to_string(session.sequence);
}

// --- state ---

QCoro::Task<void> LaneIpSet::ensureLoaded() {
  if (loaded_) co_return;
  // Loaded only once read: a failed read throws, and the next operation reads again.
  const LaneStoredRecord record = co_await store_->readRecord(kLaneIpSetStateMaxBytes);
  if (loaded_) co_return;  // another operation read it meanwhile
  loaded_ = true;
  scopeDigest_ = record.scopeDigest;
  if (!record.refText) co_return;
  const json value = json::parse(*record.refText, nullptr, false);
  if (value.is_discarded()) co_return;
  try {
    state_ = LaneIpSetState::fromJson(value);
  } catch (const LaneStateInvalid&) {
    state_.reset();
  }
}

void LaneIpSet::cancelPoll() {
  if (!poll_) return;
  poll_->cancelled = true;
  poll_->timer.cancel();
  poll_.reset();
}

void LaneIpSet::dropScopeState() {
  cancelPoll();
  retryTimers_.clear();
  retries_.clear();
  failedAttempts_.clear();
  forceRetry_.clear();
  openFailureRetries_.clear();
  state_.reset();
}

QCoro::Task<void> LaneIpSet::checkScope(std::optional<std::string> scopeKey) {
  const auto digest = laneScopeDigest(scopeKey);
  if (digest == scopeDigest_) co_return;
  if (loaded_) {
    dropScopeState();
    const bool removed = co_await store_->deleteNamedFile(std::string(kLaneRefJson));
    if (!removed) appLog("[LaneIpSet] ref.json of the previous scope not removed");
    appLog("[LaneIpSet] scope changed: reference dropped");
  }
  scopeDigest_ = digest;
  co_await store_->writeScopeRef(digest);
}

QCoro::Task<void> LaneIpSet::saveState(LaneIpSetState state) {
  state_ = std::move(state);
  std::string text = state_->toJsonText();
  if (text.size() > kLaneIpSetStateMaxBytes) {
    appLog("[LaneIpSet] ref.json write failed; kept in memory");
    co_return;
  }
  try {
    co_await store_->writeNamedFile(std::string(kLaneRefJson), std::move(text));
  } catch (const FileSystemException&) {
    appLog("[LaneIpSet] ref.json write failed; kept in memory");
  }
}

// --- lanes updates ---

QCoro::Task<void> LaneIpSet::onPoolUpdate(EntryLanesPlan plan) {
  auto step = [this, plan = std::move(plan)]() -> QCoro::Task<void> { return applyPoolUpdate(plan); };
  return runExclusive(std::move(step));
}

QCoro::Task<void> LaneIpSet::applyPoolUpdate(EntryLanesPlan plan) {
  co_await ensureLoaded();
  co_await checkScope(plan.scopeKey);
  const LaneIpSetState current = state_.value_or(LaneIpSetState{});
  if (plan.unchanged || (state_ && state_->version == plan.snapshotVersion && !plan.ipRuleSetInvalid &&
                         sameSet(state_->desired, plan.ipRuleSet))) {
    LaneIpSetStatePatch confirm;
    confirm.confirmedAt = nowMs();
    co_await saveState(current.copyWith(confirm));
    co_return;
  }
  LaneIpSetStatePatch patch;
  patch.version = std::optional<std::string>(plan.snapshotVersion);
  patch.confirmedAt = nowMs();
  if (plan.ipRuleSetInvalid) {
    // A section the client cannot read changes nothing of what is desired.
    recordReason("lane_rule_set_invalid", json{{"rule_set", "lane-ip"}});
    reportAnomaly(json{{"detail", "ip_rule_set"}}, "invalid");
  } else if (plan.ipRuleSet) {
    patch.desired = std::optional<LaneIpSetDescriptor>(laneIpSetStateDescriptor(*plan.ipRuleSet));
    patch.withdrawnAt = std::optional<std::int64_t>();
  } else {
    patch.desired = std::optional<LaneIpSetDescriptor>();
    patch.withdrawnAt = current.desired ? std::optional<std::int64_t>(nowMs()) : current.withdrawnAt;
  }
  co_await saveState(current.copyWith(patch));
  scheduleDownload();
  co_await reconcile();
}

// --- downloads ---

void LaneIpSet::scheduleDownload() {
  if (!state_ || !state_->desired) return;
  const LaneIpSetDescriptor desired = *state_->desired;
  const std::string& sha = desired.rawSha256;
  if (inFlight_.contains(sha) || retryTimers_.contains(sha)) return;
  if (auto retry = retries_.find(sha); retry != retries_.end() && retry->second.nextAllowed &&
                                       *retry->second.nextAllowed > parts_.clock->now()) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*retry->second.nextAllowed - parts_.clock->now());
    retryTimers_[sha] = parts_.clock->singleShot(wait, [this, alive = alive_, sha, desired] {
      if (!*alive) return;
      auto timer = retryTimers_.extract(sha);  // the handle goes after this call returns
      spawnDetached(download(desired), "LaneIpSet download");
    });
    return;
  }
  spawnDetached(download(desired), "LaneIpSet download");
}

QCoro::Task<void> LaneIpSet::download(LaneIpSetDescriptor descriptor) {
  const std::string sha = descriptor.rawSha256;
  if (!state_ || !sameSet(state_->desired, descriptor) || inFlight_.contains(sha)) co_return;
  // In flight from its first step: a second scheduleDownload meanwhile starts nothing.
  inFlight_.insert(sha);
  std::optional<LaneRuleSetInstallResult> installed;
  std::optional<std::string> fetchFailure;
  const bool present = co_await store_->hasIntactArtifact(sha, descriptor.rawBytes);
  if (present) {
    installed = LaneRuleSetInstallResult::reused;
  } else if (fetcher_) {
    LaneDownloadRequest request{downloadPath(descriptor), descriptor.gzSha256, sha, kMaxIpDownloadBytes,
                                descriptor.rawBytes};
    try {
      installed = co_await store_->ensureArtifact(std::move(request), fetcher_);
    } catch (...) {
      fetchFailure = ErrorCategory::of(std::current_exception()).label();
    }
  }
  inFlight_.erase(sha);
  if (!installed && !fetchFailure) co_return;  // no fetcher yet: nothing to record
  if (fetchFailure) {
    recordDownloadFailure(descriptor, "fetch", fetchFailure);
  } else if (*installed != LaneRuleSetInstallResult::written && *installed != LaneRuleSetInstallResult::reused) {
    recordDownloadFailure(descriptor, std::string(enumName(*installed)), std::nullopt);
  } else {
    retries_.erase(sha);
    queue([this] { return reconcile(); });
    co_return;
  }
  scheduleDownload();
}

void LaneIpSet::recordDownloadFailure(const LaneIpSetDescriptor& descriptor, const std::string& code,
                                      const std::optional<std::string>& detail) {
  LaneDownloadRetry& retry = retries_[descriptor.rawSha256];
  const auto wait = laneDownloadWait(retry.failures);
  if (retry.failures == 0) {
    json fields = telemetryBase(descriptor);
    fields["detail"] = laneDownloadDetail(code);
    reportAnomaly(fields, "failed");
  }
  ++retry.failures;
  retry.nextAllowed = parts_.clock->now() + wait;
  json extras = reasonBase(code, descriptor);
  if (detail) extras["detail"] = *detail;
  extras["retry_s"] = wait.count();
  recordReason("lane_rule_set_download_failed", extras);
}

// --- the core ---

QCoro::Task<void> LaneIpSet::reapply() {
  return runExclusive([this] { return reconcile(); });
}

QCoro::Task<void> LaneIpSet::reconcile() {
  co_await ensureLoaded();
  const auto session = session_;
  if (!session || session->notDeclared || !session->slot.isSupported() || !state_) co_return;
  const std::optional<LaneIpSetDescriptor> desired = state_->desired;
  if (state_->applied && sameSet(state_->applied->descriptor, desired)) {
    cancelPoll();
    co_return;
  }
  if (poll_ && sameSet(poll_->descriptor, desired)) co_return;
  if (failedAttempts_.contains(attemptKey(desired, *session))) co_return;
  if (parts_.telemetry.countDaily) parts_.telemetry.countDaily("reload_count");
  if (!desired) {
    handleReloadResult(session, std::nullopt, session->slot.reloadInline("[]"));
    co_return;
  }
  const bool present = co_await store_->hasIntactArtifact(desired->rawSha256, desired->rawBytes);
  if (!present) {
    scheduleDownload();
    co_return;
  }
  const std::string options = forceRetry_.erase(desired->rawSha256) > 0 ? R"({"force_retry":true})" : "{}";
  const auto path = store_->artifactPath(desired->rawSha256);
  handleReloadResult(session, desired, session->slot.reloadFile(path.string(), desired->rawSha256, options));
}

void LaneIpSet::handleReloadResult(const std::shared_ptr<LaneIpSetConnectSession>& session,
                               const std::optional<LaneIpSetDescriptor>& descriptor, std::optional<std::int64_t> code) {
  if (code == 0) {
    startStatusPoll(session, descriptor);
  } else if (code == -2) {
    recordDeferred(descriptor, "rc_-2");
  } else if (code && *code != -3) {
    recordFailure(session, descriptor, "rc_" + std::to_string(*code));
  } else {
    session->notDeclared = true;
    recordReason("lane_rule_set_unsupported", json{{"rule_set", "lane-ip"}, {"reason", code ? "rc_-3" : "host"}});
    reportAnomaly(json{{"detail", code ? "rc_neg3" : "host"}}, "unsupported");
  }
}

void LaneIpSet::recordFailure(const std::shared_ptr<LaneIpSetConnectSession>& session,
                              const std::optional<LaneIpSetDescriptor>& descriptor, const std::string& code) {
  failedAttempts_.insert(attemptKey(descriptor, *session));
  if (descriptor) forceRetry_.insert(descriptor->rawSha256);
  recordReason("lane_rule_set_failed", reasonBase(code, descriptor));
  json fields = telemetryBase(descriptor);
  const bool failed = code == "sha" || code == "format" || code == "budget" || code == "open_failed";
  if (failed) {
    fields["last_error"] = code;
  } else {
    std::string detail;
    for (char c : code) detail += c == '-' ? std::string("neg") : std::string(1, c);
    fields["detail"] = detail;
  }
  reportAnomaly(fields, failed ? "failed" : "rejected");
}

void LaneIpSet::recordDeferred(const std::optional<LaneIpSetDescriptor>& descriptor, const std::string& code) {
  recordReason("lane_rule_set_deferred", reasonBase(code, descriptor));
}

void LaneIpSet::reportReady(const std::optional<LaneIpSetDescriptor>& descriptor, const RuleSetStatus& status,
                            const LaneIpSetConnectSession& session) {
  if (!parts_.telemetry.report) return;
  json fields = telemetryBase(descriptor);
  if (!descriptor) {
    fields["n_v4"] = 0;
    fields["n_v6"] = 0;
  }
  fields["state"] = descriptor ? "ready" : "withdrawn";
  if (auto it = status.raw.find("build_ms"); it != status.raw.end()) fields["build_ms"] = *it;
  if (auto it = status.raw.find("engine_bytes"); it != status.raw.end()) fields["engine_bytes"] = *it;
  fields["ready_after_begin_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(parts_.clock->now() - session.startedAt).count();
  try {
    parts_.telemetry.report("ready", fields);
  } catch (...) {
    appLog("[LaneIpSet] telemetry failed: " + errorTypeName(std::current_exception()));
  }
}

void LaneIpSet::startStatusPoll(const std::shared_ptr<LaneIpSetConnectSession>& session,
                                const std::optional<LaneIpSetDescriptor>& descriptor) {
  cancelPoll();
  auto poll = std::make_shared<StatusPoll>();
  poll->session = session;
  poll->descriptor = descriptor;
  poll->started = parts_.clock->now();
  poll_ = poll;
  std::weak_ptr<StatusPoll> weak = poll;
  poll->timer = parts_.clock->singleShot(250ms, [this, alive = alive_, weak] {
    if (!*alive) return;
    if (auto p = weak.lock()) queue([this, p] { return pollTick(p); });
  });
}

QCoro::Task<void> LaneIpSet::pollTick(std::shared_ptr<StatusPoll> poll) {
  if (poll->cancelled || poll != poll_) co_return;
  const auto session = poll->session;
  if (session != session_) {
    cancelPoll();
    co_return;
  }
  const auto answer = session->slot.status();
  const auto status = answer ? RuleSetStatus::parse(*answer) : std::nullopt;
  if (!status) {
    session->notDeclared = true;
    poll_.reset();
    co_return;
  }
  const std::optional<LaneIpSetDescriptor>& descriptor = poll->descriptor;
  const bool readyForIt = status->ready() && ((descriptor && status->source == "file" &&
                                               status->currentSha == descriptor->rawSha256) ||
                                              (!descriptor && status->source == "inline"));
  if (readyForIt) {
    poll_.reset();
    LaneIpSetStatePatch patch;
    patch.applied = std::optional<LaneIpSetApplied>(LaneIpSetApplied{descriptor, nowMs()});
    co_await saveState(state_.value_or(LaneIpSetState{}).copyWith(patch));
    json extras{{"rule_set", "lane-ip"}, {"code", descriptor ? "ready" : "withdrawn"}};
    addDescriptor(extras, descriptor);
    recordReason("lane_rule_set_ready", extras);
    reportReady(descriptor, *status, *session);
    co_await sweep(status);
    co_return;
  }
  // The core works on another set, or dropped this one: nothing more to learn about it here.
  const bool otherTarget = descriptor && status->targetSha && status->targetSha != descriptor->rawSha256;
  if (status->state == "cancelled" || (otherTarget && !status->busy())) {
    poll_.reset();
    co_return;
  }
  if (status->state == "failed") {
    poll_.reset();
    bool openFailure = status->openFailed();
    if (!openFailure && descriptor && status->lastError == "format" && !status->lastErrorReason) {
      const bool confirmed = co_await store_->hasIntactArtifact(descriptor->rawSha256, descriptor->rawBytes);
      openFailure = !confirmed;
    }
    if (openFailure && descriptor) {
      forceRetry_.insert(descriptor->rawSha256);
      const bool present = co_await store_->hasIntactArtifact(descriptor->rawSha256, descriptor->rawBytes);
      if (!present) {
        recordDeferred(descriptor, "open_failed");
        scheduleDownload();
      } else if (openFailureRetries_.insert(descriptor->rawSha256 + "#" + std::to_string(session->sequence)).second) {
        recordDeferred(descriptor, "open_failed_retry");
        co_await reconcile();
      } else {
        recordFailure(session, descriptor, "open_failed");
      }
      co_return;
    }
    const std::string lastError = status->lastError.value_or("");
    if (lastError == "abi" || lastError == "sha" || lastError == "budget" || lastError == "headroom" ||
        lastError == "format") {
      recordFailure(session, descriptor, lastError);
    } else {
      recordDeferred(descriptor, lastError.empty() ? "failed" : lastError);
    }
    co_return;
  }
  if (status->state == "timeout") {
    poll_.reset();
    recordDeferred(descriptor, "timeout");
    co_return;
  }
  const auto next = laneStatusPollDelay(parts_.clock->now() - poll->started);
  if (!next) {
    poll_.reset();
    recordDeferred(descriptor, "poll_timeout");
    json fields = telemetryBase(descriptor);
    fields.erase("rule_set");
    fields["detail"] = "poll";
    reportAnomaly(fields, "timeout");
    co_return;
  }
  std::weak_ptr<StatusPoll> weak = poll;
  poll->timer = parts_.clock->singleShot(*next, [this, alive = alive_, weak] {
    if (!*alive) return;
    if (auto p = weak.lock()) queue([this, p] { return pollTick(p); });
  });
}

// --- connect ---

QCoro::Task<std::optional<LaneIpSetPlan>> LaneIpSet::connectPlan(std::optional<LaneIpSetCapability> support,
                                                                        std::optional<std::string> scopeKey) {
  if (!isEnabled()) co_return std::nullopt;
  std::optional<LaneIpSetPlan> plan;
  auto body = [this, support, scopeKey, &plan]() -> QCoro::Task<void> {
    co_await ensureLoaded();
    if (scopeKey) co_await checkScope(scopeKey);
    if (!state_ || !state_->desired) co_return;
    if (!support) {
      recordReason("lane_rule_set_unsupported", json{{"rule_set", "lane-ip"}, {"reason", "capability"}});
      reportAnomaly(json{{"detail", "capability"}}, "unsupported");
      co_return;
    }
    const LaneIpSetDescriptor desired = *state_->desired;
    const bool present = co_await store_->hasIntactArtifact(desired.rawSha256, desired.rawBytes);
    if (!present) scheduleDownload();
    LaneIpSetDescriptor described = desired;
    described.path = downloadPath(desired);
    plan = LaneIpSetPlan{store_->artifactPath(desired.rawSha256).string(), described};
  };
  try {
    co_await queue_.enqueue<void>(std::move(body));
  } catch (...) {
    appLog("[LaneIpSet] connect plan failed: " + errorTypeName(std::current_exception()));
    co_return std::nullopt;
  }
  co_return plan;
}

QCoro::Task<void> LaneIpSet::commitAfterConnect(LaneArtifactSlot slot, LaneIpSetPlan plan) {
  auto body = [this, slot = std::move(slot), plan = std::move(plan)]() -> QCoro::Task<void> {
    co_await ensureLoaded();
    cancelPoll();
    auto session = std::make_shared<LaneIpSetConnectSession>(
        LaneIpSetConnectSession{++connectCounter_, parts_.clock->now(), slot, plan, false, false});
    session_ = session;
    if (!slot.isSupported()) co_return;
    const auto answer = slot.status();
    const auto status = answer ? RuleSetStatus::parse(*answer) : std::nullopt;
    if (!status) {
      session->notDeclared = true;
      appLog("[LaneIpSet] lane-ip not declared by this session");
      if (state_ && state_->applied) {
        LaneIpSetStatePatch patch;
        patch.applied = std::optional<LaneIpSetApplied>();
        co_await saveState(state_->copyWith(patch));
      }
      co_return;
    }
    session->fileSource = status->source == "file";
    const LaneIpSetState current = state_.value_or(LaneIpSetState{});
    const auto& desired = current.desired;
    if (desired && status->busy() && status->targetSha == desired->rawSha256) {
      startStatusPoll(session, desired);
      co_return;
    }
    bool loaded = false;
    std::optional<LaneIpSetDescriptor> taken;
    if (status->ready() && status->source == "file") {
      if (desired && status->currentSha == desired->rawSha256) {
        taken = desired;
      } else if (status->currentSha == plan.descriptor.rawSha256) {
        taken = laneIpSetStateDescriptor(plan.descriptor);
      } else if (current.applied && current.applied->descriptor &&
                 status->currentSha == current.applied->descriptor->rawSha256) {
        taken = current.applied->descriptor;
      }
      loaded = taken.has_value();
    } else if (status->ready() && status->source == "inline") {
      loaded = true;
    } else if (status->openFailed()) {
      forceRetry_.insert(plan.descriptor.rawSha256);
      recordDeferred(laneIpSetStateDescriptor(plan.descriptor), "open_failed");
    }
    std::optional<LaneIpSetApplied> applied;
    if (loaded) {
      applied = current.applied && sameSet(current.applied->descriptor, taken) ? current.applied
                                                                               : LaneIpSetApplied{taken, nowMs()};
    }
    LaneIpSetStatePatch patch;
    patch.applied = applied;
    co_await saveState(current.copyWith(patch));
    if (taken) reportReady(taken, *status, *session);
    scheduleDownload();
    co_await reconcile();
    co_await sweep(status);
  };
  return runExclusive(std::move(body));
}

void LaneIpSet::clearPending() {
  cancelPoll();
  session_.reset();
}

QCoro::Task<void> LaneIpSet::sweep(std::optional<RuleSetStatus> status) {
  if (!state_) co_return;
  if (!status && session_ && !session_->notDeclared && session_->slot.isSupported()) {
    const auto answer = session_->slot.status();
    if (answer) status = RuleSetStatus::parse(*answer);
  }
  std::set<std::string> keep;
  if (state_->desired) keep.insert(state_->desired->rawSha256);
  if (state_->applied && state_->applied->descriptor) keep.insert(state_->applied->descriptor->rawSha256);
  if (session_) keep.insert(session_->plan.descriptor.rawSha256);
  if (poll_ && poll_->descriptor) keep.insert(poll_->descriptor->rawSha256);
  if (status && status->currentSha) keep.insert(*status->currentSha);
  if (status && status->targetSha) keep.insert(*status->targetSha);
  const LaneSweepResult result = co_await store_->sweep(std::move(keep), false);
  if (!result.deleted.empty() || !result.failed.empty()) {
    appLog("[LaneIpSet] sweep deleted=" + std::to_string(result.deleted.size()) +
           " failed=" + std::to_string(result.failed.size()));
  }
}

json LaneIpSet::statusSummary() const {
  if (!state_) return json::object();
  std::string ipState;
  const auto& applied = state_->applied;
  if (!state_->desired) {
    ipState = applied && applied->descriptor ? "behind" : state_->withdrawnAt ? "withdrawn" : "none";
  } else {
    ipState = !applied ? "pending" : sameSet(applied->descriptor, state_->desired) ? "ready" : "behind";
  }
  json summary{{"ip_state", ipState}};
  const auto& shown = applied && applied->descriptor ? applied->descriptor : state_->desired;
  addDescriptor(summary, shown);
  return summary;
}

}  // namespace kq
