/*
 * Checks the local proxy ports before a connect and turns the probe's result into a decision, a
 * diagnostic record and, for some conflicts, a prompt. preflightLocalPorts runs the probe with
 * callbacks into the host and returns a port map to go on with, or none to stop the connect. The
 * latest report and the pending prompt sit in two process-wide slots, and readers pass a start
 * time so that older records are left out. The slots have no lock, so their users must share one
 * thread.
 */
#include "client/connection/port_preflight.h"

#include "client/foundation/async/clock.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/log/diag_breadcrumbs.h"

namespace kq {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// A local static is built on first use, so it does not depend on the order of static
// initialisation. Callers write the slot through the returned reference.
std::optional<PortPreflightReport>& reportSlot() {
  static std::optional<PortPreflightReport> slot;
  return slot;
}
std::optional<PortConflictPrompt>& promptSlot() {
  static std::optional<PortConflictPrompt> slot;
  return slot;
}

std::string joined(const std::vector<int>& ports, const char* separator) {
  std::string out;
  for (int port : ports) {
    if (!out.empty()) out += separator;
    out += std::to_string(port);
  }
  return out;
}

// Pairs come out in ascending order of the original port, as the map sorts them:
// "21080->21085,21081->21086".
std::string remapText(const std::map<int, int>& remap) {
  std::string out;
  for (const auto& [from, to] : remap) {
    if (!out.empty()) out += ",";
    out += std::to_string(from) + "->" + std::to_string(to);
  }
  return out;
}

}  // namespace

// The first three keys are present in each result. The others appear only when their value is
// known, so a missing key means unknown and not zero.
nlohmann::ordered_json PortPreflightReport::toDetails() const {
  nlohmann::ordered_json d = {{"port_action", action}, {"port_retry_count", attempts}, {"port_wait_ms", waitedMs}};
  if (errorCode) d["port_errno"] = *errorCode;
  if (bind) d["port_bind_address"] = *bind;
  if (ownerClass) d["port_owner"] = std::string(enumWire(*ownerClass));
  if (previousSessionMs) d["prev_session_ms"] = *previousSessionMs;
  if (sinceDisconnectMs) d["since_disconnect_ms"] = *sinceDisconnectMs;
  return d;
}

PortPreflightReport buildPortPreflightReport(const PortPreflightResult& result, system_clock::time_point createdAt,
                                             std::optional<system_clock::time_point> disconnectedAt,
                                             std::optional<milliseconds> lastSessionDuration) {
  PortPreflightReport report;
  report.createdAt = createdAt;
  report.action = result.action;
  report.attempts = result.attempts;
  report.waitedMs = result.elapsed.count();
  report.errorCode = result.errorCode;
  report.bind = result.bind;
  report.ownerClass = result.ownerClass;
  if (lastSessionDuration) report.previousSessionMs = lastSessionDuration->count();
  // Taken from the wall clock, so the value can be negative when the clock was set back after the
  // disconnect.
  if (disconnectedAt)
    report.sinceDisconnectMs = std::chrono::duration_cast<milliseconds>(createdAt - *disconnectedAt).count();
  return report;
}

// A report made exactly at the given time still counts. The caller gets a copy, and an older
// report stays in the slot.
std::optional<PortPreflightReport> lastPortPreflightReport(system_clock::time_point since) {
  const auto& slot = reportSlot();
  if (!slot || slot->createdAt < since) return std::nullopt;
  return slot;
}

// Reading does not use up the prompt: it stays until it is cleared or the next pre-check begins.
std::optional<PortConflictPrompt> pendingPortConflictPrompt(system_clock::time_point since) {
  const auto& slot = promptSlot();
  if (!slot || slot->createdAt < since) return std::nullopt;
  return slot;
}

void clearPendingPortConflictPrompt() { promptSlot().reset(); }

void clearPortPreflightRecordsForTesting() {
  reportSlot().reset();
  promptSlot().reset();
}

// Builds the one-line summary that the log messages share; unknown values read "null", as in
// "action=none attempts=1 waited_ms=0 errno=null bind=null owner=null".
std::string portPreflightDetail(const PortPreflightResult& result) {
  const auto orNull = [](const auto& value) -> std::string {
    if (!value) return "null";
    // Must be a compile-time choice: std::to_string takes no string, so an ordinary if would not
    // compile for the bind address.
    if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, std::string>) return *value;
    else return std::to_string(*value);
  };
  return "action=" + result.action + " attempts=" + std::to_string(result.attempts) +
         " waited_ms=" + std::to_string(result.elapsed.count()) + " errno=" + orNull(result.errorCode) +
         " bind=" + orNull(result.bind) +
         " owner=" + (result.ownerClass ? std::string(enumWire(*result.ownerClass)) : std::string("null"));
}

// The host is used after the await and must outlive the task; the request and the environment are
// the coroutine's own. An empty map means "go on with the ports as requested", while none means
// "do not connect".
QCoro::Task<std::optional<std::map<int, int>>> preflightLocalPorts(PortPreflightHost& host,
                                                                   PortPreflightRequest request,
                                                                   PortProbeEnvironment environment) {
  // A prompt from an earlier attempt must not show up during this one. The old report, by
  // contrast, stays until the new result is known.
  promptSlot().reset();
  // Taken before the environment is moved into the probe's set-up further down.
  Clock& clock = environment.clock ? *environment.clock : Clock::system();

  PortConflictProbeSetup setup;
  setup.bindAllInterfaces = request.bindAllInterfaces;
  setup.udpPort = request.udpPort;
  // The listeners count as held by our engine while it runs, or while the native state is known
  // and non-zero although the host is not running. An unknown state counts as not held.
  setup.engineHoldsListeners = [&host] {
    if (host.coreEngineRunning()) return true;
    const auto state = host.nativeLifecycleState();
    return state && *state != 0 && !host.isRunning();
  };
  setup.settleEngine = [&host] { return host.prepareConnect(); };
  setup.environment = std::move(environment);
  PortConflictProbe probe(std::move(setup));
  const auto result = co_await probe.run(request.ports, request.allowAutoPort);

  const std::string detail = portPreflightDetail(result);
  // Ready without any action is the ordinary case. It writes no log line or breadcrumb and removes
  // the previous report, so an old conflict is not taken for part of this connect.
  const bool quiet = result.outcome == PortPreflightOutcome::ready && result.action == "none";
  if (quiet) reportSlot().reset();
  else reportSlot() = buildPortPreflightReport(result, clock.now(), host.disconnectedAt(), host.lastSessionDuration());

  switch (result.outcome) {
    case PortPreflightOutcome::ready:
      if (!quiet) {
        appLog("[MirdCore] Port pre-check passed after " + detail);
        DiagBreadcrumbs::instance().addState("port_preflight " + result.action);
      }
      // Empty, not none: the caller may start with the ports it asked for.
      co_return std::map<int, int>{};
    case PortPreflightOutcome::autoPorted:
      appLog("[MirdCore] Port pre-check: " + joined(result.occupiedPorts, ", ") +
             " held by another program \u2014 using " + remapText(result.remap) +
             " for this connect only (settings unchanged; " + detail + ")");
      DiagBreadcrumbs::instance().addState("port_preflight auto_port");
      co_return result.remap;
    case PortPreflightOutcome::inUse:
      host.setLastErrorText("Local proxy port already in use: " + joined(result.occupiedPorts, ", ") +
                            ". Close the conflicting app or change the port in Settings \u2192 Local Proxy.");
      // The error text is set for each conflict, but the prompt is stored only when the probe asks
      // for the user.
      if (result.promptUser) {
        // An empty owner name becomes none, so the prompt's reader has one case for an unknown
        // program.
        promptSlot() = PortConflictPrompt{
            result.occupiedPorts,
            result.owner && !result.owner->name.empty() ? std::optional<std::string>(result.owner->name) : std::nullopt,
            clock.now()};
      }
      appLog("[MirdCore] Port conflict: occupied=[" + joined(result.occupiedPorts, ", ") + "] (" + detail +
             "). Refusing to start (strict binding).");
      co_return std::nullopt;
    // The bind failed for another reason than a taken port, so no prompt is stored and the text
    // names the error code and address instead.
    case PortPreflightOutcome::bindError:
      host.setLastErrorText("Local proxy listener bind refused: errno=" +
                            (result.errorCode ? std::to_string(*result.errorCode) : std::string("unknown")) + " (" +
                            result.bind.value_or("null") + ")");
      appLog("[MirdCore] Port pre-check failed without EADDRINUSE (" + detail + ") \u2014 not a port conflict");
      co_return std::nullopt;
    // Stops without an error text or a log line; the report was already stored above.
    case PortPreflightOutcome::aborted:
      co_return std::nullopt;
  }
  // Each case returns, so this serves only a value the switch does not list, and it stops the
  // connect.
  co_return std::nullopt;
}

}  // namespace kq
