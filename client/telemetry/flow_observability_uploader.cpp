/*
 * Moves closed flows from the core to the panel, one batch at a time. Timers and callers go
 * through uploadPending, which admits one run; runPasses then restores stored state, passes
 * earlier acknowledgements to the core, and fetches, stores, sends and acknowledges. A batch is
 * stored before it is sent and settled in the outbox before the core hears of it, so an
 * interruption leads to a repeat under the same payload id, not to a loss. restart raises
 * generation_, and work resuming from a wait compares its own number and gives up if it is
 * outdated.
 */
#include "client/telemetry/flow_observability_uploader.h"

#include <algorithm>

#include "client/foundation/async/detached.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/sha256_text.h"
#include "client/telemetry/flow_observability_outbox.h"
#include "client/telemetry/flow_outbox_file.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Matches kFlowBatchMaxEvents, so a fetch does not ask for more flows than one batch can take.
constexpr int kFlowsPerBatch = 200;
constexpr int kPassesPerRun = 8;
// The last pass has to find the core empty, so a successful drain acknowledges at most 63 answers,
// or 12600 flows at 200 each.
constexpr int kDrainPasses = 64;
constexpr std::size_t kAcknowledgeChunk = 200;

// The record keys of every flow in a drain answer, or none when the answer is not one.
std::optional<std::vector<std::string>> drainKeysOf(const json& flows) {
  // One unusable flow voids the whole answer: without its key it could not be acknowledged and
  // would stay in the core, so the drain could not finish.
  std::vector<std::string> keys;
  for (const auto& flow : flows) {
    if (!flow.is_object() || !flow.contains("flow_id") || !flow["flow_id"].is_string()) return std::nullopt;
    auto id = normalisedFlowId(flow);
    if (!id) return std::nullopt;
    keys.push_back(flowRecordKey(*id, flowRecordRevision(flow)));
  }
  return keys;
}

}  // namespace

// The zero bytes keep the parts apart: "ab" with "c" and "a" with "bc" would otherwise give the
// same text. The first 32 hex digits of the hash, 128 bits, have the form a batch accepts as its
// account scope.
std::string flowAccountScope(const std::string& airportId, const std::string& userId) {
  if (airportId.empty() || userId.empty()) throw ArgumentError("airportId and userId must be non-empty");
  std::string material = "tessoran/flow-observability/account/v2";
  material += '\0';
  material += airportId;
  material += '\0';
  material += userId;
  return sha256Hex(material).substr(0, 32);
}

FlowObservabilityUploader::FlowObservabilityUploader(Deps deps)
    : deps_(std::move(deps)), gate_(deps_.clock, deps_.random) {}

// The list keeps the keys in order of arrival, and the index maps each key to its place there, so
// forgetting a key needs no search. A key already known keeps its old place.
void FlowObservabilityUploader::rememberAcknowledged(const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    if (acknowledgedIndex_.count(key)) continue;
    acknowledgedIndex_[key] = acknowledged_.insert(acknowledged_.end(), key);
  }
  // The oldest keys go first: 4000 held and 200 new ones make 4200, so the first 104 are dropped
  // from both the index and the list.
  while (acknowledged_.size() > kFlowAcknowledgedKeysCap) {
    acknowledgedIndex_.erase(acknowledged_.front());
    acknowledged_.pop_front();
  }
}

void FlowObservabilityUploader::forgetAcknowledged(const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    auto it = acknowledgedIndex_.find(key);
    if (it == acknowledgedIndex_.end()) continue;
    // The list entry goes first, because its iterator is stored in the index entry that is erased
    // next.
    acknowledged_.erase(it->second);
    acknowledgedIndex_.erase(it);
  }
}

void FlowObservabilityUploader::armRetry() {
  // A timer that is already running stays as it is, so repeated requests while the gate is closed
  // do not push the retry further away.
  if (retry_.active()) return;
  // Rounded up, since a timer that fired a fraction of a millisecond early would find the gate
  // still closed.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(gate_.remaining());
  retry_ = deps_.clock.singleShot(wait, [this] { spawnDetached(uploadPending(), "flow upload retry"); });
}

void FlowObservabilityUploader::armUploadSoon() {
  if (uploadSoon_.active()) return;
  const auto wait = 500ms + std::chrono::milliseconds(deps_.random(2500));
  uploadSoon_ = deps_.clock.singleShot(wait, [this] { spawnDetached(uploadPending(), "flow upload"); });
}

void FlowObservabilityUploader::schedulePeriodic() {
  periodic_.cancel();
  // A draw of 30 gives 120 seconds. The random part keeps clients from uploading in step.
  const auto wait = std::chrono::milliseconds(90s) + std::chrono::seconds(deps_.random(120));
  periodic_ = deps_.clock.singleShot(wait, [this] { spawnDetached(periodicRun(), "flow periodic upload"); });
}

// The next period is armed only after the upload has ended, so a slow one is not overtaken by its
// successor. Without a core the chain stops, and attachCore starts it again.
QCoro::Task<void> FlowObservabilityUploader::periodicRun() {
  co_await uploadPending();
  if (core_ && core_->fetch) schedulePeriodic();
}

void FlowObservabilityUploader::uploadNowAndFollowUp() {
  // Replaces a follow-up from an earlier call. The second upload picks up flows that close after
  // the first one has fetched.
  followUp_.cancel();
  spawnDetached(uploadPending(), "flow upload");
  followUp_ = deps_.clock.singleShot(kFollowUpDelay, [this] { spawnDetached(uploadPending(), "flow follow-up upload"); });
}

void FlowObservabilityUploader::logFailure() {
  // Reads the gate, so it must come after recordFailure or it would log the previous count and
  // delay.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(gate_.remaining()).count();
  appLog("[FlowObservability] upload failed (failures=" + std::to_string(gate_.failureCount()) + "), next attempt in " +
         std::to_string(wait) + " ms");
}

QCoro::Task<void> FlowObservabilityUploader::uploadPending() {
  if (!core_ || !core_->fetch) co_return;
  if (uploading_) {
    // The run under way may have fetched before this request's flows: it starts one more soon after.
    moreToDo_ = true;
    co_return;
  }
  if (!gate_.isOpen()) {
    armRetry();
    co_return;
  }
  // Set before the first wait, so a call that arrives while this run is suspended sees it. Errors
  // are caught below, which lets the flag be cleared after a failed run too.
  uploading_ = true;
  moreToDo_ = false;
  const auto generation = generation_;
  try {
    co_await runPasses(generation, core_.get());
  } catch (const std::exception& e) {
    appLog(std::string("[FlowObservability] upload deferred: ") + e.what());
  }
  uploading_ = false;
  if (moreToDo_ && core_ && core_->fetch) armUploadSoon();
}

QCoro::Task<void> FlowObservabilityUploader::runPasses(std::uint64_t generation, const CoreOps* noted) {
  if (!co_await restoreOnce(generation)) co_return;
  // The restore may have waited, and the core may have been removed or replaced meanwhile. The
  // pointer serves only for comparison.
  if (core_.get() != noted) co_return;
  // This copy keeps the functions alive across the waits below even when core_ is cleared.
  const Core core = core_;
  for (int pass = 0; pass < kPassesPerRun; ++pass) {
    // Keys the core has not yet taken go first, since it could otherwise hand out the same flows
    // again.
    if (!co_await flushCoreAcknowledgements(generation)) {
      moreToDo_ = true;
      co_return;
    }
    // A batch left from a failed send or restored from the file is sent again as it is, under its
    // payload id, and nothing new is fetched.
    if (!pending_) {
      const auto scope = deps_.accountScope();
      if (!scope) co_return;
      const auto text = co_await core->fetch(kFlowsPerBatch);
      // The scope is read again because the account may have changed during the fetch, and these
      // flows would then be stored under the wrong one.
      if (generation_ != generation || deps_.accountScope() != scope) co_return;
      FlowBatchContext context;
      context.accountScope = *scope;
      context.alreadyAcknowledged = [this](const std::string& key) { return acknowledgedIndex_.count(key) > 0; };
      context.acknowledgementAvailable = static_cast<bool>(core->acknowledge);
      context.source = flowBatchSource(deps_.appVersion, coreVersion_, deps_.platform);
      auto batch = buildBatch(text.value_or(""), context);
      if (!batch) co_return;
      // Must succeed before the send: after a crash the stored copy is what allows a repeat with
      // the same payload id.
      co_await deps_.outbox.putPending(validateFlowBatch(batch->toJson()));
      if (generation_ != generation) co_return;
      pending_ = std::move(batch);
    }

    json response;
    try {
      response = co_await deps_.send(pending_->uploadBody());
    } catch (...) {
      const auto error = std::current_exception();
      gate_.recordFailure(retryAfterOf(error, deps_.clock.now()));
      logFailure();
      armRetry();
      // pending_ stays set, so the retry sends the same batch. uploadPending catches the exception
      // and logs it.
      throw;
    }
    if (generation_ != generation) co_return;
    const auto outcome = evaluateFlowBatchResponse(response, pending_->events.size());
    // An answer that does not settle the batch is treated like a failed send, only without a delay
    // asked for by the panel.
    if (!outcome) {
      gate_.recordFailure(std::nullopt);
      logFailure();
      armRetry();
      throw StateError("middleware did not give the flow batch a durable terminal disposition");
    }
    gate_.reset();

    // A copy, because restart may clear pending_ during the waits that follow.
    const FlowBatch sent = *pending_;
    co_await deps_.outbox.acknowledge(sent.payloadId);
    if (generation_ != generation) co_return;
    // From here until the core confirms, the remembered keys keep these flows out of the next
    // batch. With a core that cannot acknowledge they stay remembered.
    rememberAcknowledged(sent.recordKeys);
    const bool coreTook = core->acknowledge ? co_await core->acknowledge(sent.recordKeys) : false;
    if (generation_ != generation) co_return;
    if (coreTook) forgetAcknowledged(sent.recordKeys);
    pending_.reset();
    // The check prevents unsigned wrap-around: a total of 300 with 200 sent leaves 100, while 150
    // with 200 sent gives 0.
    const auto remaining = sent.pendingTotal > sent.events.size() ? sent.pendingTotal - sent.events.size() : 0;
    appLog("[FlowObservability] uploaded " + std::to_string(outcome->accepted) +
           " close summaries; permanently rejected " + std::to_string(outcome->rejected));
    if (!sent.exactAckSupported || remaining == 0) co_return;
    moreToDo_ = true;
    // The core still holds the flows just sent, so another pass now would meet the same refusal.
    // The upload armed by moreToDo_ tries again later.
    if (!coreTook) co_return;
    Completer<void> turn;  // one turn of the event loop between passes
    turn.completeLater();
    co_await turn.future();
    if (generation_ != generation) co_return;
  }
}

QCoro::Task<bool> FlowObservabilityUploader::flushCoreAcknowledgements(std::uint64_t generation) {
  if (!core_ || !core_->acknowledge || acknowledged_.empty()) co_return true;
  const Core core = core_;
  // Works on a copy, because forgetAcknowledged removes entries from the list during the loop.
  const std::vector<std::string> all(acknowledged_.begin(), acknowledged_.end());
  for (std::size_t i = 0; i < all.size(); i += kAcknowledgeChunk) {
    const std::vector<std::string> chunk(all.begin() + static_cast<std::ptrdiff_t>(i),
                                         all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), i + kAcknowledgeChunk)));
    const bool ok = co_await core->acknowledge(chunk);
    if (!ok || generation_ != generation) co_return false;
    // Forgotten chunk by chunk: 450 keys go as 200, 200 and 50, and a refusal of the last leaves
    // only those 50 to repeat.
    forgetAcknowledged(chunk);
  }
  co_return true;
}

// Answers whether the run may go on (false: abandoned for a newer generation).
QCoro::Task<bool> FlowObservabilityUploader::restoreOnce(std::uint64_t generation) {
  const auto scope = deps_.accountScope();
  // Without a signed-in account nothing is restored and restored_ stays false, so a later run with
  // a scope still reads the file.
  if (restored_ || !scope) co_return true;
  // A file that cannot be read belongs to no known account: it is handled like state of an
  // unknown account, so that it neither blocks every later run nor lets its flows cross accounts.
  std::optional<FlowOutboxState> state;
  try {
    state = co_await deps_.outbox.load();
  } catch (const FlowOutboxUnreadable& e) {
    appLog(std::string("[FlowObservability] outbox unreadable, discarded: ") + e.what());
  } catch (const ArgumentError& e) {
    appLog(std::string("[FlowObservability] outbox unreadable, discarded: ") + e.what());
  }
  if (generation_ != generation) co_return false;

  if (state && (state->nothingStored() || state->scope == scope)) {
    // The braces build a separate vector, so erasing from the list does not disturb the keys being
    // walked. The stored keys then replace those in memory.
    forgetAcknowledged({acknowledged_.begin(), acknowledged_.end()});
    rememberAcknowledged(state->acknowledgedKeys);
    if (state->pending) {
      auto batch = FlowBatch::fromJson(*state->pending, core_ && core_->acknowledge);
      const auto storedId = (*state->pending)["payload_id"].get<std::string>();
      // Sanitising again changed the events, so the file has to take over the new id before the
      // send; the later acknowledgement names that id.
      if (batch.payloadId != storedId) {
        co_await deps_.outbox.replacePending(storedId, validateFlowBatch(batch.toJson()));
        if (generation_ != generation) co_return false;
      }
      pending_ = std::move(batch);
    }
    restored_ = true;
    co_return true;
  }

  const Core core = core_;
  // What the core still holds may belong to the other account as well, so it is discarded along
  // with the file.
  const bool drained = co_await drainCoreFlows(generation, core);
  if (generation_ != generation) co_return false;
  co_await deps_.outbox.reset();
  if (generation_ != generation) co_return false;
  forgetAcknowledged({acknowledged_.begin(), acknowledged_.end()});
  pending_.reset();
  // With possibly foreign flows left in the core, uploading stops until attachCore has drained a
  // core. Clearing core_ also ends the calling run at its pointer comparison.
  if (!drained) {
    core_.reset();
    periodic_.cancel();
    disabled_ = true;
  }
  restored_ = true;
  co_return true;
}

// Empties the core by acknowledging flows without uploading them. True means that there was no
// core to read or that it reported an empty list; a refusal, an unreadable answer, an exception or
// running out of passes or time gives false.
QCoro::Task<bool> FlowObservabilityUploader::drainCoreFlows(std::uint64_t generation, Core core) {
  if (!core || !core->fetch) co_return true;
  if (!core->acknowledge) co_return false;
  const auto deadline = deps_.clock.monotonicNow() + kDrainBudget;
  try {
    for (int pass = 0; pass < kDrainPasses; ++pass) {
      const auto text = co_await core->fetch(kFlowsPerBatch);
      if (generation_ != generation || !text || text->empty()) co_return false;
      const json doc = json::parse(*text, nullptr, false);
      if (doc.is_discarded() || !doc.is_object() || !doc.contains("flows") || !doc["flows"].is_array()) co_return false;
      if (doc["flows"].empty()) co_return true;
      const auto keys = drainKeysOf(doc["flows"]);
      // The time is checked before acknowledging, so an answer that arrives past the budget is
      // left in the core.
      if (!keys || deps_.clock.monotonicNow() >= deadline) co_return false;
      const bool ok = co_await core->acknowledge(*keys);
      if (!ok || generation_ != generation) co_return false;
    }
  } catch (const std::exception& e) {
    appLog(std::string("[FlowObservability] drain failed: ") + e.what());
  }
  co_return false;
}

QCoro::Task<void> FlowObservabilityUploader::restart() {
  // Raised before the first wait, so runs already under way see that they are outdated when they
  // resume.
  const auto generation = ++generation_;
  followUp_.cancel();
  uploadSoon_.cancel();
  // With core_ empty, uploadPending returns at once, so no upload starts while the old flows are
  // being discarded.
  const Core kept = std::exchange(core_, nullptr);
  const bool drained = co_await drainCoreFlows(generation, kept);
  if (generation_ != generation) co_return;
  forgetAcknowledged({acknowledged_.begin(), acknowledged_.end()});
  pending_.reset();
  // Marked as restored so that a later run does not read the old account's file back in.
  restored_ = true;
  co_await deps_.outbox.reset();
  if (generation_ != generation) co_return;
  if (drained) {
    core_ = kept;
  } else {
    periodic_.cancel();
    disabled_ = true;
  }
}

QCoro::Task<bool> FlowObservabilityUploader::isDrained(std::chrono::steady_clock::time_point deadline) {
  // Checks the cheapest source first: memory, then the file, then the core.
  if (pending_ || deps_.clock.monotonicNow() >= deadline) co_return false;
  try {
    const auto state = co_await deps_.outbox.load();
    if (state.pending) co_return false;
    if (!core_ || !core_->fetch) co_return true;
    const Core core = core_;
    // One flow is enough to tell whether the core is empty. Text that cannot be parsed is no
    // object and counts as not drained.
    const auto text = co_await core->fetch(1);
    if (!text) co_return false;
    const json doc = json::parse(*text, nullptr, false);
    co_return doc.is_object() && doc.contains("flows") && doc["flows"].is_array() && doc["flows"].empty();
  } catch (const std::exception&) {
    co_return false;
  }
}

QCoro::Task<bool> FlowObservabilityUploader::flushBeforeAccountBoundary() {
  const auto deadline = deps_.clock.monotonicNow() + kBoundaryFlushBudget;
  const auto pause = [&] {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - deps_.clock.monotonicNow());
    // With 60 ms left the pause is 25 ms, with 0.4 ms left it is 1 ms, so the loop polls without
    // spinning.
    return std::clamp(left, 1ms, 25ms);
  };
  while (deps_.clock.monotonicNow() < deadline) {
    const auto left = deadline - deps_.clock.monotonicNow();
    if (!gate_.isOpen()) {
      const auto wait = gate_.remaining();
      // When the gate opens only at or after the deadline no upload can happen in time, so the
      // answer is given without waiting.
      if (wait >= left) co_return false;
      co_await deps_.clock.sleep(std::chrono::ceil<std::chrono::milliseconds>(wait));
      continue;
    }
    if (uploading_) {
      co_await deps_.clock.sleep(pause());
      continue;
    }
    co_await uploadPending();
    if (uploading_) continue;
    if (co_await isDrained(deadline)) co_return true;
    co_await deps_.clock.sleep(pause());
  }
  co_return false;
}

QCoro::Task<void> FlowObservabilityUploader::resetForAccountBoundary() {
  // Callers that arrive while a reset is running wait for that one instead of starting a second.
  if (!reset_ || reset_->isDone()) reset_.emplace(restart());
  co_await *reset_;
}

QCoro::Task<void> FlowObservabilityUploader::attachCore(AcknowledgeFlows acknowledge, FetchPendingFlows fetch,
                                                        std::string coreVersion) {
  // A running reset puts the previous core back when it ends, which would overwrite one attached
  // before then.
  if (reset_ && !reset_->isDone()) {
    try {
      co_await *reset_;
    } catch (const std::exception&) {
      // the reset's own caller reports it
    }
  }
  const auto generation = generation_;
  auto ops = std::make_shared<const CoreOps>(CoreOps{std::move(fetch), std::move(acknowledge)});
  // After a failed drain only a core that can acknowledge, and that has been emptied, turns
  // uploading on again, so old flows do not reach the new account.
  if (disabled_) {
    if (!ops->acknowledge) {
      appLog("[FlowObservability] uploader remains disabled after legacy account boundary");
      co_return;
    }
    core_ = ops;
    const bool drained = co_await drainCoreFlows(generation, ops);
    if (generation_ != generation) co_return;
    if (!drained) {
      core_.reset();
      co_return;
    }
    disabled_ = false;
  }
  core_ = ops;
  // flowBatchSource leaves out an invalid version text, so its result doubles as the check; an
  // invalid version is kept as an empty one.
  coreVersion_ = flowBatchSource("", coreVersion, "").contains("core_version") ? coreVersion : "";
  // When the periodic timer is already running, attaching only swaps the core and leaves the next
  // upload to that timer.
  if (!periodic_.active()) {
    schedulePeriodic();
    co_await uploadPending();
  }
}

}  // namespace kq
