/*
 * Brings the core's IP set in line with the one the lanes document names, working from a saved
 * record of a desired and an applied set. A lanes update or a connect changes that record, then
 * reconcile compares both sides and asks the core to reload, or first schedules a download when
 * the file is not intact. An accepted reload starts a status poll, and the applied side changes
 * once the core reports the target ready. The record must be loaded and its scope checked before
 * it is read. Failed attempts are remembered per connect session, so one bad set is not offered
 * again and again.
 */
#include "client/lanes/lane_ip_set.h"

#include <exception>
#include <string>
#include <utility>

#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/lanes/lane_download_retry.h"
#include "client/lanes/lane_state_json.h"

namespace kq {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kIpSetByteBudget = 2097152;
// The largest raw set plus room for the gzip framing.
constexpr std::int64_t kMaxIpDownloadBytes = kLaneIpSetLayout.maxRawBytes + 4096;

// Adds nothing when there is no set, so messages about a withdrawal carry neither hash nor counts
// unless the caller puts them in.
void addDescriptor(json& fields, const std::optional<LaneIpSetDescriptor>& d) {
  if (!d) return;
  fields["sha16"] = sha16(d->rawSha256);
  fields["n_v4"] = d->v4Count;
  fields["n_v6"] = d->v6Count;
}

// Telemetry spells the rule set "lane_ip" while lane reasons spell it "lane-ip"; the two bases
// keep the spellings apart, so a message must start from the one for its channel.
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

// Two absent sets count as the same, which is how "nothing desired" matches "the empty inline set
// is applied". Two present sets are compared in their record form, so a descriptor fresh from an
// update can be matched with one read back from the record.
bool sameSet(const std::optional<LaneIpSetDescriptor>& a, const std::optional<LaneIpSetDescriptor>& b) {
  if (!a || !b) return !a && !b;
  return laneIpSetStateDescriptor(*a) == laneIpSetStateDescriptor(*b);
}

}  // namespace

LaneIpSet::LaneIpSet() : LaneIpSet(Parts{&Clock::system(), LaneArtifactStore::appSupportProvider(kLaneIpSetLayout),
                                         nullptr, {}, {}}) {}

LaneIpSet::LaneIpSet(Parts parts)
    : LaneArtefactService(Setup{"LaneIpSet", kLaneIpSetLayout, kIpSetByteBudget, kLaneIpSetStateMaxBytes, parts.clock,
                                std::move(parts.directory), parts.reasons, std::move(parts.telemetry),
                                std::move(parts.capable)}) {}

LaneIpSet& LaneIpSet::instance() {
  static LaneIpSet set;
  return set;
}

// The download is addressed by the hash of the compressed bytes, while the store names its files
// by the raw hash. Mixing the two up would ask for a blob that does not exist.
std::string LaneIpSet::downloadPath(const LaneIpSetDescriptor& descriptor) {
  return std::string(kLaneArtefactPathPrefix) + descriptor.gzSha256 + ".lip";
}

// Starting with "rule_set" gives callers without a base the field and keeps it in first place; a
// value in the given fields replaces it in that same place.
void LaneIpSet::reportAnomaly(const json& fields, const std::string& kind) {
  json all{{"rule_set", "lane_ip"}};
  for (auto it = fields.begin(); it != fields.end(); ++it) all[it.key()] = it.value();
  sendAnomaly(kind, all);
}

// Ties an attempt to one connect, for example "none#3" for the empty set in the third session. A
// new connect gets a new number, so a set that failed before may be tried again there.
std::string LaneIpSet::attemptKey(const std::optional<LaneIpSetDescriptor>& d,
                                  const LaneIpSetConnectSession& session) const {
  return (d ? "ip:" + d->rawSha256 : std::string("none")) + "#" + std::to_string(session.number);
}

// --- lanes updates ---

QCoro::Task<void> LaneIpSet::applyPoolUpdate(EntryLanesPlan plan) {
  co_await ensureLoaded();
  co_await checkScope(plan.scopeKey);
  // Copied after the scope check, because a changed scope drops the record; an earlier copy would
  // carry the old scope's set into the new one.
  const LaneIpSetState current = state_.value_or(LaneIpSetState{});
  // A repeat of the known version with the same set just moves the confirmation time, without a
  // download or reload. An invalid section is kept out of the version shortcut, so that it is
  // still reported.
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
    // A set that is desired again ends an earlier withdrawal, so the withdrawal time is cleared
    // along with the change.
    patch.desired = std::optional<LaneIpSetDescriptor>(laneIpSetStateDescriptor(*plan.ipRuleSet));
    patch.withdrawnAt = std::optional<std::int64_t>();
  } else {
    patch.desired = std::optional<LaneIpSetDescriptor>();
    // The time is stamped when a desired set is actually lost. A second empty update keeps the
    // first stamp, and a scope that had no set gets none.
    patch.withdrawnAt = current.desired ? std::optional<std::int64_t>(nowMs()) : current.withdrawnAt;
  }
  // Saved first, because both following calls take the desired set from the record.
  co_await saveState(current.copyWith(patch));
  scheduleDownload();
  co_await reconcile();
}

// --- downloads ---

void LaneIpSet::scheduleDownload() {
  if (!state_ || !state_->desired) return;
  // The callback gets its own copy, since the record may name another set by the time the download
  // starts.
  const LaneIpSetDescriptor desired = *state_->desired;
  scheduleDownloadOf(desired.rawSha256, 0ms,
                     [this, desired] { spawnDetached(download(desired), "LaneIpSet download"); });
}

QCoro::Task<void> LaneIpSet::download(LaneIpSetDescriptor descriptor) {
  // The desired set can change between scheduling and start; an outdated download ends here
  // without a request.
  if (!state_ || !sameSet(state_->desired, descriptor)) co_return;
  LaneDownloadRequest request{downloadPath(descriptor), descriptor.gzSha256, descriptor.rawSha256, kMaxIpDownloadBytes,
                              descriptor.rawBytes};
  std::function<void(const std::string&, const std::optional<std::string>&)> failed =
      [this, descriptor](const std::string& code, const std::optional<std::string>& detail) {
        recordDownloadFailure(descriptor, code, detail);
      };
  co_await runDownload(std::move(request), true, std::move(failed));
}

// Each failure is recorded as a lane reason, but telemetry hears of the first one for a set and
// not of its repeats. The reason keeps the raw code, such as gzipShaMismatch, where telemetry gets
// the mapped detail, such as download_gzip_sha.
void LaneIpSet::recordDownloadFailure(const LaneIpSetDescriptor& descriptor, const std::string& code,
                                      const std::optional<std::string>& detail) {
  const auto [wait, first] = countDownloadFailure(descriptor.rawSha256);
  if (first) {
    json fields = telemetryBase(descriptor);
    fields["detail"] = laneDownloadDetail(code);
    reportAnomaly(fields, "failed");
  }
  json extras = reasonBase(code, descriptor);
  if (detail) extras["detail"] = *detail;
  extras["retry_s"] = wait.count();
  recordReason("lane_rule_set_download_failed", extras);
}

// --- the core ---

QCoro::Task<void> LaneIpSet::reconcile() {
  co_await ensureLoaded();
  // This copy of the pointer keeps the session alive across the suspension below, even if a new
  // connect replaces session_.
  const auto session = session_;
  if (!session || session->notDeclared || !session->slot.isSupported() || !state_) co_return;
  const std::optional<LaneIpSetDescriptor> desired = state_->desired;
  // A poll for this very target means the reload was already accepted; another would only repeat
  // it.
  if (poll_ && sameSet(poll_->target, desired)) co_return;
  // While the core loads another set, what the record calls applied is about to be replaced.
  if (!poll_ && state_->applied && sameSet(state_->applied->descriptor, desired)) co_return;
  // A set that failed in this session is left alone until the next connect or until another set is
  // desired.
  if (failedAttempts_.contains(attemptKey(desired, *session))) co_return;
  countDaily("reload_count");
  // Withdrawal needs no file: the core is handed an empty list inline.
  if (!desired) {
    handleReloadResult(session, std::nullopt, session->slot.reloadInline("[]"));
    co_return;
  }
  // The file is checked before the core is asked, so a missing or damaged one leads to a download.
  // The load then follows in a later reconcile.
  const bool present = co_await store_->hasIntactArtifact(desired->rawSha256, desired->rawBytes);
  if (!present) {
    scheduleDownload();
    co_return;
  }
  // Erasing consumes the mark, so one recorded failure forces one reload; later reloads of the
  // same hash go out with plain options again.
  const std::string options = forceRetry_.erase(desired->rawSha256) > 0 ? R"({"force_retry":true})" : "{}";
  const auto path = store_->artifactPath(desired->rawSha256);
  handleReloadResult(session, desired, session->slot.reloadFile(path.string(), desired->rawSha256, options));
}

// Sorts the core's answer: 0 is accepted and followed by a poll, -2 is put off, and -3 or no code
// at all means this session has no such rule set. Any other number is a failure, so -5 is recorded
// as "rc_-5". An empty code fails the comparisons with 0 and -2 and ends in the last branch.
void LaneIpSet::handleReloadResult(const std::shared_ptr<LaneIpSetConnectSession>& session,
                               const std::optional<LaneIpSetDescriptor>& descriptor, std::optional<std::int64_t> code) {
  if (code == 0) {
    startStatusPoll(session, descriptor);
  } else if (code == -2) {
    recordDeferred(descriptor, "rc_-2");
  } else if (code && *code != -3) {
    recordFailure(session, descriptor, "rc_" + std::to_string(*code));
  } else {
    // Stops later reconciles for the whole session; the next connect creates a fresh session and
    // asks again.
    session->notDeclared = true;
    recordReason("lane_rule_set_unsupported", json{{"rule_set", "lane-ip"}, {"reason", code ? "rc_-3" : "host"}});
    reportAnomaly(json{{"detail", code ? "rc_neg3" : "host"}}, "unsupported");
  }
}

// Blocks the set for this session through its attempt key and marks its file for a forced reload,
// which takes effect in a later session because reconcile stops at the key in this one.
void LaneIpSet::recordFailure(const std::shared_ptr<LaneIpSetConnectSession>& session,
                              const std::optional<LaneIpSetDescriptor>& descriptor, const std::string& code) {
  failedAttempts_.insert(attemptKey(descriptor, *session));
  if (descriptor) forceRetry_.insert(descriptor->rawSha256);
  recordReason("lane_rule_set_failed", reasonBase(code, descriptor));
  json fields = telemetryBase(descriptor);
  // These four codes are sent as "failed" with a last_error field; the rest, including "abi",
  // "headroom" and return codes, are sent as "rejected" with a detail.
  const bool failed = code == "sha" || code == "format" || code == "budget" || code == "open_failed";
  if (failed) {
    fields["last_error"] = code;
  } else {
    std::string detail;
    // Spells out the minus for telemetry, turning "rc_-5" into "rc_neg5"; the lane reason above
    // keeps the original code.
    for (char c : code) detail += c == '-' ? std::string("neg") : std::string(1, c);
    fields["detail"] = detail;
  }
  reportAnomaly(fields, failed ? "failed" : "rejected");
}

// Leaves no attempt key behind, so unlike a failure it lets the next reconcile ask the core again.
void LaneIpSet::recordDeferred(const std::optional<LaneIpSetDescriptor>& descriptor, const std::string& code) {
  recordReason("lane_rule_set_deferred", reasonBase(code, descriptor));
}

void LaneIpSet::reportReady(const std::optional<LaneIpSetDescriptor>& descriptor, const RuleSetStatus& status,
                            const LaneIpSetConnectSession& session) {
  json fields = telemetryBase(descriptor);
  // A withdrawal has no descriptor to take counts from, so the zeros are written out.
  if (!descriptor) {
    fields["n_v4"] = 0;
    fields["n_v6"] = 0;
  }
  fields["state"] = descriptor ? "ready" : "withdrawn";
  // The two build figures are passed on as the core gave them and left out when it gave none.
  if (auto it = status.raw.find("build_ms"); it != status.raw.end()) fields["build_ms"] = *it;
  if (auto it = status.raw.find("engine_bytes"); it != status.raw.end()) fields["engine_bytes"] = *it;
  fields["ready_after_begin_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock().now() - session.startedAt).count();
  sendReport("ready", fields);
}

QCoro::Task<void> LaneIpSet::pollTick(std::shared_ptr<Poll> poll) {
  // A tick may still arrive after its poll was cancelled or replaced; comparing the pointers lets
  // it end without touching the newer poll.
  if (poll->cancelled || poll != poll_) co_return;
  const auto session = poll->session;
  if (session != session_) {
    cancelPoll();
    co_return;
  }
  const auto answer = session->slot.status();
  const auto status = answer ? RuleSetStatus::parse(*answer) : std::nullopt;
  // No answer, or one that cannot be parsed, is taken to mean the session does not offer the rule
  // set, which also stops later reloads.
  if (!status) {
    session->notDeclared = true;
    poll_.reset();
    co_return;
  }
  // The reference stays valid after poll_ is reset, because this coroutine holds its own pointer
  // to the poll.
  const std::optional<LaneIpSetDescriptor>& descriptor = poll->target;
  // "Ready" alone is not enough: the core may still be reporting the set it ran before. A file
  // must match the target's hash, and a withdrawal must show the inline source.
  const bool readyForIt = status->ready() && ((descriptor && status->source == "file" &&
                                               status->currentSha == descriptor->rawSha256) ||
                                              (!descriptor && status->source == "inline"));
  if (readyForIt) {
    poll_.reset();
    LaneIpSetStatePatch patch;
    patch.applied = std::optional<LaneIpSetApplied>(LaneIpSetApplied{descriptor, nowMs()});
    // The applied set is saved before the sweep, which reads the record to decide which files to
    // keep.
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
  // A foreign target ends the poll once the core is no longer busy; while it is busy, polling goes
  // on.
  if (status->state == "cancelled" || (otherTarget && !status->busy())) {
    poll_.reset();
    co_return;
  }
  if (status->state == "failed") {
    poll_.reset();
    bool openFailure = status->openFailed();
    // A format error without a reason may come from a damaged file rather than a bad set, so the
    // stored file is checked; if it is not intact, the case is handled as an open failure.
    if (!openFailure && descriptor && status->lastError == "format" && !status->lastErrorReason) {
      const bool confirmed = co_await store_->hasIntactArtifact(descriptor->rawSha256, descriptor->rawBytes);
      openFailure = !confirmed;
    }
    // An open failure has three ways out. A file that is gone is downloaded again, an intact one
    // gets one forced reload per session, and a second failure with the file still intact is
    // recorded as final for that session.
    if (openFailure && descriptor) {
      forceRetry_.insert(descriptor->rawSha256);
      const bool present = co_await store_->hasIntactArtifact(descriptor->rawSha256, descriptor->rawBytes);
      if (!present) {
        recordDeferred(descriptor, "open_failed");
        // The insert succeeds the first time for this hash and session number, which is what
        // limits the forced reload to one.
        scheduleDownload();
      } else if (openFailureRetries_.insert(descriptor->rawSha256 + "#" + std::to_string(session->number)).second) {
        recordDeferred(descriptor, "open_failed_retry");
        // This can reach the core again because the poll is already cleared and a deferral sets no
        // attempt key.
        co_await reconcile();
      } else {
        recordFailure(session, descriptor, "open_failed");
      }
      co_return;
    }
    const std::string lastError = status->lastError.value_or("");
    // Errors in this list block the set for the session; other ones are deferred, with an empty
    // error recorded as "failed".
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
  // The delay depends on the time since the poll began, so no number of ticks can stretch it past
  // its end.
  const auto next = laneStatusPollDelay(clock().now() - poll->started);
  if (!next) {
    poll_.reset();
    recordDeferred(descriptor, "poll_timeout");
    json fields = telemetryBase(descriptor);
    fields.erase("rule_set");
    fields["detail"] = "poll";
    reportAnomaly(fields, "timeout");
    co_return;
  }
  armPoll(poll, *next);
}

// --- connect ---

QCoro::Task<std::optional<LaneIpSetPlan>> LaneIpSet::connectPlan(std::optional<LaneIpSetCapability> support,
                                                                        std::optional<std::string> scopeKey) {
  if (!isEnabled()) co_return std::nullopt;
  std::optional<LaneIpSetPlan> plan;
  // The body writes its result through a reference to the local plan. That local outlives the body
  // because this coroutine waits for the queue below.
  auto body = [this, support, scopeKey, &plan]() -> QCoro::Task<void> {
    co_await ensureLoaded();
    if (scopeKey) co_await checkScope(scopeKey);
    // Checked before the capability, so a core without support is reported just when there is a
    // set it would have needed.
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
  // A record that cannot be read must not stop the connect: the error type is logged and the
  // connect goes on without an IP set.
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
    // The old session's poll is ended before the new session takes its place, so its answer cannot
    // be recorded for this one.
    cancelPoll();
    auto session = std::make_shared<LaneIpSetConnectSession>(
        LaneIpSetConnectSession{++sessionCounter_, clock().now(), slot, plan, false, false});
    // Set even for an unsupported slot, so that reconcile stops at this session instead of going
    // on with the previous one.
    session_ = session;
    if (!slot.isSupported()) co_return;
    const auto answer = slot.status();
    const auto status = answer ? RuleSetStatus::parse(*answer) : std::nullopt;
    if (!status) {
      session->notDeclared = true;
      appLog("[LaneIpSet] lane-ip not declared by this session");
      // Nothing is known to be loaded in this session, so an applied set from an earlier one must
      // not make the summary say "ready".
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
    // The core is already loading the desired set, so its progress is followed instead of asking a
    // second time.
    if (desired && status->busy() && status->targetSha == desired->rawSha256) {
      startStatusPoll(session, desired);
      co_return;
    }
    // Two values are needed, because loaded without taken stands for the empty inline set. A
    // running file whose hash matches none of the known sets leaves loaded false, and the applied
    // side is then cleared.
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
      // The same set keeps its earlier entry and thereby its original time; another one gets the
      // current time.
      applied = current.applied && sameSet(current.applied->descriptor, taken) ? current.applied
                                                                               : LaneIpSetApplied{taken, nowMs()};
    }
    LaneIpSetStatePatch patch;
    patch.applied = applied;
    co_await saveState(current.copyWith(patch));
    if (taken) reportReady(taken, *status, *session);
    scheduleDownload();
    // Reconcile goes before the sweep, so the target of a poll it starts is among the files kept.
    co_await reconcile();
    co_await sweep(status);
  };
  return runExclusive(std::move(body));
}

// Collects the hashes that the record, the session's configuration, a running poll or the core may
// still need, and lets the store clear out the rest. Without a record the desired set is unknown,
// so nothing is removed.
QCoro::Task<void> LaneIpSet::sweep(std::optional<RuleSetStatus> status) {
  if (!state_) co_return;
  if (!status) status = sessionStatus();
  std::set<std::string> keep;
  if (state_->desired) keep.insert(state_->desired->rawSha256);
  if (state_->applied && state_->applied->descriptor) keep.insert(state_->applied->descriptor->rawSha256);
  if (session_) keep.insert(session_->plan.descriptor.rawSha256);
  if (poll_ && poll_->target) keep.insert(poll_->target->rawSha256);
  if (status && status->currentSha) keep.insert(*status->currentSha);
  if (status && status->targetSha) keep.insert(*status->targetSha);
  co_await sweepStore(std::move(keep), false);
}

// With nothing desired, a file still applied reads "behind" until the core has dropped it, then
// "withdrawn" or "none". With a set desired, no applied entry reads "pending" and a different one,
// the empty set included, reads "behind".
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
  // Hash and counts describe the applied file where there is one, so while "behind" they belong to
  // the old set, not the desired one.
  const auto& shown = applied && applied->descriptor ? applied->descriptor : state_->desired;
  addDescriptor(summary, shown);
  return summary;
}

}  // namespace kq
