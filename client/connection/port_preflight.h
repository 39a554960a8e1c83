#pragma once
// The connect's local port pre-check: runs a PortConflictProbe over the listener ports and turns
// its result into a port remap for this connect, or a refusal with the user's message, a log line,
// a breadcrumb and the records the shell and the connect diagnostics read.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/connection/port_conflict_probe.h"

namespace kq {

// What the pre-check needs of the connection manager (MirdCore implements it).
class PortPreflightHost {
 public:
  virtual ~PortPreflightHost() = default;
  // The text shown to the user when the connect is refused.
  virtual void setLastErrorText(std::string text) = 0;
  // The manager's running flag (a session is up).
  virtual bool isRunning() const = 0;
  // The core library is loaded and its native state reports the engine running.
  virtual bool coreEngineRunning() const = 0;
  // The core's native lifecycle state, none when unknown (no core loaded).
  virtual std::optional<int> nativeLifecycleState() const = 0;
  // The lifecycle guard before a connect: joins a retained cleanup; true once the previous native
  // session has settled. On false it has set the last error text itself.
  virtual QCoro::Task<bool> prepareConnect() = 0;
  virtual std::optional<std::chrono::milliseconds> lastSessionDuration() const = 0;
  virtual std::optional<std::chrono::system_clock::time_point> disconnectedAt() const = 0;
};

// The last pre-check that needed more than one free pass (process-wide, one slot).
struct PortPreflightReport {
  std::chrono::system_clock::time_point createdAt{};
  std::string action{};
  int attempts = 0;
  std::int64_t waitedMs = 0;
  std::optional<int> errorCode{};
  std::optional<std::string> bind{};
  std::optional<PortOwnerClass> ownerClass{};
  std::optional<std::int64_t> previousSessionMs{};
  std::optional<std::int64_t> sinceDisconnectMs{};

  // The connect diagnostics' keys: "port_action", "port_retry_count", "port_wait_ms" and, when
  // known, "port_errno", "port_bind_address", "port_owner", "prev_session_ms", "since_disconnect_ms".
  nlohmann::ordered_json toDetails() const;
};

// A refusal the shell may turn into the port-conflict dialog (process-wide, one slot).
struct PortConflictPrompt {
  std::vector<int> ports{};
  std::optional<std::string> ownerName{};
  std::chrono::system_clock::time_point createdAt{};
};

PortPreflightReport buildPortPreflightReport(const PortPreflightResult& result,
                                             std::chrono::system_clock::time_point createdAt,
                                             std::optional<std::chrono::system_clock::time_point> disconnectedAt,
                                             std::optional<std::chrono::milliseconds> lastSessionDuration);

// The slots, UI thread. A reader takes a record only when it was created at or after `since`.
std::optional<PortPreflightReport> lastPortPreflightReport(std::chrono::system_clock::time_point since);
std::optional<PortConflictPrompt> pendingPortConflictPrompt(std::chrono::system_clock::time_point since);
// The shell has taken the prompt: a later failure of the same attempt does not offer it again.
void clearPendingPortConflictPrompt();
void clearPortPreflightRecordsForTesting();

// "action=<a> attempts=<n> waited_ms=<ms> errno=<code> bind=<label> owner=<class wire name>",
// absent values as "null".
std::string portPreflightDetail(const PortPreflightResult& result);

struct PortPreflightRequest {
  std::vector<int> ports{};          // HTTP first, then SOCKS when it is on
  bool allowAutoPort = false;      // replacement ports allowed for this connect
  bool bindAllInterfaces = false;  // the listeners are shared on the LAN
  std::optional<int> udpPort{};      // the SOCKS port when it must also take UDP
};

// Runs the pre-check. The result maps requested ports to replacements (empty when every port can
// be used as it is), or is none when the connect must stop; the host's last error text then holds
// the reason (after "reclaim_failed" the host's own guard wrote it). The environment's parts
// default to the real system; the engine test and its settling come from the host.
QCoro::Task<std::optional<std::map<int, int>>> preflightLocalPorts(PortPreflightHost& host,
                                                                   PortPreflightRequest request,
                                                                   PortProbeEnvironment environment = {});

}  // namespace kq
