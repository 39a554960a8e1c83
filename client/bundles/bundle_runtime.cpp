/*
 * Reads the native core's status text, turns it into a BundleStatus and puts it through
 * applyStatus, the single place where the held status changes. That step keeps an engaged kill
 * switch alive, publishes the row lists and announces transitions. The clear and release methods
 * work through the same step, raising a release permission just before it and dropping it right
 * after. A load or activation that reaches the core ends with a fresh status read, so subscribers
 * need not wait for the poll. The last applied text is remembered to make unchanged polls cheap,
 * and every apply forgets it.
 */
#include "client/bundles/bundle_runtime.h"

#include <algorithm>

#include "client/bundles/zuvavoroz_bundle_calls.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/text_units.h"
#include "client/foundation/values/value_readers.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// The first apply publishes every list, null included; later ones only a changed list.
template <typename T>
void publishRows(ObservableValue<T>& stream, const T& rows, bool first) {
  if (first) {
    // A first list that is null equals the stream's starting value, so set would stay silent; emit
    // tells subscribers that the lists have now been read.
    stream.emit(rows);
  } else {
    stream.set(rows);
  }
}

// A missing policy gives a default state, which is what a release normally carries. The policy's
// sequence is not passed on.
RemoteKillSwitchState remoteState(const std::optional<KillSwitchPolicy>& policy) {
  if (!policy) return {};
  return RemoteKillSwitchState{policy->switchId, policy->reasonCode, policy->userMessage, policy->scope,
                               policy->scopeValue};
}

}  // namespace

std::string KillSwitchEvent::toString() const {
  return std::string("KillSwitchEvent(engaged=") + (engaged ? "true" : "false") +
         ", switchId=" + (policy ? policy->switchId : "null") + ")";
}

BundleRuntime::BundleRuntime(BundleCoreCalls& core, KillSwitchTransitions& transitions, Clock& clock)
    : core_(core), transitions_(transitions), clock_(clock) {}

// The instance is allocated once and never deleted, so no destructor runs at process exit while
// other static objects are being torn down.
BundleRuntime& BundleRuntime::instance() {
  static auto* runtime = new BundleRuntime(ZuvavOrozBundleCalls::instance());
  return *runtime;
}

// Asks the core for its capability document each time, which costs more than the function check
// before it. A core without a document, or whose "bundle_runtime" entry is not an object, counts
// as having no bundle runtime.
bool BundleRuntime::hasBundleRuntime() {
  if (!core_.hasBundleFunctions()) return false;
  std::optional<json> capabilities = core_.capabilities();
  return capabilities && valueAt(*capabilities, "bundle_runtime").is_object();
}

// There are three outcomes: no usable text applies the not-running status, an unchanged text
// returns what is already held, and a new text is parsed and applied. The returned reference
// points into status_, so a caller that needs the old values after another apply must copy them.
const BundleStatus& BundleRuntime::refreshStatus() {
  // A core that answers the text it answered last still runs the bundle runtime it advertised
  // then: only a new text has its capability document built and read again.
  std::optional<std::string> text;
  if (appliedStatusText_ ? core_.hasBundleFunctions() : hasBundleRuntime()) text = core_.statusText();
  // A text that differs from the applied one may come from a core that no longer advertises the
  // runtime, so the capability is asked again before the text is believed.
  if (text && appliedStatusText_ && *text != *appliedStatusText_ && !hasBundleRuntime()) text.reset();
  if (!text) {
    applyStatus(notRunningStatus());
    return currentStatus();
  }
  // The 1 s poll mostly reads what it read last time: the same text applies to the same result,
  // unless a release became allowed since (that apply may drop the held switch).
  if (appliedStatusText_ == *text && !killSwitchReleaseAllowed_) return currentStatus();
  BundleStatus parsed;
  try {
    std::optional<BundleStatus> read = parseBundleStatusText(*text);
    // A text that parses to nothing, like one that throws below, is applied as not running instead
    // of leaving the old running status in place.
    parsed = read ? std::move(*read) : notRunningStatus();
  } catch (const std::exception& e) {
    appLog(std::string("[BundleRuntime] status parse error: ") + errorText(e) +
           " — degrading to notRunning (kill-switch state held)");
    parsed = notRunningStatus();
  }
  applyStatus(std::move(parsed));
  // This must follow applyStatus, which clears the remembered text. It is also set after a parse
  // error, so the same broken text is parsed and logged once, not every second.
  appliedStatusText_ = std::move(*text);
  return currentStatus();
}

// A default status, except that a held switch and its policy are carried over. Losing contact with
// the core therefore never looks like a release.
BundleStatus BundleRuntime::notRunningStatus() const {
  BundleStatus status;
  if (killSwitchEngaged_) {
    status.killSwitchEngaged = true;
    status.killSwitchPolicy = currentStatus().killSwitchPolicy;
  }
  return status;
}

void BundleRuntime::applyStatus(BundleStatus status) {
  appliedStatusText_.reset();  // a status from anywhere else must not be taken for the core's
  // The hold itself: a status without the switch gets it back, with the policy held so far, unless
  // a release is allowed. Example: "ks-9" is held and the core restarts with a plain running
  // status; subscribers then see running true and the switch still engaged.
  if (killSwitchEngaged_ && !status.killSwitchEngaged && !killSwitchReleaseAllowed_) {
    status.killSwitchEngaged = true;
    status.killSwitchPolicy = currentStatus().killSwitchPolicy;
  }
  // Both values are copied out before the status is moved away on the way into status_.
  const bool engaged = status.killSwitchEngaged;
  std::optional<KillSwitchPolicy> policy = status.killSwitchPolicy;
  status_.set(std::move(status));  // thousands of rows: the lists below copy what it holds
  const BundleStatus& applied = currentStatus();
  // The flag flips on the first apply of any origin, so a journaled switch applied before the
  // first core read already uses up the unconditional publish.
  const bool first = !std::exchange(rowsPublished_, true);
  publishRows(protocolTemplates_, applied.protocolTemplates, first);
  publishRows(packetTemplates_, applied.packetTemplates, first);
  publishRows(flowPersonas_, applied.flowPersonas, first);
  publishRows(scenarioPolicies_, applied.scenarioPolicies, first);
  // Only a change between engaged and released goes further. A different policy on a switch that
  // stays engaged reaches status subscribers but raises no kill-switch event.
  if (engaged == lastEngaged_) return;
  // Both flags are set before anything is announced, so a listener that asks killSwitchHeld during
  // the event gets the new answer.
  lastEngaged_ = killSwitchEngaged_ = engaged;
  KillSwitchEvent event{engaged, std::move(policy)};
  appLog("[BundleRuntime] kill-switch transition: " + event.toString());
  events_.emit(event);
  transitions_.publish(KillSwitchTransition{event.engaged, remoteState(event.policy)});
  // During a connect recovery nothing is queued, and ending the recovery does not make up for it;
  // the next disconnect needs a new engagement.
  if (event.engaged && disconnectHandler_ && !connectRecoveryInProgress_) scheduleDisconnect();
}

void BundleRuntime::scheduleDisconnect() {
  // A later turn of the event loop: an apply inside a connect or a fetch never waits for it.
  detail::ensureUiDispatcher();
  detail::postToUiThread([this, alive = std::weak_ptr<int>(alive_)] {
    // Things may have changed since the post: the runtime may be gone, a recovery may have begun
    // or the handler may have been removed. The weak pointer is tested first because the other two
    // checks read members.
    if (!alive.lock() || connectRecoveryInProgress_ || !disconnectHandler_) return;
    // The lambda captures nothing and takes the handler by value, so the coroutine frame owns its
    // copy. Replacing disconnectHandler_ while the task is suspended does not pull the running
    // handler away.
    auto run = [](DisconnectHandler handler) -> QCoro::Task<void> {
      try {
        co_await handler();
        appLog("[BundleRuntime] disconnect handler returned");
      } catch (const std::exception& e) {
        appLog(std::string("[BundleRuntime] disconnect handler threw: ") + errorText(e));
      }
    };
    spawnDetached(run(disconnectHandler_), "bundle kill-switch disconnect");
  });
}

// Gives a reference only when the switch can be named in full. Id and scope are trimmed first, so
// blank text counts as missing, and a sequence must be at least 1.
std::optional<KillSwitchRef> BundleRuntime::engagedKillSwitchRef() const {
  const std::optional<KillSwitchPolicy>& policy = currentStatus().killSwitchPolicy;
  if (!killSwitchEngaged_ || !policy) return std::nullopt;
  std::string id(trimBlank(policy->switchId));
  std::string scope(trimBlank(policy->scope.value_or("")));
  if (id.empty() || policy->sequence <= 0 || scope.empty()) return std::nullopt;
  return KillSwitchRef{id, policy->sequence, scope, std::nullopt};
}

void BundleRuntime::applyJournaledKillSwitch(const BundleEnvelope& envelope) {
  if (!isEngagedKillSwitchEnvelope(envelope)) return;
  // The envelope keeps its sequence beside the payload, while the parser expects it inside the
  // policy. The payload is copied and the sequence added, so the result has the shape of a core
  // status document.
  json policy = envelope["payload"];
  policy["sequence"] = valueAt(envelope, "sequence");
  applyStatus(parseStatus(json{{"running", false}, {"kill_switch_engaged", true}, {"kill_switch_policy", policy}}));
}

// Both the id and the sequence must match the held policy. A late release for sequence 3 therefore
// cannot free the same switch after it was engaged again with sequence 4.
void BundleRuntime::allowReleaseIfCurrent(const std::string& switchId, std::int64_t sequence) {
  const std::optional<KillSwitchPolicy>& policy = currentStatus().killSwitchPolicy;
  if (policy && policy->switchId == switchId && policy->sequence == sequence) killSwitchReleaseAllowed_ = true;
}

// When the ids do not match, no permission is given here and applyStatus puts the held switch back
// into the plain status. Either way the remembered text is gone, so the next refresh reads the
// core in full, and a core that still reports the switch engages it again.
void BundleRuntime::forceReleaseKillSwitch(const std::string& switchId, std::int64_t sequence) {
  allowReleaseIfCurrent(switchId, sequence);
  // The plain not-running status: the held one would carry the switch it is meant to release.
  applyStatus(BundleStatus{});
  killSwitchReleaseAllowed_ = false;
  setRemoteClearBlocked(false);
}

std::int64_t BundleRuntime::clearRemoteKillSwitch(const std::string& switchId, std::int64_t sequence) {
  // A negative sequence becomes 0 before the cast; otherwise -1 would turn into
  // 18446744073709551615.
  std::int64_t rc = core_.clearRemoteKillSwitch(switchId, static_cast<std::uint64_t>(std::max<std::int64_t>(sequence, 0)));
  // Code 1 is the one answer whose error text is kept. Any other code wipes the text of an earlier
  // attempt.
  lastClearError_ = rc == 1 ? core_.lastError() : std::nullopt;
  // The permission has to be there before the refresh: it lets applyStatus drop the switch, and it
  // stops refreshStatus from returning early on an unchanged text.
  if (rc == 0) allowReleaseIfCurrent(switchId, sequence);
  refreshStatus();
  // The permission covers that one read. Left on, it would let any later status without the switch
  // release it.
  killSwitchReleaseAllowed_ = false;
  if (rc == 0) setRemoteClearBlocked(false);
  return rc;
}

// Repeats the engaged event without a transition, so listeners can see the same switch announced
// twice. The flag is set first and is already visible to them. With no switch held, the flag is
// set but nobody is told.
void BundleRuntime::markRemoteClearBlocked() {
  if (remoteClearBlocked_) return;
  setRemoteClearBlocked(true);
  if (!killSwitchEngaged_) return;
  KillSwitchEvent event{true, currentStatus().killSwitchPolicy};
  events_.emit(event);
  transitions_.publish(KillSwitchTransition{true, remoteState(event.policy)});
}

// Acts only on a held switch that has a policy. No id is compared, because the switch goes
// whatever it is called.
void BundleRuntime::releaseForScopeChange() {
  if (!killSwitchEngaged_ || !currentStatus().killSwitchPolicy) return;
  killSwitchReleaseAllowed_ = true;
  applyStatus(BundleStatus{});
  killSwitchReleaseAllowed_ = false;
  setRemoteClearBlocked(false);
}

// Keeps the local flag and the one in transitions_ equal, so changes must go through here.
void BundleRuntime::setRemoteClearBlocked(bool blocked) {
  remoteClearBlocked_ = blocked;
  transitions_.setNeedsCoreUpdate(blocked);
}

Subscription BundleRuntime::subscribeStatus(std::function<void(const BundleStatus&)> listener) {
  return status_.subscribe(std::move(listener));
}

// Besides transitions, listeners receive the repeat from markRemoteClearBlocked, so an engaged
// event does not prove that the switch was free before.
Subscription BundleRuntime::subscribeKillSwitchEvents(std::function<void(const KillSwitchEvent&)> listener) {
  return events_.subscribe(std::move(listener));
}

Subscription BundleRuntime::subscribeProtocolTemplates(
    std::function<void(const std::optional<std::vector<ProtocolTemplateRow>>&)> listener) {
  return protocolTemplates_.subscribe(std::move(listener));
}

Subscription BundleRuntime::subscribePacketTemplates(
    std::function<void(const std::optional<std::vector<PacketTemplateRow>>&)> listener) {
  return packetTemplates_.subscribe(std::move(listener));
}

Subscription BundleRuntime::subscribeFlowPersonas(
    std::function<void(const std::optional<std::vector<FlowPersonaRow>>&)> listener) {
  return flowPersonas_.subscribe(std::move(listener));
}

Subscription BundleRuntime::subscribeScenarioPolicies(
    std::function<void(const std::optional<std::vector<ScenarioPolicyRow>>&)> listener) {
  return scenarioPolicies_.subscribe(std::move(listener));
}

void BundleRuntime::startPeriodicPoll() {
  // Later calls do nothing; a second timer would double the reads and the tick counts.
  if (std::exchange(pollStarted_, true)) return;
  pollTimer_ = clock_.periodic(std::chrono::seconds(1), [this] { pollTick(); });
  appLog("[BundleRuntime] periodic poll started (interval=1000ms)");
}

void BundleRuntime::pollTick() {
  // Skipped ticks are counted here as well, so the ticks that really polled are pollTicks_ minus
  // skippedPollTicks_.
  ++pollTicks_;
  if (pollPredicate_ && !pollPredicate_()) {
    ++skippedPollTicks_;
    return;
  }
  try {
    refreshStatus();
  } catch (const std::exception& e) {
    // The error ends this tick only; the timer stays and the next second tries again.
    appLog(std::string("[BundleRuntime] periodic poll tick threw: ") + errorText(e));
  }
}

QCoro::Task<std::int64_t> BundleRuntime::loadMany(std::string envelopesJson) {
  // The limit is inclusive: 5242880 bytes pass and 5242881 do not. As this is a coroutine, the
  // exception reaches the caller when the task is awaited.
  if (envelopesJson.size() > kBundleLoadCapBytes) {
    throw BundleException("bundle load_many input exceeds 5 MiB cap (" + std::to_string(envelopesJson.size()) +
                          " UTF-8 bytes; " + std::to_string(utf16Length(envelopesJson)) + " UTF-16 units)");
  }
  co_return co_await runCoreCall("loadMany", std::move(envelopesJson), true);
}

QCoro::Task<std::int64_t> BundleRuntime::activate(std::string bundleId) {
  co_return co_await runCoreCall("activate", std::move(bundleId), false);
}

// The shared path of loadMany and activate. The early exits return without touching the status;
// once the core has been called, the status is read again whether it succeeded or not.
QCoro::Task<std::int64_t> BundleRuntime::runCoreCall(const char* operation, std::string argument, bool isLoad) {
  if (!core_.hasBundleFunctions()) co_return kBundleFunctionsMissing;
  if (!core_.hasLibraryPath()) {
    appLog(std::string("[BundleRuntime] ") + operation +
           " aborted: libraryPath null after hasBundleRuntime check — bindings initialise contract violated");
    co_return -1;
  }
  // The key goes in before the load, and only for loads. A missing or refused key does not stop
  // the load.
  if (isLoad) co_await ensureSessionKey();
  // Two statements: g++ 12 mis-destroys a co_await inside a conditional expression.
  BundleCallResult result;
  if (isLoad) {
    result = co_await core_.loadMany(std::move(argument));
  } else {
    result = co_await core_.activate(std::move(argument));
  }
  if (result.rc < 0) {
    appLog(std::string("[BundleRuntime] ") + operation + " failed: rc=" + std::to_string(result.rc) +
           " last_error=" + result.lastError);
  }
  refreshStatus();
  co_return result.rc;
}

QCoro::Task<void> BundleRuntime::ensureSessionKey() {
  if (!sessionKeyProvider_) co_return;
  std::optional<std::string> key;
  try {
    key = co_await sessionKeyProvider_();
  } catch (const std::exception& e) {
    appLog(std::string("[BundleRuntime] session-key provider threw: ") + errorText(e) +
           " — LKG device key NOT installed this cycle");
    co_return;
  }
  // An absent or empty key is not handed to the core, so whatever key it has stays.
  if (!key || key->empty()) co_return;
  // Only -1 is logged. A core without the key function answers kBundleFunctionsMissing, which
  // passes in silence.
  if (setSessionKey(*key) == -1) {
    appLog("[BundleRuntime] setSessionKey rc=-1 last_error=" + core_.lastError().value_or("null") +
           " — LKG persistence may be skipped (device_key_unavailable)");
  }
}

std::int64_t BundleRuntime::setSessionKey(const std::string& keyHex) {
  if (!core_.hasSessionKeyFunction()) return kBundleFunctionsMissing;
  return core_.setSessionKey(keyHex);
}

// Unlike ensureSessionKey, this reports the outcome: true needs a key from the provider and the
// answer 0 from the core.
QCoro::Task<bool> BundleRuntime::installRecoverySessionKey() {
  if (!sessionKeyProvider_) co_return false;
  std::optional<std::string> key;
  try {
    key = co_await sessionKeyProvider_();
  } catch (const std::exception& e) {
    appLog(std::string("[BundleRuntime] recovery session key unavailable: ") + errorText(e));
    co_return false;
  }
  if (!key || key->empty()) co_return false;
  co_return setSessionKey(*key) == 0;
}

std::int64_t BundleRuntime::updateClientIdentity(const std::optional<std::string>& airportId,
                                                 const std::optional<std::string>& authAccountHash,
                                                 const std::optional<std::string>& userEmail,
                                                 const std::optional<std::string>& nodeId) {
  // Three cases: absent keeps the field, empty clears it, and other text replaces it.
  auto store = [](std::optional<std::string>& field, const std::optional<std::string>& value) {
    if (!value) return;
    field = value->empty() ? std::nullopt : value;
  };
  store(identity_.airportId, airportId);
  store(identity_.authAccountHash, authAccountHash);
  store(identity_.userEmail, userEmail);
  store(identity_.nodeId, nodeId);
  // The fields are stored before this check, so an identity given to a core without the group is
  // kept and can be sent later by reapplyClientIdentity.
  if (!core_.hasBundleFunctions()) return kBundleFunctionsMissing;
  json document = json::object();
  auto put = [&](const char* key, const std::optional<std::string>& value) {
    // Cleared fields are left out of the document rather than sent as null or empty text.
    if (value && !value->empty()) document[key] = *value;
  };
  put("auth_account_hash", identity_.authAccountHash);
  put("user_email", identity_.userEmail);
  put("airport_id", identity_.airportId);
  put("node_id", identity_.nodeId);
  std::int64_t rc = core_.setClientIdentity(document.dump());
  if (rc != 0 && rc != kBundleFunctionsMissing) {
    appLog("[BundleRuntime] updateClientIdentity rc=" + std::to_string(rc) +
           " — kill_switch@1 scope match may behave incorrectly");
  }
  return rc;
}

std::int64_t BundleRuntime::clearClientIdentity() {
  identity_ = BundleClientIdentity{};
  // Desktop has no core host to tell that the switch may have changed.
  core_.setSessionKeyGuarded("");
  // The key call above comes before this check, so it is made even when the bundle group is
  // missing.
  if (!core_.hasBundleFunctions()) return kBundleFunctionsMissing;
  return core_.setClientIdentity("{}");
}

}  // namespace kq
