/*
 * Steers the running core towards one desired set of lane download rules. A pool update or a held
 * descriptor sets what is desired. A download then fetches the artefact, reconcile asks the
 * session's slot to load it, and polling turns the core's answers into the applied record. These
 * steps meet in state_, which is replaced by a patched copy through saveState, so a save has to
 * precede whatever reads the new value. At connect time, connectPlan picks the file or the inline
 * rules, and beginSession later compares that plan with what the core reports running.
 */
#include "client/lanes/lane_rule_set.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/lanes/entry_pool_signals.h"
#include "client/lanes/lane_state_json.h"

namespace kq {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// 16 * 1024 * 1024 bytes, handed to the base service as the budget of the artefact store.
constexpr std::int64_t kRuleSetByteBudget = 16777216;
// 1 MiB, the download limit when no descriptor is remembered or its announced size is not above
// zero.
constexpr std::int64_t kDefaultDownloadCap = 1048576;
// Re-adoptions after a withdrawal that may be on the recent list before the next announcement is
// held back as a flap.
constexpr std::int64_t kReentryLimit = 3;
// The wait has to exceed this: exactly 600 s is not yet stale.
constexpr auto kStaleAfter = 600s;
// 7 days * 86400 s * 1000 ms, counted from withdrawnAt.
constexpr std::int64_t kForcedSweepAfterMs = 604800000;
constexpr std::uint64_t kHeaderJitterMs = 3000;

// Null means the source is embedded, and callers use that as their test. The pointer looks into
// the given source, so copy the ref before an await or a save that may replace state_.
const LaneRuleSetRef* ruleSetOf(const LaneRulesSource& source) { return std::get_if<LaneRuleSetRef>(&source); }

const char* refKind(const LaneRulesSource& source) { return ruleSetOf(source) ? "rule_set" : "embedded"; }

// {"code", "ref_kind", "generation", "sha16"}: the reasons' form of a target.
json reasonFields(const std::string& code, const LaneRulesSource& source) {
  json fields{{"code", code}, {"ref_kind", refKind(source)}};
  // An embedded source leaves the two keys out instead of setting them to null.
  if (const auto* ref = ruleSetOf(source)) {
    fields["generation"] = ref->generation;
    fields["sha16"] = sha16(ref->rawSha256);
  }
  return fields;
}

// {"ref_kind", "generation_applied", "sha16_applied"}: the telemetry's form of a target.
json telemetryFields(const LaneRulesSource& source) {
  // The applied keys are filled from whichever source is passed in. Conflict, failure and timeout
  // reports pass a desired or attempted target, not the applied one.
  json fields{{"ref_kind", refKind(source)}};
  if (const auto* ref = ruleSetOf(source)) {
    fields["generation_applied"] = ref->generation;
    fields["sha16_applied"] = sha16(ref->rawSha256);
  }
  return fields;
}

// On a shared key the value from the second object wins; other keys of the first stay as they are.
void merge(json& into, const json& from) {
  for (auto it = from.begin(); it != from.end(); ++it) into[it.key()] = it.value();
}

// Reduces a plan to a source that can be compared with targets. Inline rules are compared by
// digest, so two plans with equal rules count as the same source.
LaneRulesSource planRef(const LaneRuleSetPlan& plan) {
  if (const auto* file = std::get_if<LaneRuleSetFileSource>(&plan.source)) return file->ref;
  return LaneRulesEmbedded{laneRulesDigest(std::get<std::vector<LaneDownloadRule>>(plan.source))};
}

// The rules go in twice, as the source and as the inline rules, and there is no engine size
// because no file is involved.
LaneRuleSetPlan inlinePlan(const std::vector<LaneDownloadRule>& rules) { return {rules, rules, std::nullopt}; }

}  // namespace

json laneDownloadRulesJson(const std::vector<LaneDownloadRule>& rules) {
  // Starting from an explicit array makes an empty rule list serialise as [] and not as null.
  json list = json::array();
  for (const auto& rule : rules) {
    list.push_back(json{{"domain", rule.domain}, {"match_kind", enumName(rule.matchKind)}, {"ports", rule.ports}});
  }
  return list;
}

// A file source still carries the inline rules, so the core has something to fall back on. The
// file is identified by its raw hash, the same key the store uses.
LaneRuleSetSource laneRuleSetSource(const LaneRuleSetPlan& plan) {
  if (const auto* file = std::get_if<LaneRuleSetFileSource>(&plan.source)) {
    return LaneRuleSetSource::fromFile(file->path, file->ref.rawSha256, plan.inlineRules, plan.engineBytes);
  }
  const auto& rules = std::get<std::vector<LaneDownloadRule>>(plan.source);
  return {json{{"inline", {{"rules", laneDownloadRulesJson(rules)}}}}, plan.inlineRules, std::nullopt};
}

LaneRuleSet::LaneRuleSet()
    : LaneRuleSet(Parts{&Clock::system(), LaneArtifactStore::appSupportProvider(kLaneRuleSetLayout), nullptr, {}, {},
                        makeRandomSource(), {}, [] {
                          // Reads the running totals at each call; reportDaily turns them into
                          // increments with its own marks.
                          const EntryPoolSignals& signals = EntryPoolSignals::instance();
                          return LaneHeaderCounts{signals.laneRulesHeadersPresent(), signals.laneRulesHeadersAbsent()};
                        }}) {}

// Each movable part is moved once, either into the base or into a member. The clock is a plain
// pointer, read again after the base is built, and it is dereferenced here, so it must not be
// null.
LaneRuleSet::LaneRuleSet(Parts parts)
    : LaneArtefactService(Setup{"LaneRuleSet", kLaneRuleSetLayout, kRuleSetByteBudget, kLaneRuleSetStateMaxBytes,
                                parts.clock, std::move(parts.directory), parts.reasons, std::move(parts.telemetry),
                                std::move(parts.enabled)}),
      random_(std::move(parts.random)),
      ipSummary_(std::move(parts.ipSummary)),
      headerCounts_(std::move(parts.headerCounts)),
      flapHold_(*parts.clock,
                [this](const LaneRuleSetDescriptor& held) {
                  // The held descriptor is adopted through the queue, not inside the callback, so
                  // it takes its turn with other queued work. adoptHeld takes its argument by
                  // value, which keeps it alive once this lambda returns.
                  queue([this, held] { return adoptHeld(held); });
                }),
      genConflicts_(*parts.clock) {}

LaneRuleSet& LaneRuleSet::instance() {
  static LaneRuleSet set;
  return set;
}

// A descriptor's own path wins. Otherwise the name is built from sha256, while the store files the
// artefact under rawSha256; the two digests are not interchangeable.
std::string LaneRuleSet::downloadPath(const LaneRuleSetDescriptor& descriptor) {
  return !descriptor.path.empty() ? descriptor.path
                                  : std::string(kLaneArtefactPathPrefix) + descriptor.sha256 + ".lrb";
}

// Falls back to 1 when the descriptor is not remembered, for example after forgetScope has emptied
// the map.
std::int64_t LaneRuleSet::engineMin(const LaneRuleSetRef& ref) const {
  const auto it = descriptors_.find(ref.rawSha256);
  return it == descriptors_.end() ? 1 : it->second.engineMin;
}

// Needs state_ to be set; callers check that first. The result may differ from the desired source,
// since capabilities and the engine minimum are weighed too.
LaneRulesSource LaneRuleSet::effectiveTarget() const {
  const auto* desired = ruleSetOf(state_->desired.source);
  return laneEffectiveTarget(*state_, capabilities_, desired ? engineMin(*desired) : 1);
}

// The size is compared only when asked for and when a descriptor is known. The ref is a reference
// held across an await, so callers pass a local copy and await the result directly.
QCoro::Task<bool> LaneRuleSet::artefactIntact(const LaneRuleSetRef& ref, bool withExpectedSize) {
  std::optional<std::int64_t> expected;
  if (const auto it = descriptors_.find(ref.rawSha256); withExpectedSize && it != descriptors_.end()) {
    expected = it->second.rawBytes;
  }
  const bool intact = co_await store_->hasIntactArtifact(ref.rawSha256, expected);
  co_return intact;
}

// Unlike telemetryFields, this keeps the key with a null value when nothing, or an embedded
// source, is applied.
json LaneRuleSet::appliedFields() const {
  json fields{{"generation_applied", nullptr}};
  if (state_ && state_->applied) {
    if (const auto* ref = ruleSetOf(state_->applied->source)) fields["generation_applied"] = ref->generation;
  }
  return fields;
}

// --- state ---

void LaneRuleSet::recordRestored() {
  // A restored file target that was not yet applied starts its stale clock now, so time spent
  // before the restore does not count.
  if (ruleSetOf(state_->desired.source) && (!state_->applied || state_->applied->source != state_->desired.source)) {
    staleSince_ = clock().now();
  }
}

void LaneRuleSet::forgetScope() {
  // Without this a descriptor held for the old scope could still be adopted after the scope has
  // changed.
  flapHold_.cancel();
  descriptors_.clear();
  staleSince_.reset();
  staleReported_ = false;
}

// --- lanes updates ---

QCoro::Task<void> LaneRuleSet::applyPoolUpdate(EntryLanesPlan plan) {
  // state_ is read after this await and after checkScope, not before.
  co_await ensureLoaded();
  // Without a snapshot and a rules digest the update can confirm what is stored but not change it.
  const bool full = plan.carriesSnapshot && plan.rulesDigest.has_value();
  if (full) co_await checkScope(plan.scopeKey);
  const std::int64_t now = nowMs();
  // An unchanged answer counts only for the stored version and the same scope. It renews
  // confirmedAt and leaves desired, the rules and running downloads alone.
  if (plan.unchanged && state_ && state_->version == plan.snapshotVersion &&
      laneScopeDigest(plan.scopeKey) == scopeDigest_) {
    LaneRuleSetStatePatch confirm;
    confirm.confirmedAt = now;
    co_await saveState(state_->copyWith(confirm));
    reportDaily();
    co_return;
  }
  if (!full) co_return;
  // Remembered for scheduleDownload, which adds a random delay to downloads that a header set off.
  headerTriggered_ = plan.reason == "lane-rules-header";
  const std::vector<LaneDownloadRule>& rules = plan.downloadRules;
  const std::string digest = laneRulesDigest(rules);
  const std::optional<LaneRuleSetDesired> old = state_ ? std::optional(state_->desired) : std::nullopt;
  // Starts from the old desired value, so branches that assign nothing below keep it.
  LaneRuleSetDesired next = old.value_or(LaneRuleSetDesired{LaneRulesEmbedded{digest}, false, std::nullopt});
  std::vector<std::int64_t> reentries = state_ ? recentReentries(state_->flapReentries, now) : std::vector<std::int64_t>{};
  // Remembered even if the announcement is not adopted below, since engineMin, the size checks and
  // the download look descriptors up by raw hash.
  if (plan.ruleSet) descriptors_[plan.ruleSet->rawSha256] = *plan.ruleSet;

  if (plan.ruleSetInvalid) {
    // A section the client cannot read changes nothing of what is desired.
    recordReason("lane_rule_set_invalid", json{{"rule_set", "lane-dl"}});
    sendAnomaly("invalid", json{{"detail", "rule_set"}});
  } else if (!plan.ruleSet) {
    // No section means the set is withdrawn, so a descriptor still on hold must not be adopted
    // later.
    flapHold_.cancel();
    if (old && old->withdrawn) {
      // Keeps the first withdrawal time. Stamping each update anew would keep pushing back the
      // seven-day forced sweep.
      next = {LaneRulesEmbedded{digest}, true, old->withdrawnAt.value_or(now)};
    } else if (old && ruleSetOf(old->source)) {
      next = {LaneRulesEmbedded{digest}, true, now};
    } else {
      next = {LaneRulesEmbedded{digest}, false, std::nullopt};
    }
  } else {
    const LaneRuleSetDescriptor& announced = *plan.ruleSet;
    const LaneRuleSetRef version = LaneRuleSetRef::fromDescriptor(announced);
    if (const auto* desired = old ? ruleSetOf(old->source) : nullptr) {
      // Generations only move forward here. With 7 desired, 8 replaces it and 6 is ignored; 7 with
      // another raw hash is reported as a conflict and the desired one stays.
      if (announced.generation > desired->generation) {
        next = {version, false, std::nullopt};
      } else if (announced.generation == desired->generation && announced.rawSha256 != desired->rawSha256) {
        recordGenConflict(*desired, announced);
      }
    } else if (!old || !old->withdrawn) {
      // Nothing was withdrawn before, so this adoption is not counted as a re-entry.
      next = {version, false, std::nullopt};
    } else if (static_cast<std::int64_t>(reentries.size()) < kReentryLimit) {
      // With two recent re-entries this becomes the third and the set is adopted. With three
      // already listed, the announcement goes to recordFlap and the embedded rules stay desired.
      reentries.push_back(now);
      next = {version, false, std::nullopt};
    } else {
      recordFlap(announced);
    }
  }
  // Branches that kept the old value may hold the digest of earlier inline rules; an embedded
  // target has to follow the rules of this update.
  if (auto* embedded = std::get_if<LaneRulesEmbedded>(&next.source); embedded && embedded->digest != digest) {
    embedded->digest = digest;
  }
  // The stale clock restarts only on a real change of source. Repeated updates with the same
  // target must not reset the wait, or staleness would not be noticed.
  if (!old || old->source != next.source) {
    if (ruleSetOf(next.source)) {
      staleSince_ = clock().now();
    } else {
      staleSince_.reset();
    }
    staleReported_ = false;
  }
  // The first update has no state to patch, so a base is built from the update itself.
  const LaneRuleSetState base =
      state_.value_or(LaneRuleSetState{next, std::nullopt, std::nullopt, std::nullopt, now, rules, true, {}});
  LaneRuleSetStatePatch patch;
  patch.flapReentries = reentries;
  patch.version = std::optional<std::string>(plan.snapshotVersion);
  patch.confirmedAt = now;
  patch.inlineRules = rules;
  patch.hotReload = plan.hotReload;
  patch.desired = next;
  // scheduleDownload and reconcile take the desired source from state_, so the save comes first.
  co_await saveState(base.copyWith(patch));
  scheduleDownload();
  co_await reconcile();
  reportDaily();
}

void LaneRuleSet::recordGenConflict(const LaneRuleSetRef& desired, const LaneRuleSetDescriptor& announced) {
  // One gate covers both the anomaly and the reason, so repeated conflicts are thinned out
  // together.
  if (!genConflicts_.admit()) return;
  sendAnomaly("gen_conflict", telemetryFields(desired));
  recordReason("lane_rule_set_gen_conflict", json{{"generation", announced.generation},
                                                  {"sha16_desired", sha16(desired.rawSha256)},
                                                  {"sha16_header", sha16(announced.rawSha256)}});
}

void LaneRuleSet::recordFlap(const LaneRuleSetDescriptor& descriptor) {
  const auto stored = state_ ? recentReentries(state_->flapReentries, nowMs()).size() : 0;
  recordReason("lane_rules_flap", json{{"generation", descriptor.generation}, {"reentries", stored}});
  countDaily("flap_count");
  sendAnomaly("flap", appliedFields());
  // The descriptor is not dropped: the hold can hand it to adoptHeld later, unless a withdrawal or
  // a scope change cancels it.
  flapHold_.hold(descriptor);
}

QCoro::Task<void> LaneRuleSet::adoptHeld(LaneRuleSetDescriptor descriptor) {
  co_await ensureLoaded();
  // The hold may end after another update has already adopted a set; then there is nothing left to
  // bring back.
  if (!state_ || !state_->desired.withdrawn) co_return;
  const std::int64_t now = nowMs();
  descriptors_[descriptor.rawSha256] = descriptor;
  staleSince_ = clock().now();
  staleReported_ = false;
  std::vector<std::int64_t> reentries = recentReentries(state_->flapReentries, now);
  // Adoption from the hold counts as a re-entry as well, so three recent entries become four and
  // the next return after a withdrawal is still held while they are recent.
  reentries.push_back(now);
  LaneRuleSetStatePatch patch;
  patch.flapReentries = reentries;
  patch.desired = LaneRuleSetDesired{LaneRuleSetRef::fromDescriptor(descriptor), false, std::nullopt};
  co_await saveState(state_->copyWith(patch));
  scheduleDownload();
  co_await reconcile();
}

// Reports once per waiting period. It has no timer of its own: a failed download or a reconcile
// without the artefact gives it the occasion to look.
void LaneRuleSet::checkStale() {
  if (staleReported_ || !staleSince_ || !state_) return;
  const auto* desired = ruleSetOf(state_->desired.source);
  const auto waited = clock().now() - *staleSince_;
  if (!desired || waited <= kStaleAfter) return;
  // Set before reporting, and cleared when the desired source changes or is applied.
  staleReported_ = true;
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
  if (telemetry_.raiseStale) telemetry_.raiseStale(seconds);
  json fields = appliedFields();
  fields["stale_s"] = seconds;
  sendAnomaly("stale", fields);
  recordReason("lane_rules_stale",
               json{{"generation", desired->generation}, {"sha16", sha16(desired->rawSha256)}, {"stale_s", seconds}});
}

void LaneRuleSet::reportDaily() {
  if (!state_) return;
  json fields;
  const LaneRulesSource target = effectiveTarget();
  if (state_->applied) {
    fields = telemetryFields(state_->applied->source);
    // Compared with the effective target, not the desired one, so a core that cannot take the
    // desired set may still count as ready on what it was given.
    fields["state"] = state_->applied->source == target ? "ready" : "behind";
  } else {
    fields = json{{"ref_kind", refKind(state_->desired.source)}, {"state", "pending"}};
  }
  if (capabilities_ && capabilities_->coreVersion) fields["core_version"] = *capabilities_->coreVersion;
  if (ipSummary_) merge(fields, ipSummary_());
  if (headerCounts_) {
    // Only what came since the last step, so a header is never counted on two days.
    const LaneHeaderCounts now = headerCounts_();
    // Compared before subtracting, so a reading that has not grown adds nothing. With 10 marked
    // and 14 now, 4 are counted and the mark moves to 14.
    if (now.seen > headerMarks_.seen) countDaily("header_seen", static_cast<std::int64_t>(now.seen - headerMarks_.seen));
    if (now.missing > headerMarks_.missing)
      countDaily("header_missing", static_cast<std::int64_t>(now.missing - headerMarks_.missing));
    headerMarks_ = now;
  }
  sendReport("daily", fields);
}

// --- downloads ---

void LaneRuleSet::scheduleDownload() {
  if (!state_) return;
  const auto* desired = ruleSetOf(state_->desired.source);
  if (!desired) return;
  // Copied because the callback may run after state_ has been replaced.
  const LaneRuleSetRef ref = *desired;
  // Without the header trigger or a random source the download is scheduled with no delay.
  const auto jitter = headerTriggered_ && random_ ? std::chrono::milliseconds(random_(kHeaderJitterMs)) : 0ms;
  scheduleDownloadOf(ref.rawSha256, jitter, [this, ref] { startDownload(ref); });
}

void LaneRuleSet::startDownload(const LaneRuleSetRef& ref) { spawnDetached(download(ref), "LaneRuleSet download"); }

QCoro::Task<void> LaneRuleSet::download(LaneRuleSetRef ref) {
  const std::string sha = ref.rawSha256;
  // The target may have changed while the download waited its turn; an outdated one ends here
  // without counting as a failure.
  const auto* desired = state_ ? ruleSetOf(state_->desired.source) : nullptr;
  if (!desired || desired->rawSha256 != sha) co_return;
  const auto described = descriptors_.find(sha);
  // The ref alone is enough for a request, so a download also works when the descriptor is not
  // remembered.
  LaneDownloadRequest request{std::string(kLaneArtefactPathPrefix) + ref.sha256 + ".lrb", ref.sha256, sha,
                              kDefaultDownloadCap, std::nullopt};
  if (described != descriptors_.end()) {
    request.path = downloadPath(described->second);
    // An announced size above zero becomes the limit: 200000 bytes replaces the default 1048576.
    // Zero leaves the default in place.
    if (described->second.bytes > 0) request.maxDownloadBytes = described->second.bytes;
    if (described->second.rawBytes > 0) request.expectedRawBytes = described->second.rawBytes;
  }
  std::function<void(const std::string&, const std::optional<std::string>&)> failed =
      [this, ref](const std::string& code, const std::optional<std::string>& detail) {
        recordDownloadFailure(ref, code, detail);
      };
  co_await runDownload(std::move(request), false, std::move(failed));
}

void LaneRuleSet::recordDownloadFailure(const LaneRuleSetRef& ref, const std::string& code,
                                        const std::optional<std::string>& detail) {
  const auto [wait, first] = countDownloadFailure(ref.rawSha256);
  // The anomaly goes out for the first failure counted for this hash, while the reason with its
  // retry time is recorded at each one.
  if (first) {
    json fields = telemetryFields(ref);
    fields["detail"] = laneDownloadDetail(code);
    sendAnomaly("failed", fields);
  }
  json extras{{"code", code}};
  if (detail) extras["detail"] = *detail;
  extras["generation"] = ref.generation;
  extras["sha16"] = sha16(ref.rawSha256);
  extras["retry_s"] = wait.count();
  recordReason("lane_rule_set_download_failed", extras);
  checkStale();
}

// --- the core ---

QCoro::Task<void> LaneRuleSet::reconcile() {
  co_await ensureLoaded();
  // A local owner keeps this session alive across the awaits, even if session_ is replaced.
  const auto session = session_;
  if (!session || session->notDeclared || !state_ || !state_->hotReload || !session->slot.isSupported()) co_return;
  const LaneRulesSource target = effectiveTarget();
  // The core already has the target. A poll for a different target would now report on something
  // no longer wanted, so it is cancelled.
  if (state_->applied && state_->applied->source == target) {
    if (poll_ && poll_->target != target) cancelPoll();
    co_return;
  }
  // This target has already been handed over and its outcome is being polled; asking again would
  // start a second reload.
  if (poll_ && !poll_->cancelled && poll_->target == target) co_return;
  // A failed target is not tried again under the same session number. A later session has a new
  // number and so may try it once more.
  if (failedAttempts_.contains(laneRuleSetAttemptKey(target, session->number))) co_return;
  const auto* ref = ruleSetOf(target);
  // Embedded rules need no artefact and are handed over at once.
  if (!ref) {
    countDaily("reload_count");
    handleReloadResult(session, target, session->slot.reloadInline(laneDownloadRulesJson(state_->inlineRules).dump()));
    co_return;
  }
  const LaneRuleSetRef version = *ref;
  const bool present = co_await artefactIntact(version, true);
  // The file has to be whole before the core is given its path. If it is not, the download is
  // scheduled and no reload is counted.
  if (!present) {
    scheduleDownload();
    checkStale();
    co_return;
  }
  json options{{"engine_bytes", version.engineBytes}, {"fallback", laneDownloadRulesJson(state_->inlineRules)}};
  // erase both tests and clears the mark, so force_retry goes with one reload after a failure and
  // not with later ones.
  if (forceRetry_.erase(version.rawSha256) > 0) options["force_retry"] = true;
  countDaily("reload_count");
  const auto path = store_->artifactPath(version.rawSha256);
  handleReloadResult(session, target, session->slot.reloadFile(path.string(), version.rawSha256, options.dump()));
}

void LaneRuleSet::handleReloadResult(const std::shared_ptr<LaneRuleSetSession>& session, const LaneRulesSource& target,
                                     std::optional<std::int64_t> code) {
  // 0 means accepted, with the outcome still to be polled. -2 is a deferral that may be asked
  // again, and other codes except -3 are failures. An empty code matches none of these and ends in
  // the last branch with -3.
  if (code == 0) {
    startStatusPoll(session, target);
  } else if (code == -2) {
    recordDeferred(target, "rc_-2");
  } else if (code && *code != -3) {
    recordFailure(session, target, "rc_" + std::to_string(*code));
  } else {
    // Stops reconcile from asking this session again.
    session->notDeclared = true;
    recordReason("lane_rule_set_unsupported", json{{"reason", code ? "rc_-3" : "host"}});
    sendAnomaly("unsupported", json{{"detail", code ? "rc_neg3" : "host"}});
  }
}

void LaneRuleSet::recordFailure(const std::shared_ptr<LaneRuleSetSession>& session, const LaneRulesSource& target,
                                const std::string& code) {
  // Bars this target for the rest of the session, while the force mark below waits for a later
  // attempt at the same file.
  failedAttempts_.insert(laneRuleSetAttemptKey(target, session->number));
  if (const auto* ref = ruleSetOf(target)) forceRetry_.insert(ref->rawSha256);
  recordReason("lane_rule_set_failed", reasonFields(code, target));
  const LaneRuleSetAnomaly anomaly = laneRuleSetFailureAnomaly(code);
  json fields = anomaly.members;
  merge(fields, telemetryFields(target));
  sendAnomaly(anomaly.kind, fields);
}

// Leaves failedAttempts_ untouched, which is the difference from recordFailure: the next reconcile
// may ask again.
void LaneRuleSet::recordDeferred(const LaneRulesSource& target, const std::string& code) {
  recordReason("lane_rule_set_deferred", reasonFields(code, target));
}

void LaneRuleSet::reportTimeout(const LaneRulesSource& target, const RuleSetStatus& status) {
  countDaily("timeout_count");
  json fields = telemetryFields(target);
  fields["last_error"] = "timeout";
  if (auto it = status.raw.find("timeout_count"); it != status.raw.end()) fields["timeout_count"] = *it;
  sendAnomaly("timeout", fields);
}

QCoro::Task<void> LaneRuleSet::pollTick(std::shared_ptr<Poll> poll) {
  // A tick can arrive after its poll was cancelled or replaced, and must then not touch the newer
  // one.
  if (poll->cancelled || poll != poll_) co_return;
  if (poll->session != session_) {
    cancelPoll();
    co_return;
  }
  const auto answer = poll->session->slot.status();
  const auto status = answer ? RuleSetStatus::parse(*answer) : std::nullopt;
  if (!status) {
    // No readable status means the outcome cannot be followed, so the session gets no further
    // reloads.
    poll->session->notDeclared = true;
    poll_.reset();
    co_return;
  }
  const bool finished = co_await evaluateStatus(poll, *status);
  if (finished) {
    // Evaluating may already have cleared poll_ or let another poll take its place; only this
    // tick's own poll is dropped.
    if (poll_ == poll) poll_.reset();
    co_return;
  }
  const auto next = laneStatusPollDelay(clock().now() - poll->started);
  // No further delay means the polling time is used up. It is recorded as deferred, so the same
  // target can be asked for again.
  if (!next) {
    poll_.reset();
    recordDeferred(poll->target, "poll_timeout");
    json fields = telemetryFields(poll->target);
    fields["detail"] = "poll";
    sendAnomaly("timeout", fields);
    co_return;
  }
  armPoll(poll, *next);
}

// Returns true when polling can stop, whether the outcome was good or bad, and false while the
// core is still working.
QCoro::Task<bool> LaneRuleSet::evaluateStatus(std::shared_ptr<Poll> poll, RuleSetStatus status) {
  if (!state_) co_return true;
  const LaneRulesSource target = poll->target;
  const auto* ref = ruleSetOf(target);
  // A file counts as applied only when the core names its raw hash. Inline rules have no hash to
  // compare, so the reported source decides.
  if (status.ready() && ((ref && status.currentSha == ref->rawSha256) || (!ref && status.source == "inline"))) {
    poll_.reset();
    co_await markApplied(target, status, poll->session);
    co_return true;
  }
  if (status.state == "cancelled") co_return true;
  // The status speaks of another file. While the core is busy the poll goes on, as our turn may
  // still come; once it is idle, polling ends without a verdict.
  if (ref && !laneStatusTargets(status, target)) co_return !status.busy();
  if (status.state == "failed") {
    const std::string lastError = status.lastError.value_or("");
    const bool noFallback =
        std::find(status.warnings.begin(), status.warnings.end(), "no_fallback") != status.warnings.end();
    // Tested before the error text, so this warning decides the outcome whatever last error is
    // given.
    if (noFallback) {
      appLog("[LaneRuleSet] Core reports no_fallback for a file request");
      recordFailure(poll->session, target, "no_fallback");
    } else if (ref && status.source == "inline" && status.admission == "fallback_rebuild" && lastError == "headroom") {
      // The core fell back to the inline rules and ran out of room for them too.
      recordFailure(poll->session, target, "fallback_failed");
      LaneRuleSetStatePatch patch;
      // Records the embedded rules as applied with a reason. The reason keeps beginSession from
      // reusing this record as an ordinary success.
      patch.applied = std::optional<LaneRuleSetApplied>(LaneRuleSetApplied{
          LaneRulesEmbedded{laneRulesDigest(state_->inlineRules)}, nowMs(), LaneRuleSetAppliedReason::fallbackFailed});
      co_await saveState(state_->copyWith(patch));
    } else if (lastError == "abi" || lastError == "sha" || lastError == "budget" || lastError == "headroom") {
      recordFailure(poll->session, target, lastError);
    } else if (lastError != "format" || !ref) {
      recordDeferred(target, lastError.empty() ? "failed" : lastError);
      if (lastError == "timeout") reportTimeout(target, status);
    } else {
      const LaneRuleSetRef version = *ref;
      // A format error has two possible causes. If the stored bytes still match, the file itself
      // is unreadable to the core and the target fails; if not, the damaged copy is replaced and
      // the target stays open for another try.
      const bool intact = co_await artefactIntact(version, true);
      if (intact) {
        recordFailure(poll->session, target, "format");
      } else {
        // What the core could not read is not what we stored: fetch it again.
        const bool removed = co_await store_->deleteNamedFile(*store_->fileNameFor(version.rawSha256));
        if (!removed) appLog("[LaneRuleSet] unreadable artefact not removed");
        forceRetry_.insert(version.rawSha256);
        recordDeferred(target, "format_missing");
        scheduleDownload();
      }
    }
    co_return true;
  }
  if (status.state == "timeout") {
    recordDeferred(target, "timeout");
    reportTimeout(target, status);
    co_return true;
  }
  co_return false;
}

QCoro::Task<void> LaneRuleSet::markApplied(LaneRulesSource target, RuleSetStatus status,
                                           std::shared_ptr<LaneRuleSetSession> session) {
  const std::int64_t now = nowMs();
  LaneRuleSetStatePatch patch;
  patch.applied = std::optional<LaneRuleSetApplied>(LaneRuleSetApplied{target, now, std::nullopt});
  // An embedded target leaves the earlier last known good file in place.
  if (const auto* ref = ruleSetOf(target)) {
    patch.lastKnownGood = std::optional<LaneRuleSetLastKnownGood>(LaneRuleSetLastKnownGood{*ref, now});
  }
  co_await saveState(state_->copyWith(patch));
  // Applying a substitute for the desired set does not end the wait for the desired one.
  if (state_->desired.source == target) {
    staleSince_.reset();
    staleReported_ = false;
  }
  recordReason("lane_rule_set_ready", reasonFields("ready", target));
  json fields = telemetryFields(target);
  if (status.state) fields["state"] = *status.state;
  if (status.admission) fields["admission"] = *status.admission;
  for (const char* key : {"build_ms", "build_work", "engine_bytes", "reserve_kb", "reused_kb", "lock_us",
                          "footprint_now_kb", "footprint_peak_kb", "timeout_count", "peak_source"}) {
    if (auto it = status.raw.find(key); it != status.raw.end()) fields[key] = *it;
  }
  const auto retained = status.raw.find("retained");
  // Either sign is enough: a retained flag that is exactly true, or an admission of "retained".
  fields["retained_hit"] = (retained != status.raw.end() && *retained == true) || status.admission == "retained";
  // Measured from the start of the session, not from the reload, so a set loaded late in a session
  // shows a large value.
  fields["ready_after_begin_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock().now() - session->startedAt).count();
  if (capabilities_ && capabilities_->coreVersion) fields["core_version"] = *capabilities_->coreVersion;
  sendReport("ready", fields);
  reportDaily();
  // Passing no status makes the sweep ask the session for a current one, after the new record has
  // been saved.
  co_await sweep(std::nullopt);
}

// --- connect ---

QCoro::Task<LaneRuleSetPlan> LaneRuleSet::connectPlan(LaneRuleSetCapability capability,
                                                      std::vector<LaneDownloadRule> rules,
                                                      std::optional<std::string> scopeKey) {
  // The inline plan is the answer unless the queued body finds a usable file, so its early returns
  // need no handling. The body writes to this local by reference, which holds because the queue is
  // awaited before returning.
  LaneRuleSetPlan plan = inlinePlan(rules);
  auto body = [this, capability, rules, scopeKey, &plan]() -> QCoro::Task<void> {
    co_await ensureLoaded();
    if (scopeKey) co_await checkScope(scopeKey);
    capabilities_ = capability;
    if (!state_) co_return;
    const auto* desired = ruleSetOf(state_->desired.source);
    if (!desired) co_return;
    const LaneRuleSetRef wanted = *desired;
    LaneRuleSetPlanInputs inputs;
    inputs.support = capability;
    inputs.nowMs = nowMs();
    inputs.desiredEngineMin = engineMin(wanted);
    // An engine that is too old cannot use the file, so its bytes are not read. With a minimum of
    // 3 and engine version 2, the desired set stays unconfirmed and the last known good one is
    // looked at instead.
    if (inputs.desiredEngineMin <= capability.engineVersion) inputs.desiredConfirmed = co_await artefactIntact(wanted, true);
    if (const auto lkg = state_->lastKnownGood; lkg && !inputs.desiredConfirmed) {
      inputs.lastKnownGoodEngineMin = engineMin(lkg->ref);
      inputs.lastKnownGoodConfirmed = co_await artefactIntact(lkg->ref, false);
    }
    const LaneRuleSetPlanDecision decision = chooseLaneRuleSetPlan(state_, inputs);
    if (decision.engineUnsupported) {
      sendAnomaly("unsupported", json{{"detail", "engine"}});
      recordReason("lane_rule_set_unsupported", json{{"reason", "engine"},
                                                     {"generation", wanted.generation},
                                                     {"engine_min", inputs.desiredEngineMin},
                                                     {"engine_version", capability.engineVersion}});
    }
    // Connecting does not wait for this download; the plan is built from what is already stored.
    if (decision.fetchDesired) scheduleDownload();
    if (decision.ref) {
      plan = LaneRuleSetPlan{LaneRuleSetFileSource{store_->artifactPath(decision.ref->rawSha256).string(), *decision.ref},
                             rules, decision.ref->engineBytes};
    }
  };
  try {
    co_await queue_.enqueue<void>(std::move(body));
  } catch (...) {
    // A failure to load or read the record must not block connecting, so the plan is set back to
    // the inline rules.
    appLog("[LaneRuleSet] connect plan failed, inline: " + errorTypeName(std::current_exception()));
    plan = inlinePlan(rules);
  }
  LaneRuleSetPlan chosen = plan;
  co_return chosen;
}

QCoro::Task<bool> LaneRuleSet::isDesired(LaneRuleSetDescriptor descriptor) {
  // Answered before the queue is used, so a disabled service does not load its record for this.
  if (!isEnabled()) co_return false;
  bool desired = false;
  auto body = [this, descriptor, &desired]() -> QCoro::Task<void> {
    co_await ensureLoaded();
    const auto* ref = state_ ? ruleSetOf(state_->desired.source) : nullptr;
    // Generation and both digests have to agree; the same generation with other bytes is not the
    // desired set.
    desired = ref && ref->generation == descriptor.generation && ref->rawSha256 == descriptor.rawSha256 &&
              ref->sha256 == descriptor.sha256;
  };
  try {
    co_await queue_.enqueue<void>(std::move(body));
  } catch (...) {
    co_return false;  // a record that cannot be read desires nothing
  }
  co_return desired;
}

QCoro::Task<void> LaneRuleSet::beginSession(LaneArtifactSlot slot, LaneRuleSetPlan plan) {
  // Slot and plan are moved into the closure, as it may run after this function has returned.
  auto body = [this, slot = std::move(slot), plan = std::move(plan)]() -> QCoro::Task<void> {
    co_await ensureLoaded();
    // The old poll belongs to the previous session and must end before session_ is replaced.
    cancelPoll();
    auto session = std::make_shared<LaneRuleSetSession>(
        LaneRuleSetSession{++sessionCounter_, clock().now(), slot, plan, false});
    // Stored before the support check, so the sweep protects the plan's file even when the slot
    // cannot be reloaded.
    session_ = session;
    if (!slot.isSupported()) co_return;
    const auto answer = slot.status();
    const auto status = answer ? RuleSetStatus::parse(*answer) : std::nullopt;
    if (!status) {
      session->notDeclared = true;
      appLog("[LaneRuleSet] lane-dl not declared by this session");
      co_return;
    }
    if (!state_) co_return;
    const LaneRulesSource target = effectiveTarget();
    const LaneRulesSource planned = planRef(plan);
    // The core is already building the wanted target from the connect plan, so it is followed by
    // polling and not asked a second time.
    if (status->busy() && planned == target && laneStatusTargets(*status, target)) {
      startStatusPoll(session, target);
      co_return;
    }
    // Works out what the core is running now. A file is matched by raw hash against the desired
    // source, then the last known good, then the plan; a hash that fits none leaves this empty.
    std::optional<LaneRulesSource> active;
    if (status->ready() && status->source == "file" && status->currentSha) {
      const auto runs = [&status](const LaneRulesSource& source) {
        const auto* ref = ruleSetOf(source);
        return ref && ref->rawSha256 == *status->currentSha;
      };
      if (runs(state_->desired.source)) {
        active = state_->desired.source;
      } else if (state_->lastKnownGood && runs(state_->lastKnownGood->ref)) {
        active = LaneRulesSource(state_->lastKnownGood->ref);
      } else if (runs(planned)) {
        active = planned;
      }
    } else if (status->ready() && status->source == "inline") {
      // Inline rules running although a file was planned means the fallback is in use, so the file
      // must not be recorded as applied.
      active = std::holds_alternative<LaneRuleSetFileSource>(plan.source)
                   ? LaneRulesSource(LaneRulesEmbedded{laneRulesDigest(state_->inlineRules)})
                   : planned;
    }
    LaneRuleSetStatePatch patch;
    if (!active) {
      // An explicitly empty record, so an applied entry from an earlier session does not make
      // reconcile believe the target is in place.
      patch.applied = std::optional<LaneRuleSetApplied>();
    } else {
      // The same source without a reason keeps its old record and with it the earlier ready time.
      const auto& old = state_->applied;
      const LaneRuleSetApplied applied =
          old && old->source == *active && !old->reason ? *old : LaneRuleSetApplied{*active, nowMs(), std::nullopt};
      patch.applied = std::optional<LaneRuleSetApplied>(applied);
      const auto* ref = ruleSetOf(*active);
      if (ref && (!state_->lastKnownGood || state_->lastKnownGood->ref != *ref)) {
        patch.lastKnownGood = std::optional<LaneRuleSetLastKnownGood>(LaneRuleSetLastKnownGood{*ref, applied.readyAt});
      }
    }
    co_await saveState(state_->copyWith(patch));
    if (active) {
      json fields = telemetryFields(*active);
      if (status->state) fields["state"] = *status->state;
      for (const char* key : {"build_ms", "engine_bytes"}) {
        if (auto it = status->raw.find(key); it != status->raw.end()) fields[key] = *it;
      }
      sendReport("ready", fields);
    }
    // Runs after the save, because reconcile compares the target with the applied record just
    // written.
    co_await reconcile();
    co_await sweep(status);
  };
  return runExclusive(std::move(body));
}

void LaneRuleSet::recordUnsupported(const std::string& reason) {
  recordReason("lane_rule_set_unsupported", json{{"reason", reason}});
  sendAnomaly("unsupported", json{{"detail", reason}});
}

QCoro::Task<std::optional<LaneRuleSetPlan>> planLaneRuleSet(LaneRuleSet& service, json capabilities,
                                                            std::vector<LaneDownloadRule> rules, bool functionsBound,
                                                            std::optional<std::string> scopeKey) {
  // When both the capability and the functions are absent, the capability is the reason given. In
  // either case no plan is returned, which differs from the inline plan that connectPlan falls
  // back to.
  const auto capability = laneRuleSetCapability(capabilities);
  if (!capability || !functionsBound) {
    service.recordUnsupported(capability ? "symbols" : "capability");
    co_return std::nullopt;
  }
  LaneRuleSetPlan plan = co_await service.connectPlan(*capability, std::move(rules), std::move(scopeKey));
  co_return plan;
}

QCoro::Task<void> LaneRuleSet::sweep(std::optional<RuleSetStatus> status) {
  if (!state_) co_return;
  if (!status) status = sessionStatus();
  const auto& desired = state_->desired;
  // Seven days after a withdrawal the applied and last known good files lose their protection
  // below. Before that they stay, in case the set returns.
  const bool forced = desired.withdrawn && desired.withdrawnAt && nowMs() - *desired.withdrawnAt >= kForcedSweepAfterMs;
  std::set<std::string> keep;
  const auto keepSource = [&keep](const LaneRulesSource& source) {
    if (const auto* ref = ruleSetOf(source)) keep.insert(ref->rawSha256);
  };
  keepSource(desired.source);
  if (!forced) {
    if (state_->applied) keepSource(state_->applied->source);
    if (state_->lastKnownGood) keep.insert(state_->lastKnownGood->ref.rawSha256);
  }
  // The file of the session's plan and that of a running poll are kept even in a forced sweep,
  // since the core may still be using them.
  if (session_) keepSource(planRef(session_->plan));
  if (poll_) keepSource(poll_->target);
  if (status) {
    // A target hash counts only while the core is working on it or has put it off; the current
    // hash is kept in any state.
    const bool working = status->busy() || status->state == "deferred" || status->state == "build_deferred";
    if (working && status->targetSha) keep.insert(*status->targetSha);
    if (status->currentSha) keep.insert(*status->currentSha);
  }
  co_await sweepStore(std::move(keep), forced);
}

}  // namespace kq
