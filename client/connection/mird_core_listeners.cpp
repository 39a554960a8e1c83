// After the core has started: which listeners it reports, the bounded wait until the local
// listeners accept connections, and the desktop TUN start with its bypass bookkeeping.
#include <algorithm>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/connection/mird_core.h"
#include "client/connection/tun_bypass.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/values/value_readers.h"
#include "client/net/net_socket.h"

namespace kq {

namespace {

// Ports 80 and 443 become "[80, 443]" and an empty list "[]". The health check's log lines use
// this form, and the tests match it literally.
std::string portList(const std::vector<int>& ports) {
  std::string out = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) out += (i ? ", " : "") + std::to_string(ports[i]);
  return out + "]";
}

// The separator goes in front of each item but the first, so one item stands bare and an empty
// list gives an empty string. Bypass addresses use the default comma, probe errors pass "; ".
std::string joinedListeners(const std::vector<std::string>& items, const char* separator = ", ") {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? separator : "") + items[i];
  return out;
}

// Keeps the first occurrence of each port from 1 to 65535 that is not excluded, in the caller's
// order. With 21080 excluded, {21081, 0, 21080, 21081, 70000} becomes {21081}. The order matters
// because the health check probes in it.
std::vector<int> validUnique(const std::vector<int>& ports, const std::set<int>& excluded = {}) {
  std::vector<int> out;
  for (int port : ports)
    if (port >= 1 && port <= 65535 && !excluded.count(port) && std::find(out.begin(), out.end(), port) == out.end())
      out.push_back(port);
  return out;
}

// A document field as text; none when absent, empty or "null".
std::optional<std::string> textField(const std::optional<json>& document, const char* key) {
  // A missing document and one that is not an object read like a missing key, so the caller has a
  // single "none" to handle.
  if (!document || !document->is_object()) return std::nullopt;
  const auto it = document->find(key);
  if (it == document->end()) return std::nullopt;
  auto text = toStringOrNull(*it);
  if (!text || text->empty() || *text == "null") return std::nullopt;
  return text;
}

std::string nodeLabel(const ServerNode& node) {
  return node.protocol() + "://" + node.server() + ":" + std::to_string(node.port());
}

// All four functions are needed: probing, starting, polling and releasing the task. If one is
// absent, launchNativeTun takes the blocking path instead.
bool hasAsyncTunStart(const ZuvavOroz& core) {
  return core.hasSlot("dravi_tun_probe") && core.hasSlot("dravi_tun_native_start_async") &&
         core.hasSlot("dravi_tun_native_start_status") && core.hasSlot("dravi_tun_native_start_forget");
}

}  // namespace

// No capabilities answer and a thrown error both end as an empty list, so the caller can't tell
// them from a core that reports no listeners. The thrown error at least leaves a log line.
std::vector<InboundListener> MirdCore::readInboundListeners() {
  try {
    const auto capabilities = core_->queryCapabilities();
    if (!capabilities) return {};
    return readActiveListeners(*capabilities);
  } catch (...) {
    log("[MirdCore] Failed to read inbound_family capabilities: " + errorText(std::current_exception()));
    return {};
  }
}

// A completed TCP connect is the whole test; nothing is sent. Refusal, timeout and any other
// exception count as "not listening yet". The port must already lie in 1 to 65535, because the
// cast to 16 bits would turn 65616 into 80.
QCoro::Task<bool> MirdCore::probeLocalListener(int port) {
  try {
    // A real socket: its own limit runs in real time, whatever clock the service runs on.
    auto socket = co_await NetSocket::connectTcp("127.0.0.1", static_cast<std::uint16_t>(port), Clock::system(),
                                                 kListenerConnectLimit);
    socket->destroy();
    co_return true;
  } catch (...) {
    co_return false;
  }
}

// Works in one of two modes. With at least one valid required port, all required ports must answer
// in the same round and the optional ones appear just in the log. Without one, a single answering
// optional port is enough. Rounds repeat until the budget is used up or a stopped engine shows an
// error.
QCoro::Task<bool> MirdCore::healthCheckPorts(std::vector<int> optionalCandidates, std::vector<int> required) {
  const std::vector<int> requiredPorts = validUnique(required);
  // A port in both lists counts as required and leaves the optional list, so it isn't probed under
  // two rules.
  const std::vector<int> optionalPorts =
      validUnique(optionalCandidates, std::set<int>(requiredPorts.begin(), requiredPorts.end()));
  // Tested after filtering, so lists holding nothing but values like 0 or 70000 count as empty
  // too. Without this exit no round could succeed and a running engine would be waited on for the
  // whole budget.
  if (requiredPorts.empty() && optionalPorts.empty()) {
    log("[MirdCore] Health check called with no valid ports — failing fast");
    co_return false;
  }
  const auto started = clock().monotonicNow();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock().monotonicNow() - started);
  };
  const std::string optionalText = portList(optionalPorts);
  std::chrono::milliseconds pause{25};
  int attempts = 0;
  // The budget is checked between rounds; a round already under way finishes its probes, so the
  // total can run slightly over.
  while (elapsed() < kListenerHealthBudget) {
    ++attempts;
    // Read anew in each round, so an engine that comes up late is still noticed. The loaded() test
    // comes first and keeps isNativeRunning from being asked without a core.
    const bool running = core_->loaded() && core_->isNativeRunning();
    if (running) {
      if (!requiredPorts.empty()) {
        bool all = true;
        // The first silent port ends the round, and the next round starts again from the first
        // port. A pass therefore means that every required port answered within one round.
        for (int port : requiredPorts) {
          if (!co_await probeLocalListener(port)) {
            all = false;
            break;
          }
        }
        if (all) {
          log("[MirdCore] Health check passed on required ports " + portList(requiredPorts) + " (attempt " +
              std::to_string(attempts) + ", " + std::to_string(elapsed().count()) + "ms, optional=" + optionalText + ")");
          co_return true;
        }
      } else {
        for (int port : optionalPorts) {
          if (co_await probeLocalListener(port)) {
            log("[MirdCore] Health check passed on optional port " + std::to_string(port) + " (attempt " +
                std::to_string(attempts) + ", " + std::to_string(elapsed().count()) + "ms, optional=" + optionalText + ")");
            co_return true;
          }
        }
      }
    } else {
      // A stopped engine that left an error behind will not come up: no point waiting out the budget.
      const auto status = runtimeStatus();
      // The error fields are looked at just while the engine is down. A running engine with an old
      // fatal class in its status still gets the full wait.
      const auto errorClass = textField(status, "last_error_class");
      const auto runtimeError = textField(status, "last_error_message");
      auto coreError = lastCoreError();
      // Applies textField's notion of "none" to the core's separate error text; otherwise an empty
      // string or "null" would abort the wait.
      if (coreError && (coreError->empty() || *coreError == "null")) coreError.reset();
      // These three classes abort by themselves. Another class, such as "transient", needs a
      // runtime message or a core error beside it, or the wait goes on.
      const bool fatalClass = errorClass && (*errorClass == "fatal_config" || *errorClass == "capability_missing" ||
                                             *errorClass == "auth_or_policy");
      if (fatalClass || runtimeError || coreError) {
        std::string line = "[MirdCore] Health check aborted early: class=" + errorClass.value_or("null") + " ";
        if (runtimeError) line += "runtime_error=" + *runtimeError + " ";
        if (coreError) line += "ffi_error=" + *coreError;
        log(line);
        co_return false;
      }
    }
    // The last sleep is cut to what is left of the budget, so the loop doesn't sleep past its end.
    const auto remaining = kListenerHealthBudget - elapsed();
    if (remaining > std::chrono::milliseconds::zero()) {
      co_await clock().sleep(std::min(pause, remaining));
      // The pauses run 25, 50, 100, 200, 400 and then 500 ms: quick checks at first, fewer in a
      // long wait.
      pause = std::clamp(pause * 2, std::chrono::milliseconds(25), std::chrono::milliseconds(500));
    }
  }
  log("[MirdCore] Health check FAILED after " + std::to_string(attempts) + " attempts in " +
      std::to_string(elapsed().count()) + "ms (required=" + portList(requiredPorts) + " optional=" + optionalText + ")");
  co_return false;
}

// Asks the core to switch the guard on and reports what became of the request. "applied" means
// that the core accepted it, not that the guard is in force: a core that then reports it off still
// yields "applied", with a log line saying so.
TunIpv6LeakGuardRequest MirdCore::requestIpv6LeakGuard() {
  std::int64_t result = 0;
  try {
    result = core_->setTunIpv6LeakGuard(true);
  } catch (...) {
    log("[MirdCore] IPv6 leak guard request threw (" + errorText(std::current_exception()) +
        "); starting TUN with the core default");
    return TunIpv6LeakGuardRequest::failed;
  }
  // Has to come before the general non-zero test, which would otherwise report a core without this
  // function as "failed".
  if (result == -2) {
    log("[MirdCore] IPv6 leak guard API not available in this core (dravi_set_tun_ipv6_leak_guard absent); starting "
        "TUN with the core default");
    return TunIpv6LeakGuardRequest::unsupported;
  }
  if (result != 0) {
    log("[MirdCore] IPv6 leak guard request returned " + std::to_string(result) + "; starting TUN with the core default");
    return TunIpv6LeakGuardRequest::failed;
  }
  // The read-back affects the log text alone. If it throws or has no answer, the state is logged
  // as "unknown" and the outcome stays "applied".
  std::optional<bool> effective;
  try {
    effective = core_->getTunIpv6LeakGuard();
  } catch (...) {
    effective.reset();
  }
  if (effective && !*effective) {
    log("[MirdCore] IPv6 leak guard requested on, but the core reports it off (local TESSORAN_TUN_IPV6_LEAK_GUARD=0 "
        "override?); IPv6 may leave outside the TUN");
  } else {
    log(std::string("[MirdCore] IPv6 leak guard requested on (effective=") +
        (effective ? (*effective ? "true" : "false") : "unknown") + ")");
  }
  return TunIpv6LeakGuardRequest::applied;
}

// Used when the core lacks the asynchronous functions. The core's own status code is passed
// through, for example -3; a timeout gives -1 and sets its own error text. Exceptions other than
// the timeout reach the caller.
QCoro::Task<std::int64_t> MirdCore::launchNativeTunBlocking(std::vector<std::string> bypass, const ServerNode& node) {
  // Taken now because the list is moved into the call below, and the timeout report still needs
  // its size.
  const std::size_t count = bypass.size();
  const std::string label = nodeLabel(node);
  try {
    co_return co_await withTimeout(core_->startNativeTun(std::move(bypass)), kNativeTunStartLimit, clock());
  } catch (const TimeoutException&) {
    // The call goes on in its worker; this connect no longer waits for it.
  }
  session.lastErrorMessage =
      "TUN startup timed out after 30s. The Wintun driver install may be waiting on a Windows confirmation prompt "
      "hidden behind another window. Please disable then re-enable TUN mode and try again, or switch to System Proxy "
      "mode.";
  log("[MirdCore] Native desktop TUN start timed out after 30s (sync fallback path; consider upgrading dravicore to "
      "v2.8.11+ for the non-blocking async API)");
  co_await recordCoreFailure("native_tun_start_timeout", "startNativeTun did not return within 30s for " + label +
                                                             " (bypass=" + std::to_string(count) + " IPs, sync path)");
  co_return -1;
}

// Probes, starts a task, polls it and releases it. Success is 0 and every failure is folded into
// -1, with the details left in session.lastErrorMessage. Once the core has handed out a task id,
// success, failure, timeout and a throw while polling each release it once.
QCoro::Task<std::int64_t> MirdCore::launchNativeTunAsync(std::vector<std::string> bypass, const ServerNode& node) {
  const std::string label = nodeLabel(node);
  if (const auto probe = core_->probeTun()) {
    const auto canStart = probe->is_object() ? probe->find("can_start") : probe->end();
    // Only an explicit boolean false stops the start. No probe answer, a missing key or a value of
    // another type lets it go ahead.
    if (probe->is_object() && canStart != probe->end() && canStart->is_boolean() && !canStart->get<bool>()) {
      std::vector<std::string> errors;
      if (const auto list = probe->find("errors"); list != probe->end() && list->is_array())
        for (const auto& item : *list)
          if (auto text = toStringOrNull(item)) errors.push_back(*text);
      const std::string joined = joinedListeners(errors, "; ");
      const std::string text = errors.empty() ? "TUN pre-flight failed (probe reported can_start=false with no errors)"
                                              : "TUN pre-flight failed: " + joined;
      session.lastErrorMessage = text;
      log("[MirdCore] dravi_tun_probe reported can_start=false: " + text);
      co_await recordCoreFailure("native_tun_probe_blocked", "probe denied start for " + label + ": " + joined);
      co_return -1;
    }
    log("[MirdCore] dravi_tun_probe ok; proceeding with async start");
  }
  const std::int64_t task = core_->startNativeTunAsync(bypass);
  // Accepted tasks have positive ids. Zero or less means that no task exists, so there is nothing
  // to poll or to forget.
  if (task <= 0) {
    session.lastErrorMessage =
        "TUN async start refused (task_id=" + std::to_string(task) + "; check bypass JSON or core version)";
    log("[MirdCore] startNativeTunAsync refused: task_id=" + std::to_string(task));
    co_return -1;
  }
  const auto started = clock().monotonicNow();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock().monotonicNow() - started);
  };
  std::int64_t status = 0;
  try {
    std::chrono::milliseconds pause{20};
    for (;;) {
      // 0 means still pending, 1 success, and anything else a failure. The status is read before
      // the limit is checked, so a task that finishes during the last, shortened sleep still
      // counts.
      status = core_->nativeTunStartStatus(task);
      if (status != 0) break;
      const auto remaining = kNativeTunStartLimit - elapsed();
      if (remaining <= std::chrono::milliseconds::zero()) break;
      co_await clock().sleep(std::min(pause, remaining));
      // Pauses grow 20, 40, 80, 160 and then stay at 200 ms.
      pause = std::clamp(pause * 2, std::chrono::milliseconds(20), std::chrono::milliseconds(200));
    }
  } catch (...) {
    // A throw while polling would otherwise leave the task registered in the core with nobody left
    // holding its id.
    core_->forgetNativeTunStart(task);
    throw;
  }
  const std::string id = std::to_string(task);
  if (status == 1) {
    log("[MirdCore] startNativeTunAsync(task=" + id + ") succeeded after " + std::to_string(elapsed().count()) + "ms");
    core_->forgetNativeTunStart(task);
    co_return 0;
  }
  // A non-zero status here is a final failure; a status still at 0 means the limit ran out and
  // falls through to the timeout below.
  if (status != 0) {
    std::string detail;
    // -1 takes its detail from the core's error text and -2 has a fixed one. Any other code, or an
    // empty core text, is reported by number, such as "(status=5)".
    if (status == -1) {
      detail = lastCoreError().value_or("");
    } else if (status == -2) {
      detail = "invalid task_id (forgotten or never accepted)";
    }
    session.lastErrorMessage =
        detail.empty() ? "TUN async start failed (status=" + std::to_string(status) + ")" : "TUN async start failed: " + detail;
    log("[MirdCore] startNativeTunAsync(task=" + id + ") terminal status=" + std::to_string(status) +
        ", last_error=" + detail);
    core_->forgetNativeTunStart(task);
    co_return -1;
  }
  session.lastErrorMessage = "TUN startup polling timed out after 30s (async path; cleanup requested)";
  log("[MirdCore] startNativeTunAsync polling timed out after 30s for task=" + id + "; full Core stop required");
  core_->forgetNativeTunStart(task);
  co_await recordCoreFailure("native_tun_start_timeout",
                             "async TUN status never reached terminal within 30s for " + label);
  co_return -1;
}

QCoro::Task<std::int64_t> MirdCore::launchNativeTun(std::vector<std::string> bypass, ServerNode node) {
  // Comes before either launch path, since the guard is meant for the tunnel about to start. The
  // result is ignored on purpose: a core that can't set it starts with its default.
  requestIpv6LeakGuard();
  if (hasAsyncTunStart(*core_)) co_return co_await launchNativeTunAsync(std::move(bypass), node);
  co_return co_await launchNativeTunBlocking(std::move(bypass), node);
}

// Collects the bypass list, launches the tunnel and, on success alone, records the session: active
// flag, start count, epoch and bypass sets. A failed start leaves those untouched and puts a text
// in session.lastErrorMessage.
QCoro::Task<bool> MirdCore::startNativeTun(ServerNode node, std::uint64_t epoch, std::vector<std::string> extraBypass,
                                           std::optional<PreResolvedControlPlane> preResolved) {
  // Stop is required as well as start, so a tunnel that couldn't be taken down again isn't
  // started. The check precedes all lookups, so a refusal costs no network traffic.
  if (!core_->hasSlot("dravi_tun_native_start") || !core_->hasSlot("dravi_tun_native_stop")) {
    session.lastErrorMessage = kNativeTunUnavailableText;
    log("[MirdCore] Native desktop TUN requested, but current core has no TUN FFI");
    co_return false;
  }
  const std::optional<std::string> fingerprint = currentControlPlaneFingerprint();
  // Earlier results are reused when both fingerprints exist, match, and the results are recent
  // enough. The tests reuse addresses 4 s old and resolve again at 6 s; a missing fingerprint on
  // either side also means a new lookup.
  const bool reuse = preResolved && preResolved->fingerprint && fingerprint && *preResolved->fingerprint == *fingerprint &&
                     clock().monotonicNow() - preResolved->resolvedAt <= kPreResolvedReuse;
  // Both start at once; the node's addresses and the control plane resolve side by side.
  auto nodeTask = resolveTunBypassHosts(node);
  // Optional because the task exists just when nothing can be reused; creating it would already
  // start the lookup.
  std::optional<QCoro::Task<std::vector<std::string>>> controlTask;
  if (!reuse) controlTask.emplace(initialControlPlaneBypass());
  std::vector<std::string> nodeList = co_await nodeTask;
  std::vector<std::string> controlPlane;
  if (reuse) {
    controlPlane = preResolved->addresses;
  } else {
    controlPlane = co_await *controlTask;
  }
  // Extra entries join the node's own list, so they are counted and recorded below as node
  // addresses.
  nodeList.insert(nodeList.end(), extraBypass.begin(), extraBypass.end());
  const std::vector<std::string> dns = tunDnsBypassIps();
  std::vector<std::string> full = nodeList;
  full.insert(full.end(), controlPlane.begin(), controlPlane.end());
  full.insert(full.end(), dns.begin(), dns.end());
  full = filterBypassEntries(full, "native desktop TUN start");
  log("[MirdCore] Starting native desktop TUN with bypass IPs: " + joinedListeners(full) + " (node=" +
      std::to_string(nodeList.size()) + ", control_plane=" + std::to_string(controlPlane.size()) +
      ", dns=" + std::to_string(dns.size()) + ")");

  // A text still equal to this one after a failed launch gives way to the general message below,
  // so an older failure's text isn't shown for this one.
  const auto errorBefore = session.lastErrorMessage;
  const std::int64_t status = co_await launchNativeTun(full, node);
  if (status == 0) {
    session.nativeTunActive = true;
    ++tunStartCount_;
    // The epoch comes from the caller, captured when its connect began, and the bypass session
    // below is tagged with the same value.
    tunStartEpoch_ = epoch;
    bypass.beginSession(BypassSet(full.begin(), full.end()), BypassSet(nodeList.begin(), nodeList.end()),
                        BypassSet(controlPlane.begin(), controlPlane.end()), static_cast<std::int64_t>(epoch));
    installBypassReconcileListeners();
    // A local copy for the timer. The callback compares it with the member, which a later start
    // will have raised.
    const std::int64_t startCount = tunStartCount_;
    initialBypassReconcileTimer_ = clock().singleShot(kInitialReconcileDelay, [this, startCount] {
      // A later session's start owns the bypass set by now.
      if (startCount != tunStartCount_ || !session.nativeTunActive) return;
      spawnDetached(bypass.runInitialControlPlaneBypass(), "initial control-plane bypass reconcile");
    });
    log("[MirdCore] Native desktop TUN started successfully");
    co_return true;
  }
  const auto coreError = lastCoreError();
  // The step's own text says more than a bare code; keep it when the launch left one.
  if (session.lastErrorMessage == errorBefore || !session.lastErrorMessage) {
    session.lastErrorMessage = coreError ? "Failed to start desktop TUN mode: " + *coreError
                                         : "Failed to start desktop TUN mode (code: " + std::to_string(status) + ")";
  }
  log("[MirdCore] Native desktop TUN start failed: " + std::to_string(status) +
      (coreError ? " | core_error=" + *coreError : ""));
  co_return false;
}

}  // namespace kq
