#pragma once
// PortConflictProbe: the wait for local listener ports before a connect. It test-binds each port,
// waits up to 18 s in 1 s polls for ports still being released, finds who holds a port that stays
// busy, ends a stale copy of this very program that holds it, or picks replacement ports for this
// one connect. An engine of ours is ended before the wait: with its host gone it never lets go.
// One probe per connect attempt, on the UI thread; every wait goes through the clock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/connection/port_owner_lookup.h"
#include "client/connection/port_probe.h"
#include "client/foundation/async/observable.h"
#include "client/foundation/enums/connection_enums.h"

namespace kq {

class Clock;

// The ports the pre-check is waiting for (ascending), none while it does not wait. Process-wide,
// UI thread; the connect progress shows it.
ObservableValue<std::optional<std::vector<int>>>& portsAwaitingRelease();
void publishPortsAwaitingRelease(std::optional<std::vector<int>> ports);

struct PortPreflightResult {
  PortPreflightOutcome outcome = PortPreflightOutcome::ready;
  int attempts = 0;                   // probe passes, each over all ports
  std::chrono::milliseconds elapsed{0};
  std::string action{};                 // "none", "waited", "bind_error", "reclaim_failed", ...
  std::vector<int> occupiedPorts{};     // conflicts of the last pass, ascending; empty when ready
  std::map<int, int> remap{};           // requested port -> replacement; only for autoPorted
  std::optional<int> errorCode{};       // of the first bind error, else of the first conflict
  std::optional<std::string> bind{};
  std::optional<PortOwner> owner{};
  std::optional<PortOwnerClass> ownerClass{};
  bool promptUser = false;
};

// Who the owner is to us. A stale copy of this program is another process of our own user whose
// canonical executable is ours or our core's engine program (an engine outlives a host that was
// killed); a name that matches is never enough, because such a process gets the terminate signal.
PortOwnerClass classifyPortOwner(const std::optional<PortOwner>& owner, const std::string& selfExecutablePath,
                                 int selfPid, std::optional<std::uint32_t> selfUserId,
                                 const std::optional<std::string>& enginePath);

// What the probe needs of the system; each part defaults to the real one.
struct PortProbeEnvironment {
  Clock* clock = nullptr;  // null: Clock::system()
  // The owner of a port (TCP, or UDP with the flag); empty: PortOwnerLookup with its defaults.
  std::function<QCoro::Task<std::optional<PortOwner>>(int port, bool udp)> lookupOwner{};
  std::function<void(int pid)> terminate = terminateProcess;
  // One bind test; empty: probeLocalPort on the probe's address.
  std::function<PortProbeEntry(int port, bool needsUdp)> probePort{};
  int selfPid = currentProcessId();
  std::string selfExecutablePath = currentExecutablePath();
  std::optional<std::uint32_t> selfUserId = currentUserId();
  // The engine program our core runs; empty or none: no engine to recognise.
  std::function<std::optional<std::string>()> enginePath{};
};

struct PortConflictProbeSetup {
  bool bindAllInterfaces = false;  // probe on "any_v4" instead of "loopback_v4"
  std::optional<int> udpPort{};      // the port that must also bind for UDP
  // True while the in-process engine still holds or is releasing listeners.
  std::function<bool()> engineHoldsListeners{};
  // Settles the in-process engine (the manager's lifecycle guard); true once it has let go.
  std::function<QCoro::Task<bool>()> settleEngine{};
  // Empty: publishPortsAwaitingRelease.
  std::function<void(std::optional<std::vector<int>>)> publishWaitingPorts{};
  PortProbeEnvironment environment{};
};

// A replacement for `port`, never one of `excluded`, UDP-bindable with needsUdp.
using PortSearch = std::function<std::optional<int>(int port, const std::set<int>& excluded, bool needsUdp)>;

class PortConflictProbe {
 public:
  static constexpr std::chrono::seconds kTotalWait{18};
  static constexpr std::chrono::seconds kPollInterval{1};
  static constexpr std::chrono::seconds kKillSettle{3};

  explicit PortConflictProbe(PortConflictProbeSetup setup);

  // `ports` in the caller's order (duplicates are dropped); `findFreePort` empty: findFreePort on
  // the probe's address. Socket errors become entries; any other error ends the run with
  // portsAwaitingRelease reset.
  QCoro::Task<PortPreflightResult> run(std::vector<int> ports, bool allowAutoPort, PortSearch findFreePort = {});

  // The start-up sweep's part: engines of ours that hold any of `ports` are ended as in a run (the
  // terminate signal, then up to 3 s for the ports). None when no such engine was found; else
  // "killed_stale_self" once the ports are free, or "timed_out".
  QCoro::Task<std::optional<PortPreflightResult>> endStaleEngines(std::vector<int> ports);

  // The search the probe uses when the caller gives none.
  std::optional<int> searchFreePort(int port, const std::set<int>& excluded, bool needsUdp) const;

 private:
  struct Run;
  PortConflictProbeSetup setup_;
};

}  // namespace kq
