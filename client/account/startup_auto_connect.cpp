/*
 * Runs the automatic connect after launch as a chain of coroutines. An attempt checks the claim,
 * the settings and the administrator pause, registers a connect intent, and then takes that intent
 * through node fetch, egress recovery, node lookup and the bracketed connect. Failures go through
 * one helper that records an event only while the intent is still pending, so an attempt drained
 * elsewhere ends silently. The coroutines are static and hold the shared parts by value, so they
 * do not depend on the object that started them. The auto-connect window, by contrast, lives in
 * the object, and its timer callback captures it.
 */
#include "client/account/startup_auto_connect.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QtCore/QDebug>

#include "client/foundation/async/timeout.h"
#include "client/foundation/classify/request_ids.h"
#include "client/foundation/platform/platform_profile.h"
#include "client/telemetry/log_redactor.h"

namespace kq {

namespace {

constexpr const char* kStartReason = "startup_auto_connect";

// Debug console only; the application silences it at start-up.
void debugLine(const std::string& line) { qDebug("%s", line.c_str()); }

QCoro::Task<bool> answer(bool value) { co_return value; }

// Holds its own copy of the check: a check that outlasts its bound keeps running after the
// bracket has returned.
QCoro::Task<bool> askBusy(std::function<QCoro::Task<bool>()> isBusy) { co_return co_await isBusy(); }

// An error or the time-out counts as busy.
QCoro::Task<bool> boundedBusy(const EntryPreflightSteps& steps, Clock& clock) {
  // The co_await has to sit inside the try: handing on the task itself would let its error surface
  // in the caller, past this catch.
  try {
    co_return co_await withTimeout(askBusy(steps.isBusy), kEntryPreflightBusyBound, clock);
  } catch (...) {
    co_return true;
  }
}

// The guard is asked before the busy check to spare a wait of up to 500 ms, and again after it
// because the claim may be lost meanwhile; without the second question this would overwrite the
// flag of whoever took over.
QCoro::Task<void> settle(const EntryPreflightSteps& steps, Clock& clock) {
  if (!steps.guard()) co_return;
  const bool busy = co_await boundedBusy(steps, clock);
  if (steps.guard()) steps.setConnectionActive(busy);
}

std::int64_t startupMillisSince(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

void record(const StartupAutoConnectParts& parts, ConnectionSessionEventType type, std::string reason,
            ConnectIntent intent, std::optional<std::int64_t> durationMs = std::nullopt) {
  const auto at = parts.clock.now();
  parts.recordConnectionSession({type, std::move(reason), std::move(intent), at, durationMs});
}

// Ends the attempt as failed, unless a sign-out drained the intent first.
void finish(const StartupAutoConnectParts& parts, const std::string& intentId, std::string reason) {
  // Looks the intent up by id because the caller's copy dates from the registration and lacks the
  // node set later. The copy is taken before the withdrawal, so the event still has its node and
  // creation time.
  const std::optional<ConnectIntent> intent = parts.intents.pending(intentId);
  if (!intent || !parts.intents.withdraw(intentId)) return;
  record(parts, ConnectionSessionEventType::failed, std::move(reason), *intent,
         startupMillisSince(intent->createdAt, parts.clock.now()));
}

}  // namespace

QCoro::Task<std::optional<bool>> runWithEntryPreflight(EntryPreflightSteps steps, Clock& clock) {
  const bool busy = co_await boundedBusy(steps, clock);
  if (steps.guard()) {
    try {
      co_await steps.preflight(busy);
    } catch (...) {
      // The connect goes ahead without a refreshed pool.
    }
  }
  // None tells the caller that the connect was not called, as distinct from false, a connect that
  // ran and failed.
  if (!steps.guard()) co_return std::nullopt;
  steps.setConnectionActive(true);
  if (!steps.guard()) co_return std::nullopt;

  std::optional<bool> connected;
  std::exception_ptr error;
  try {
    connected = co_await steps.connect();
  } catch (...) {
    // C++ allows no co_await in a catch handler, so the error is carried out of it, the flag is
    // settled, and only then is the error rethrown.
    error = std::current_exception();
  }
  co_await settle(steps, clock);
  if (error) std::rethrow_exception(error);
  co_return connected;
}

// The parts hold references to the intents, the claims and the clock, so those three must outlive
// every attempt, not just this object.
StartupAutoConnect::StartupAutoConnect(StartupAutoConnectParts parts)
    : parts_(std::make_shared<const StartupAutoConnectParts>(std::move(parts))) {}

QCoro::Task<void> StartupAutoConnect::autoConnectOnLaunch(int claim) { return attempt(parts_, claim); }

QCoro::Task<void> StartupAutoConnect::checkEgressRecovery() { return resolveEgressRecovery(parts_); }

QCoro::Task<bool> StartupAutoConnect::administratorPaused(Parts parts) {
  try {
    co_return co_await parts->isAdministratorPaused();
  } catch (const std::exception& e) {
    // Without an answer the pause may be in force: no automatic connect.
    debugLine("[AuthGate] Auto-connect on launch skipped: administrator pause unknown: " + LogRedactor::redact(e));
  } catch (...) {
    debugLine("[AuthGate] Auto-connect on launch skipped: administrator pause unknown");
  }
  co_return true;
}

QCoro::Task<void> StartupAutoConnect::attempt(Parts parts, int claim) {
  // Capturing by reference is enough here, as the lambda stays in this frame; connectToLastNode
  // captures by value because its lambda is also handed on as the guard.
  const auto claimActive = [&parts, claim] { return parts->claims.isActive(claim); };
  if (!claimActive() || !parts->autoConnectEnabled()) co_return;
  std::string nodeName = parts->lastUsedNode().value_or("");
  if (nodeName.empty()) co_return;
  // The claim is asked after the awaited pause check, which may have taken a while. The exits up
  // to here leave no event, since no intent is registered yet.
  if (co_await administratorPaused(parts) || !claimActive()) co_return;

  // Read once and passed along, so the recorded intent and the connect use the same mode even if
  // the setting changes during the fetch.
  const RouteMode routeMode = parts->routeMode();
  const ConnectIntent intent = parts->intents.registerIntent(
      PlatformProfile::instance().platformName(), enumWire(routeMode), enumWire(parts->tunnelMode()));
  record(*parts, ConnectionSessionEventType::start, kStartReason, intent);

  std::exception_ptr error;
  try {
    co_await connectToLastNode(parts, claim, intent, std::move(nodeName), routeMode);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return;
  finish(*parts, intent.id, "startup_auto_connect_exception");
  debugLine("[AuthGate] Auto-connect on launch failed (non-fatal): " + LogRedactor::redact(error));
}

QCoro::Task<void> StartupAutoConnect::connectToLastNode(Parts parts, int claim, ConnectIntent intent,
                                                        std::string nodeName, RouteMode routeMode) {
  const auto claimActive = [parts, claim] { return parts->claims.isActive(claim); };
  const auto superseded = [&] { finish(*parts, intent.id, "startup_auto_connect_superseded"); };

  std::vector<ServerNode> nodes = co_await parts->fetchNodes();
  if (!claimActive()) co_return superseded();
  // Passes a copy of the list, because the lookup below still searches it.
  if (!co_await parts->resolveEgressStartupRecovery(nodes)) {
    debugLine("[AuthGate] Auto-connect blocked: transactional egress startup recovery is unresolved");
    co_return finish(*parts, intent.id, "startup_egress_recovery_blocked");
  }
  if (!claimActive()) co_return superseded();

  // Exact, case-sensitive match, first in list order: "hk 1" does not find "HK 1", and of two
  // nodes named "HK 1" the earlier one is taken.
  const auto node = std::find_if(nodes.begin(), nodes.end(), [&](const ServerNode& n) { return n.name() == nodeName; });
  if (node == nodes.end()) co_return finish(*parts, intent.id, "startup_last_node_missing");
  if (!parts->intents.setNode(intent.id, *node)) co_return;  // drained by a sign-out
  if (parts->isTunnelActive()) co_return finish(*parts, intent.id, "startup_already_connected");
  if (!claimActive()) co_return superseded();

  debugLine("[AuthGate] Auto-connecting to last-used node \"" + nodeName + "\" on launch");
  EntryPreflightSteps steps{
      parts->setConnectionActive,
      [parts] { return answer(parts->isTunnelActive() || parts->hasConnectActivity()); },
      parts->entryPoolPreflight,
      claimActive,
      [parts, target = *node, id = intent.id, routeMode] { return parts->connect(target, id, routeMode); },
  };
  const std::optional<bool> connected = co_await runWithEntryPreflight(std::move(steps), parts->clock);
  if (!connected) co_return superseded();
  if (!*connected) co_return finish(*parts, intent.id, "startup_auto_connect_failed");

  // A sign-out that drained the intent during the connect has recorded its end already.
  if (!parts->intents.pending(intent.id)) co_return;
  // No user call runs the attempt, so its claim is an operation of its own, with an op id of its own.
  const std::optional<ConnectIntent> previous = parts->intents.claim(intent.id, newOperationId());
  // One instant closes the replaced session and times the new one, so the two durations meet
  // without a gap.
  const auto now = parts->clock.now();
  if (previous)
    record(*parts, ConnectionSessionEventType::ended, "replaced_by_startup_auto_connect", *previous,
           startupMillisSince(previous->claimedAt.value_or(previous->createdAt), now));
  // Read back from the registry because the local copy lacks the node and the claim data; the id
  // check keeps another intent from being reported as this connect.
  const std::optional<ConnectIntent> claimed = parts->intents.active();
  if (claimed && claimed->id == intent.id)
    record(*parts, ConnectionSessionEventType::connected, kStartReason, *claimed, startupMillisSince(claimed->createdAt, now));
}

QCoro::Task<void> StartupAutoConnect::resolveEgressRecovery(Parts parts) {
  try {
    std::vector<ServerNode> nodes = co_await parts->fetchNodes();
    if (!co_await parts->resolveEgressStartupRecovery(std::move(nodes)))
      debugLine("[AuthGate] Desktop transactional egress recovery is blocked; connection actions remain fail-closed");
  } catch (...) {
    debugLine("[AuthGate] Desktop transactional egress recovery failed closed: " +
              LogRedactor::redact(std::current_exception()));
  }
}

void StartupAutoConnect::openAutoConnectWindow(std::function<void()> onElapsed) {
  // Cancelled first, or the earlier timer would close the new window too soon.
  windowTimer_.cancel();
  windowOpen_ = true;
  windowTimer_ = parts_->clock.singleShot(kAutoConnectWindow, [this, onElapsed = std::move(onElapsed)] {
    // Cleared before the callback, so that a window reopened inside it stays open.
    windowOpen_ = false;
    const auto elapsed = onElapsed;  // the callback may reopen the window, which replaces this closure
    if (elapsed) elapsed();
  });
}

void StartupAutoConnect::closeAutoConnectWindow() {
  windowTimer_.cancel();
  windowOpen_ = false;
}

}  // namespace kq
