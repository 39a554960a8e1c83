#include "client/connection/port_conflict_probe.h"

#include <algorithm>
#include <filesystem>

#include "client/foundation/async/clock.h"
#include "client/foundation/log/app_log.h"

namespace kq {

namespace {

using std::chrono::milliseconds;

std::filesystem::path normalisedPath(const std::string& text) {
  std::error_code ec;
  auto path = std::filesystem::weakly_canonical(text, ec);
  if (ec) path = std::filesystem::path(text);
  return path.lexically_normal();
}

// Resets the published wait whichever way the wait ends, an exception included.
class WaitPublication {
 public:
  explicit WaitPublication(const std::function<void(std::optional<std::vector<int>>)>& publish) : publish_(publish) {}
  WaitPublication(const WaitPublication&) = delete;
  WaitPublication& operator=(const WaitPublication&) = delete;
  ~WaitPublication() {
    try {
      publish_(std::nullopt);
    } catch (...) {
      appLog("[MirdCore] Port pre-check: clearing the awaited ports failed");
    }
  }

 private:
  const std::function<void(std::optional<std::vector<int>>)>& publish_;
};

}  // namespace

ObservableValue<std::optional<std::vector<int>>>& portsAwaitingRelease() {
  static auto* value = new ObservableValue<std::optional<std::vector<int>>>(std::nullopt);
  return *value;
}

void publishPortsAwaitingRelease(std::optional<std::vector<int>> ports) { portsAwaitingRelease().set(std::move(ports)); }

PortOwnerClass classifyPortOwner(const std::optional<PortOwner>& owner, const std::string& selfExecutablePath,
                                 int selfPid, std::optional<std::uint32_t> selfUserId) {
  if (!owner) return PortOwnerClass::unknown;
  if (owner->pid > 0 && owner->pid == selfPid) return PortOwnerClass::self;
  const bool ourUser = owner->userId && selfUserId && *owner->userId == *selfUserId;
  const bool ourExecutable = owner->path && !owner->path->empty() && !selfExecutablePath.empty() &&
                             normalisedPath(*owner->path) == normalisedPath(selfExecutablePath);
  if (owner->pid > 0 && ourUser && ourExecutable) return PortOwnerClass::selfStale;
  return PortOwnerClass::external;
}

// The state of one run: the pass counter, the ports found owned under "access denied" and the
// last pass's entries, in the order of the requested ports.
struct PortConflictProbe::Run {
  const PortConflictProbe& probe;
  std::vector<int> ports;
  std::set<int> deniedButOwned;
  std::vector<PortProbeEntry> entries;
  int attempts = 0;
  std::chrono::steady_clock::time_point start;

  Clock& clock() const {
    return probe.setup_.environment.clock ? *probe.setup_.environment.clock : Clock::system();
  }
  milliseconds elapsed() const {
    return std::chrono::duration_cast<milliseconds>(clock().monotonicNow() - start);
  }

  bool needsUdp(int port) const { return probe.setup_.udpPort == port; }

  void pass() {
    ++attempts;
    const auto& env = probe.setup_.environment;
    entries.clear();
    for (int port : ports) {
      auto entry = env.probePort ? env.probePort(port, needsUdp(port))
                                 : probeLocalPort(port, probe.setup_.bindAllInterfaces, needsUdp(port));
      entry.port = port;
      if (entry.errorCode == kWindowsAccessDenied && deniedButOwned.count(port)) entry.occupied = true;
      entries.push_back(std::move(entry));
    }
  }

  bool allFree() const {
    return std::all_of(entries.begin(), entries.end(), [](const auto& e) { return e.isFree(); });
  }
  bool anyBindError() const {
    return std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.isBindError(); });
  }
  std::vector<int> occupied() const {
    std::vector<int> out;
    for (const auto& e : entries)
      if (e.isConflict()) out.push_back(e.port);
    std::sort(out.begin(), out.end());
    return out;
  }
  const PortProbeEntry* firstConflict() const {
    for (const auto& e : entries)
      if (e.isConflict()) return &e;
    return nullptr;
  }

  PortPreflightResult result(PortPreflightOutcome outcome, std::string action) const {
    PortPreflightResult r;
    r.outcome = outcome;
    r.attempts = attempts;
    r.elapsed = elapsed();
    r.action = std::move(action);
    if (outcome == PortPreflightOutcome::ready) return r;
    r.occupiedPorts = occupied();
    const PortProbeEntry* representative = nullptr;
    for (const auto& e : entries)
      if (e.isBindError()) {
        representative = &e;
        break;
      }
    if (!representative) representative = firstConflict();
    if (representative) {
      r.errorCode = representative->errorCode;
      r.bind = representative->bind;
    }
    return r;
  }

  QCoro::Task<std::optional<PortOwner>> lookupOwner(int port, bool udp) const {
    const auto& env = probe.setup_.environment;
    if (env.lookupOwner) co_return co_await env.lookupOwner(port, udp);
    PortOwnerLookup lookup;
    co_return co_await lookup.lookup(port, udp);
  }

  bool engineHoldsListeners() const {
    return probe.setup_.engineHoldsListeners && probe.setup_.engineHoldsListeners();
  }
  QCoro::Task<bool> settleEngine() const {
    appLog("[MirdCore] Port pre-check: in-process engine still holds or is releasing listeners \u2014 settling it first");
    if (!probe.setup_.settleEngine) co_return true;
    co_return co_await probe.setup_.settleEngine();
  }
};

PortConflictProbe::PortConflictProbe(PortConflictProbeSetup setup) : setup_(std::move(setup)) {
  if (!setup_.publishWaitingPorts) setup_.publishWaitingPorts = publishPortsAwaitingRelease;
}

std::optional<int> PortConflictProbe::searchFreePort(int port, const std::set<int>& excluded, bool needsUdp) const {
  return findFreePort(port, excluded, setup_.bindAllInterfaces, needsUdp);
}

QCoro::Task<PortPreflightResult> PortConflictProbe::run(std::vector<int> ports, bool allowAutoPort,
                                                        PortSearch findFreePort) {
  Run run{*this, {}, {}, {}, 0, {}};
  for (int port : ports)
    if (std::find(run.ports.begin(), run.ports.end(), port) == run.ports.end()) run.ports.push_back(port);
  run.start = run.clock().monotonicNow();
  using Outcome = PortPreflightOutcome;

  run.pass();
  if (run.allFree()) co_return run.result(Outcome::ready, "none");

  // Windows answers "access denied" both for ports it reserves and for ports another program
  // holds exclusively; only the second has an owner.
  for (auto& entry : run.entries) {
    if (entry.errorCode != kWindowsAccessDenied || entry.isConflict()) continue;
    if (co_await run.lookupOwner(entry.port, entry.udp)) {
      run.deniedButOwned.insert(entry.port);
      entry.occupied = true;
    }
  }
  if (run.anyBindError()) co_return run.result(Outcome::bindError, "bind_error");

  if (run.engineHoldsListeners()) {
    if (!co_await run.settleEngine()) co_return run.result(Outcome::aborted, "reclaim_failed");
    run.pass();
    if (run.allFree()) co_return run.result(Outcome::ready, "waited");
  }

  {
    WaitPublication publication(setup_.publishWaitingPorts);
    setup_.publishWaitingPorts(run.occupied());
    while (run.clock().monotonicNow() - run.start < kTotalWait) {
      co_await run.clock().sleep(kPollInterval);
      if (run.engineHoldsListeners() && !co_await run.settleEngine())
        co_return run.result(Outcome::aborted, "reclaim_failed");
      run.pass();
      if (run.allFree()) co_return run.result(Outcome::ready, "waited");
      if (run.anyBindError()) co_return run.result(Outcome::bindError, "bind_error");
      setup_.publishWaitingPorts(run.occupied());
    }
  }

  const auto occupied = run.occupied();
  const PortProbeEntry* first = run.firstConflict();
  std::optional<PortOwner> owner;
  if (!occupied.empty()) owner = co_await run.lookupOwner(occupied.front(), first && first->udp);
  const auto& env = setup_.environment;
  const PortOwnerClass ownerClass = classifyPortOwner(owner, env.selfExecutablePath, env.selfPid, env.selfUserId);
  auto withOwner = [&](PortPreflightResult r) {
    r.owner = owner;
    r.ownerClass = ownerClass;
    return r;
  };

  if (ownerClass == PortOwnerClass::external) {
    if (allowAutoPort) {
      std::set<int> excluded(run.ports.begin(), run.ports.end());
      std::map<int, int> remap;
      for (int port : occupied) {
        const bool udp = run.needsUdp(port);
        const auto replacement = findFreePort ? findFreePort(port, excluded, udp) : searchFreePort(port, excluded, udp);
        if (!replacement) break;
        remap[port] = *replacement;
        excluded.insert(*replacement);
      }
      if (remap.size() == occupied.size()) {
        auto r = withOwner(run.result(Outcome::autoPorted, "auto_port"));
        r.remap = std::move(remap);
        co_return r;
      }
    }
    auto r = withOwner(run.result(Outcome::inUse, "prompt_user"));
    r.promptUser = true;
    co_return r;
  }

  if (ownerClass == PortOwnerClass::selfStale && owner) {
    appLog("[MirdCore] Port pre-check: ending a stale copy of this program (pid " + std::to_string(owner->pid) +
           ") that holds port " + std::to_string(occupied.front()));
    env.terminate(owner->pid);
    const auto signalled = run.clock().monotonicNow();
    while (run.clock().monotonicNow() - signalled < kKillSettle) {
      co_await run.clock().sleep(kPollInterval);
      run.pass();
      if (run.allFree()) co_return withOwner(run.result(Outcome::ready, "killed_stale_self"));
    }
  }

  co_return withOwner(run.result(Outcome::inUse, "timed_out"));
}

}  // namespace kq
