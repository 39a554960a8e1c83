#pragma once
// Readers of what the system's tools say about a port's owner (lsof, ps, netstat, tasklist and the
// kernel's socket tables). Their output is outside input: every reader gives none for anything it
// cannot read, never throws, and looks at no more than kMaxPortToolOutput bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kq {

inline constexpr std::size_t kMaxPortToolOutput = 4 * 1024 * 1024;

struct LsofOwner {
  int pid = 0;
  std::string name{};
  bool operator==(const LsofOwner&) const = default;
};

// lsof "-Fpc" output: a line "p<pid>" names a process; the first later line "c<name>" with a
// non-empty name gives its command name. A "p" line that is no positive process id forgets the
// process until the next one.
std::optional<LsofOwner> parseLsofOwners(std::string_view output);

// "ps -o comm=" output: the trimmed text, none when empty or more than one line.
std::optional<std::string> parsePsExecutablePath(std::string_view output);

// "netstat -ano -p TCP|UDP" output: the process id of the first line whose protocol matches, whose
// local address ends in ":<port>" and, for TCP, whose foreign address ends in ":0" or is "*:*".
std::optional<int> parseNetstatListeners(std::string_view output, int port, bool udp);

// "tasklist /FO CSV /NH" output: the first quoted field, the image name; none when empty.
std::optional<std::string> parseTasklistImageName(std::string_view output);

// A Linux socket table (/proc/net/tcp, tcp6, udp, udp6): the user id of the first socket bound to
// the port, listening when it is TCP.
std::optional<std::uint32_t> parseProcNetSocketUid(std::string_view table, int port, bool udp);

}  // namespace kq
