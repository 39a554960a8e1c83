#pragma once
// What a program under test has left running, read from /proc: the processes below it and the TCP
// ports it and they listen on. A zombie counts as gone.
#include <sys/types.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kq::test {

// /proc/<pid>/stat: the command name and the parent, or none once it is gone.
struct ProcStat {
  std::string comm;
  pid_t parent = 0;
};
std::optional<ProcStat> procStat(pid_t pid);

// Every living process below `root`, with its command name.
std::map<pid_t, std::string> descendantsOf(pid_t root);

// The TCP ports (IPv4 and IPv6) that `pid` holds a listening socket on.
std::set<int> listeningTcpPortsOf(pid_t pid);

// The paths of the Unix sockets `pid` listens on, in the kernel's order; an abstract name starts
// with "@".
std::vector<std::string> listeningUnixPathsOf(pid_t pid);

}  // namespace kq::test
