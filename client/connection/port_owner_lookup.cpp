/*
 * Finds the program on a local port by running the platform's command-line tools and parsing what
 * they print. A lookup copies the shared set-up pointer, fixes one deadline and picks a tool
 * chain: lsof followed by /proc or ps, or netstat followed by tasklist. Each tool is given the
 * time the earlier ones left over, and an outer timeout of the same budget bounds the caller's
 * wait. An exception also ends as an empty result, so a caller cannot tell a free port from a
 * search that failed.
 */
#include "client/connection/port_owner_lookup.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "client/connection/port_tool_output.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/async/timeout.h"

namespace kq {
namespace {

using std::chrono::milliseconds;
using Setup = std::shared_ptr<const PortOwnerLookupSetup>;

// Absolute paths in order of preference, so PATH has no say in which lsof runs; the first one that
// passes isExecutableFile is taken.
constexpr const char* kLsofCandidates[] = {"/usr/sbin/lsof", "/usr/bin/lsof", "/bin/lsof"};

Clock& budgetClock(const PortOwnerLookupSetup& setup) { return setup.clock ? *setup.clock : Clock::system(); }

// None means the file could not be opened; an empty file gives an empty string. The bound is
// tested before each read, so the text can exceed it by up to one chunk less a byte. A short last
// read sets the stream's fail state, but its gcount is still positive and its bytes are kept.
std::optional<std::string> readBoundedFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char chunk[16384];
  // Kernel tables report a size of 0, so read until the end (or the bound).
  while (text.size() < kMaxPortToolOutput && in.read(chunk, sizeof chunk).gcount() > 0)
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
  return text;
}

// Fixes the end once, so the tools of one lookup share the budget: with 3000 ms, of which lsof
// took 1200, ps gets 1800. Copies keep the same end and refer to the same clock, which must
// outlive them.
class Deadline {
 public:
  Deadline(Clock& clock, milliseconds budget) : clock_(clock), end_(clock.monotonicNow() + budget) {}
  // What is left for the next tool, never less than a millisecond so a late tool still ends.
  milliseconds remaining() const {
    // The cast truncates, so 0.4 ms left becomes 0 before the floor below lifts it to 1.
    const auto left = std::chrono::duration_cast<milliseconds>(end_ - clock_.monotonicNow());
    return std::max(left, milliseconds(1));
  }

 private:
  Clock& clock_;
  std::chrono::steady_clock::time_point end_;
};

// The set-up and the deadline come by reference. That works because the callers await the task at
// once, while their own coroutine frames hold both.
QCoro::Task<ChildProcessResult> runTool(const Setup& setup, const Deadline& deadline, std::string executable,
                                        std::vector<std::string> arguments) {
  if (setup->run) co_return co_await setup->run(std::move(executable), std::move(arguments), deadline.remaining());
  co_return co_await runChildToCompletion(std::move(executable), std::move(arguments), deadline.remaining(),
                                          budgetClock(*setup));
}

bool isExecutableFile(const PortOwnerLookupSetup& setup, const std::string& path) {
  if (setup.isExecutable) return setup.isExecutable(path);
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// A socket of another user that lsof did not show (lsof without privileges lists only our own
// processes): its user id from the kernel's socket tables makes it some other program's.
std::optional<PortOwner> foreignSocketOwner(const PortOwnerLookupSetup& setup, int port, bool udp) {
  // Without our own user id, a socket found in the tables could not be told from one of ours.
  if (!setup.selfUserId) return std::nullopt;
  static constexpr const char* kTcpTables[] = {"tcp", "tcp6"};
  static constexpr const char* kUdpTables[] = {"udp", "udp6"};
  // A dual-stack listener appears only in the IPv6 table, so both are tried. An unreadable table,
  // or one without the port, just leads on to the next.
  for (const char* table : udp ? kUdpTables : kTcpTables) {
    const std::string path = std::string("/proc/net/") + table;
    auto text = setup.readSocketTable ? setup.readSocketTable(path) : readBoundedFile(path);
    if (!text) continue;
    const auto uid = parseProcNetSocketUid(*text, port, udp);
    if (!uid) continue;
    // A socket of our own user does not prove another program, so the search ends here without
    // trying the second table.
    if (*uid == *setup.selfUserId) return std::nullopt;
    return PortOwner{.pid = 0, .name = {}, .path = std::nullopt, .userId = uid};
  }
  return std::nullopt;
}

// Takes its parameters by value, so the coroutine frame owns them while it is suspended and after
// the caller has given up.
QCoro::Task<std::optional<PortOwner>> lsofOwner(Setup setup, Deadline deadline, int port, bool udp) {
  std::optional<std::string> lsof;
  for (const char* candidate : kLsofCandidates) {
    if (isExecutableFile(*setup, candidate)) {
      lsof = candidate;
      break;
    }
  }
  std::optional<LsofOwner> found;
  if (lsof) {
    // Numeric addresses and ports spare lsof the name lookups that could use up the budget.
    std::vector<std::string> args{"-nP"};
    if (udp) {
      args.push_back("-iUDP:" + std::to_string(port));
    } else {
      args.push_back("-iTCP:" + std::to_string(port));
      // Leaves out connections that merely involve this port; UDP has no such state to filter on.
      args.push_back("-sTCP:LISTEN");
    }
    // Asks for one field per line, the pid and the command, with the command name not cut to
    // lsof's default width.
    args.insert(args.end(), {"-Fpc", "+c", "0"});
    auto result = co_await runTool(setup, deadline, *lsof, std::move(args));
    // The exit code is not consulted: lsof can report an error and still have listed the holder.
    if (!result.timedOut) found = parseLsofOwners(result.standardOutput);
  }
  // Reached without an lsof, after a timed-out one, or when its output named nobody. Only the
  // Linux variant has kernel tables to fall back on.
  if (!found) {
    if (setup->tools == PortOwnerTools::lsofProc) co_return foreignSocketOwner(*setup, port, udp);
    co_return std::nullopt;
  }
  PortOwner owner{.pid = found->pid, .name = found->name};
  if (setup->tools == PortOwnerTools::lsofProc) {
    // The kernel's link to the executable; "ps -o comm=" gives only a short command name.
    const auto identity = setup->identify(found->pid);
    owner.path = identity.executablePath;
    // Real 1000 with effective 0, a set-user-id program, keeps its path but gets no user id.
    if (identity.realUserId && identity.realUserId == identity.effectiveUserId) owner.userId = identity.realUserId;
  } else {
    // Named first: g++ 12 cannot keep array temporaries (string literals) across a co_await.
    std::vector<std::string> psArgs{"-p", std::to_string(found->pid), "-o", "comm="};
    auto ps = co_await runTool(setup, deadline, std::string("/bin/ps"), std::move(psArgs));
    // A failed ps costs only the path; the pid and name from lsof are still returned.
    if (!ps.timedOut && ps.exitCode == 0) owner.path = parsePsExecutablePath(ps.standardOutput);
  }
  co_return owner;
}

// Netstat turns the port into a pid and tasklist turns the pid into an image name. Unlike the lsof
// chain, a failed second step discards the first one's pid too.
QCoro::Task<std::optional<PortOwner>> windowsOwner(Setup setup, Deadline deadline, int port, bool udp) {
  const auto directory = setup->systemDirectory ? setup->systemDirectory() : std::nullopt;
  if (!directory) co_return std::nullopt;
  std::string base = *directory;
  if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
  std::vector<std::string> netstatArgs{"-ano", "-p", udp ? "UDP" : "TCP"};
  auto netstat = co_await runTool(setup, deadline, base + "netstat.exe", std::move(netstatArgs));
  if (netstat.timedOut) co_return std::nullopt;
  const auto pid = parseNetstatListeners(netstat.standardOutput, port, udp);
  if (!pid) co_return std::nullopt;
  std::vector<std::string> tasklistArgs{"/FI", "PID eq " + std::to_string(*pid), "/FO", "CSV", "/NH"};
  auto tasklist = co_await runTool(setup, deadline, base + "tasklist.exe", std::move(tasklistArgs));
  if (tasklist.timedOut) co_return std::nullopt;
  auto name = parseTasklistImageName(tasklist.standardOutput);
  if (!name) co_return std::nullopt;
  co_return PortOwner{.pid = *pid, .name = std::move(*name)};
}

QCoro::Task<std::optional<PortOwner>> findOwner(Setup setup, int port, bool udp) {
  // The budget starts here, before the first tool is looked for.
  const Deadline deadline(budgetClock(*setup), setup->budget);
  switch (setup->tools) {
    case PortOwnerTools::lsofProc:
    case PortOwnerTools::lsofPs:
      co_return co_await lsofOwner(setup, deadline, port, udp);
    case PortOwnerTools::windows:
      co_return co_await windowsOwner(setup, deadline, port, udp);
    case PortOwnerTools::none:
      break;
  }
  co_return std::nullopt;
}

}  // namespace

PortOwnerTools currentPortOwnerTools() {
#if defined(_WIN32)
  return PortOwnerTools::windows;
#elif defined(__linux__)
  return PortOwnerTools::lsofProc;
#elif defined(__APPLE__)
  return PortOwnerTools::lsofPs;
#else
  return PortOwnerTools::none;
#endif
}

// The set-up is frozen behind a shared const pointer, so running searches can use it together. Its
// clock is a raw pointer that this does not keep alive.
PortOwnerLookup::PortOwnerLookup(PortOwnerLookupSetup setup)
    : setup_(std::make_shared<const PortOwnerLookupSetup>(std::move(setup))) {}

QCoro::Task<std::optional<PortOwner>> PortOwnerLookup::lookup(int port, bool udp) const {
  // The search holds its own reference to the set-up: after a time-out it may still be finishing
  // (its tools end at the same budget) when this lookup is gone.
  auto setup = setup_;
  try {
    auto search = findOwner(setup, port, udp);
    co_return co_await withTimeout(std::move(search), setup->budget, budgetClock(*setup));
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace kq
