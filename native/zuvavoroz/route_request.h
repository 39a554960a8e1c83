#pragma once
// The one privileged step of the desktop TUN for a user who is not root: "zuvroute", a small
// program beside the engine that carries CAP_NET_ADMIN as a file capability, runs iproute2's ip
// for the core. Any local user can start it, so it takes only the changes the core itself makes,
// each checked word by word against the core's own device, table, mark and rule priority:
//   -4 link del dev <device>
//   -4|-6 address add|del <the family's device address> dev <device>
//   -4|-6 route add|del default dev <device> table <table>
//   -6 route add|del unreachable default table <table>
//   -4|-6 route add|del <address or CIDR> [via <address>] [dev <name>] table <table>
//   -4|-6 rule add|del not fwmark <mark> lookup <table> priority <priority>
// Anything else is refused before ip runs. The capability goes to ip as an ambient one, so ip
// needs no capability of its own; no shell, no setuid.
#include <optional>
#include <string>
#include <vector>

namespace zuv {

inline constexpr const char* kRouteHelperName = "zuvroute";
// The helper's exit code for a refused request (ip's own are 0, 1 and 2).
inline constexpr int kRouteHelperRefused = 64;

// Why `args` (what follows "ip") is not one of the changes above; nothing when it is.
std::optional<std::string> refuseRouteRequest(const std::vector<std::string>& args);

// The first of the system's fixed places that holds iproute2's ip; empty when none does.
const std::string& systemIpProgram();

// Whether the file's capability set gives CAP_NET_ADMIN, permitted and effective, on exec.
bool fileCarriesNetAdmin(const std::string& path);
// Whether this process holds CAP_NET_ADMIN in its effective set.
bool processHoldsNetAdmin();

}  // namespace zuv
