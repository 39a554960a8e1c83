/*
 * Checks before a connect whether the local ports can be bound and, if not, tries to get them free
 * or to say who holds them. A Run carries the state of one call: pass() probes every port and
 * replaces the entries, and the other helpers judge those entries, so a new pass is needed after
 * anything that may have released a port. run() goes from the cheapest remedy to the last resort,
 * while endStaleEngines() only clears away engines left over from an earlier session.
 */
#include "client/connection/port_conflict_probe.h"

#include <algorithm>
#include <filesystem>

#include "client/foundation/async/clock.h"
#include "client/foundation/log/app_log.h"

namespace kq {

namespace {

using std::chrono::milliseconds;

// Resolves links in the part of the path that exists, so two spellings of one program compare
// equal. If that fails, the text is only tidied lexically.
std::filesystem::path normalisedPath(const std::string& text) {
  std::error_code ec;
  auto path = std::filesystem::weakly_canonical(text, ec);
  if (ec) path = std::filesystem::path(text);
  return path.lexically_normal();
}

// A missing or empty path matches nothing, so an owner whose program is unknown is not mistaken
// for ours.
bool samePath(const std::optional<std::string>& path, const std::string& other) {
  return path && !path->empty() && !other.empty() && normalisedPath(*path) == normalisedPath(other);
}

// Resets the published wait whichever way the wait ends, an exception included.
class WaitPublication {
 public:
  explicit WaitPublication(const std::function<void(std::optional<std::vector<int>>)>& publish) : publish_(publish) {}
  WaitPublication(const WaitPublication&) = delete;
  WaitPublication& operator=(const WaitPublication&) = delete;
  // An exception leaving a destructor would end the process, so a failing publisher is only
  // logged.
  ~WaitPublication() {
    try {
      publish_(std::nullopt);
    } catch (...) {
      appLog("[MirdCore] Port pre-check: clearing the awaited ports failed");
    }
  }

 private:
  // A reference, so the function must outlive this object; run() passes the probe's own member.
  const std::function<void(std::optional<std::vector<int>>)>& publish_;
};

}  // namespace

ObservableValue<std::optional<std::vector<int>>>& portsAwaitingRelease() {
  // Created on first use and never deleted, so it stays valid for code that still runs during
  // static destruction.
  static auto* value = new ObservableValue<std::optional<std::vector<int>>>(std::nullopt);
  return *value;
}

void publishPortsAwaitingRelease(std::optional<std::vector<int>> ports) { portsAwaitingRelease().set(std::move(ports)); }

PortOwnerClass classifyPortOwner(const std::optional<PortOwner>& owner, const std::string& selfExecutablePath,
                                 int selfPid, std::optional<std::uint32_t> selfUserId,
                                 const std::optional<std::string>& enginePath) {
  if (!owner) return PortOwnerClass::unknown;
  // Tested first, because this process would also match by user and program below and be taken for
  // a stale copy.
  if (owner->pid > 0 && owner->pid == selfPid) return PortOwnerClass::self;
  // Both user ids must be known. Our own program running under another or an unknown user counts
  // as external and is not ended.
  const bool ourUser = owner->userId && selfUserId && *owner->userId == *selfUserId;
  const bool ourProgram = samePath(owner->path, selfExecutablePath) || (enginePath && samePath(owner->path, *enginePath));
  if (owner->pid > 0 && ourUser && ourProgram) return PortOwnerClass::selfStale;
  return PortOwnerClass::external;
}

// The state of one run: the pass counter, the ports found owned under "access denied", the last
// pass's entries in the order of the requested ports, and our engine program as the run began.
struct PortConflictProbe::Run {
  // The engines a run ended: the first of them and the ports they held.
  struct EndedEngines {
    std::optional<PortOwner> first;
    std::vector<int> ports;
  };

  // Repeated ports are dropped and the first occurrence keeps its place: 1080, 1081, 1080 becomes
  // 1080, 1081. The clock starts here, so later lookups and settling count towards the total wait.
  Run(const PortConflictProbe& parent, const std::vector<int>& requested, const char* stageName = "Port pre-check")
      : probe(parent), stage(stageName) {
    for (int port : requested)
      if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
    const auto& env = probe.setup_.environment;
    if (env.enginePath) engine = env.enginePath();
    start = clock().monotonicNow();
  }

  // The probe must outlive the coroutine that owns this run.
  const PortConflictProbe& probe;
  const char* stage;  // how the log lines name what runs
  std::vector<int> ports;
  std::set<int> deniedButOwned;
  std::vector<PortProbeEntry> entries;
  int attempts = 0;
  std::chrono::steady_clock::time_point start;
  std::optional<std::string> engine;

  Clock& clock() const {
    return probe.setup_.environment.clock ? *probe.setup_.environment.clock : Clock::system();
  }
  milliseconds elapsed() const {
    return std::chrono::duration_cast<milliseconds>(clock().monotonicNow() - start);
  }

  // Only the configured UDP port is probed for UDP as well.
  bool needsUdp(int port) const { return probe.setup_.udpPort == port; }

  // Replaces all entries, so pointers obtained from firstConflict() are invalid afterwards.
  void pass() {
    ++attempts;
    const auto& env = probe.setup_.environment;
    entries.clear();
    for (int port : ports) {
      auto entry = env.probePort ? env.probePort(port, needsUdp(port))
                                 : probeLocalPort(port, probe.setup_.bindAllInterfaces, needsUdp(port));
      entry.port = port;
      // A new probe knows nothing of the owner found earlier, so that finding is applied again;
      // otherwise the port would stop counting as held on the next pass.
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

  // A ready result carries no ports or error. For the others the error code and address come from
  // the first bind error, or from the first conflict if there is none.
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
    // Lives in the coroutine's frame and so lasts until the awaited lookup is done.
    PortOwnerLookup lookup;
    co_return co_await lookup.lookup(port, udp);
  }

  PortOwnerClass classify(const std::optional<PortOwner>& owner) const {
    const auto& env = probe.setup_.environment;
    return classifyPortOwner(owner, env.selfExecutablePath, env.selfPid, env.selfUserId, engine);
  }
  PortPreflightResult owned(PortPreflightResult r, const std::optional<PortOwner>& owner) const {
    r.owner = owner;
    r.ownerClass = classify(owner);
    return r;
  }

  void terminate(const PortOwner& owner, const char* what, int port) const {
    appLog("[MirdCore] " + std::string(stage) + ": ending a stale " + what + " of this program (pid " +
           std::to_string(owner.pid) + ") that holds port " + std::to_string(port));
    probe.setup_.environment.terminate(owner.pid);
  }

  // Sends the terminate signal to every engine of ours that holds a conflict port of the last pass.
  QCoro::Task<EndedEngines> endStaleEngines() const {
    EndedEngines ended;
    // Without the engine's path no process can be recognised as our engine, so nothing is
    // signalled.
    if (!engine) co_return ended;
    std::vector<PortProbeEntry> conflicts;
    for (const auto& e : entries)
      if (e.isConflict()) conflicts.push_back(e);
    std::sort(conflicts.begin(), conflicts.end(), [](const auto& a, const auto& b) { return a.port < b.port; });
    std::set<int> signalled;
    for (const auto& entry : conflicts) {
      const std::optional<PortOwner> owner = co_await lookupOwner(entry.port, entry.udp);
      // selfStale also covers a leftover copy of the host program, which is passed over here;
      // run() deals with it after the wait. The class implies an owner, so it may be dereferenced.
      if (classify(owner) != PortOwnerClass::selfStale || !samePath(owner->path, *engine)) continue;
      ended.ports.push_back(entry.port);
      // The port is noted before this test: an engine holding 1080 and 1081 is listed with both
      // but signalled once.
      if (!signalled.insert(owner->pid).second) continue;
      terminate(*owner, "engine", entry.port);
      if (!ended.first) ended.first = owner;
    }
    co_return ended;
  }

  // After a terminate signal: up to 3 s of 1 s polls until every port is free.
  QCoro::Task<bool> awaitRelease() {
    const auto signalled = clock().monotonicNow();
    while (clock().monotonicNow() - signalled < kKillSettle) {
      co_await clock().sleep(kPollInterval);
      pass();
      // Every port of the run must be free, not only those of the ended engine, so a port held by
      // another program makes this time out.
      if (allFree()) co_return true;
    }
    co_return false;
  }

  bool engineHoldsListeners() const {
    return probe.setup_.engineHoldsListeners && probe.setup_.engineHoldsListeners();
  }
  QCoro::Task<bool> settleEngine() const {
    appLog("[MirdCore] Port pre-check: in-process engine still holds or is releasing listeners \u2014 settling it first");
    // With nothing to settle the engine, it counts as settled and the next pass shows whether the
    // ports are free.
    if (!probe.setup_.settleEngine) co_return true;
    co_return co_await probe.setup_.settleEngine();
  }
};

PortConflictProbe::PortConflictProbe(PortConflictProbeSetup setup) : setup_(std::move(setup)) {
  // Guarantees a publisher, which run() calls without checking.
  if (!setup_.publishWaitingPorts) setup_.publishWaitingPorts = publishPortsAwaitingRelease;
}

// Returns none when every port is free or no stale engine was found. The ports are taken by value,
// so they stay valid while the coroutine is suspended.
QCoro::Task<std::optional<PortPreflightResult>> PortConflictProbe::endStaleEngines(std::vector<int> ports) {
  Run run(*this, ports, "Start-up sweep");
  run.pass();
  if (run.allFree()) co_return std::nullopt;
  const Run::EndedEngines engines = co_await run.endStaleEngines();
  if (!engines.first) co_return std::nullopt;
  run.ports = engines.ports;  // what other programs hold is the connect's to judge
  // Judges only the ports the ended engines held, since the list was just narrowed.
  const bool released = co_await run.awaitRelease();
  co_return run.owned(released ? run.result(PortPreflightOutcome::ready, "killed_stale_self")
                               : run.result(PortPreflightOutcome::inUse, "timed_out"),
                      engines.first);
}

std::optional<int> PortConflictProbe::searchFreePort(int port, const std::set<int>& excluded, bool needsUdp) const {
  return findFreePort(port, excluded, setup_.bindAllInterfaces, needsUdp);
}

QCoro::Task<PortPreflightResult> PortConflictProbe::run(std::vector<int> ports, bool allowAutoPort,
                                                        PortSearch findFreePort) {
  Run run(*this, ports);
  using Outcome = PortPreflightOutcome;

  run.pass();
  if (run.allFree()) co_return run.result(Outcome::ready, "none");

  // Windows answers "access denied" both for ports it reserves and for ports another program
  // holds exclusively; only the second has an owner.
  for (auto& entry : run.entries) {
    // Entries already known as conflicts need no owner to prove it.
    if (entry.errorCode != kWindowsAccessDenied || entry.isConflict()) continue;
    if (co_await run.lookupOwner(entry.port, entry.udp)) {
      run.deniedButOwned.insert(entry.port);
      entry.occupied = true;
    }
  }
  // Checked only after the owner lookup, so a port held exclusively is treated as a conflict and
  // not as a bind error. A true bind error ends the run, with no waiting.
  if (run.anyBindError()) co_return run.result(Outcome::bindError, "bind_error");

  if (run.engineHoldsListeners()) {
    // If our own engine cannot be settled the run stops here, before any process is signalled.
    if (!co_await run.settleEngine()) co_return run.result(Outcome::aborted, "reclaim_failed");
    run.pass();
    if (run.allFree()) co_return run.result(Outcome::ready, "waited");
  }

  // An engine of ours whose host is gone never lets go of its listeners: end it now, not after the wait.
  const Run::EndedEngines engines = co_await run.endStaleEngines();
  if (engines.first) {
    const bool released = co_await run.awaitRelease();
    if (released) co_return run.owned(run.result(Outcome::ready, "killed_stale_self"), engines.first);
  }

  {
    // Set up before the first publication, so every way out of the block, an early co_return
    // included, clears the awaited ports. The block ends before the final owner lookup.
    WaitPublication publication(setup_.publishWaitingPorts);
    setup_.publishWaitingPorts(run.occupied());
    // Measured from the start of the run, so time spent settling or ending engines shortens this
    // wait and may use it up.
    while (run.clock().monotonicNow() - run.start < kTotalWait) {
      co_await run.clock().sleep(kPollInterval);
      // Asked on each poll, as the in-process engine may hold listeners again during the wait.
      if (run.engineHoldsListeners() && !co_await run.settleEngine())
        co_return run.result(Outcome::aborted, "reclaim_failed");
      run.pass();
      if (run.allFree()) co_return run.result(Outcome::ready, "waited");
      if (run.anyBindError()) co_return run.result(Outcome::bindError, "bind_error");
      // Published after each pass, so the shown list follows ports as they are released.
      setup_.publishWaitingPorts(run.occupied());
    }
  }

  const auto occupied = run.occupied();
  const PortProbeEntry* first = run.firstConflict();
  std::optional<PortOwner> owner;
  if (!occupied.empty()) owner = co_await run.lookupOwner(occupied.front(), first && first->udp);
  const PortOwnerClass ownerClass = run.classify(owner);
  auto withOwner = [&](PortPreflightResult r) { return run.owned(std::move(r), owner); };

  if (ownerClass == PortOwnerClass::external) {
    if (allowAutoPort) {
      // Starts with all requested ports and grows with each replacement, so no two ports get the
      // same one. If 1080 and 1081 are held and 1080 moves to 1082, the search for 1081 excludes
      // all three.
      std::set<int> excluded(run.ports.begin(), run.ports.end());
      std::map<int, int> remap;
      for (int port : occupied) {
        const bool udp = run.needsUdp(port);
        const auto replacement = findFreePort ? findFreePort(port, excluded, udp) : searchFreePort(port, excluded, udp);
        if (!replacement) break;
        remap[port] = *replacement;
        excluded.insert(*replacement);
      }
      // All or nothing: if one port finds no replacement the map stays short, and the user is
      // asked instead.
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
    // By now the holder may also be a leftover copy of the host program, which the earlier engine
    // step left alone.
    run.terminate(*owner, run.engine && samePath(owner->path, *run.engine) ? "engine" : "copy", occupied.front());
    const bool released = co_await run.awaitRelease();
    if (released) co_return withOwner(run.result(Outcome::ready, "killed_stale_self"));
  }

  // Reached when the owner is unknown or this process itself, or when an ended process did not
  // free every port in time.
  co_return withOwner(run.result(Outcome::inUse, "timed_out"));
}

}  // namespace kq
