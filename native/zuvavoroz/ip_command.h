#pragma once
// The routing commands of the desktop TUN: iproute2's "ip", started by absolute path with an
// argument vector through the core's one child seam, never through a shell. Its JSON output
// ("-j") is what the core reads back; its exit status says whether a change was made. A process
// without CAP_NET_ADMIN makes its changes through the route helper (route_request.h) instead.
#include <string>
#include <vector>

namespace zuv {

struct IpResult {
  int status = -1;     // the exit code; -1 when the program could not be run or did not end in time
  std::string output;  // standard output and standard error, one line after the other
  bool ok() const { return status == 0; }
};

class IpCommand {
 public:
  // The first of the system's fixed places that holds the program; empty when none does.
  static const std::string& program();
  // Runs "ip <args>" and waits for it (at most a few seconds). An add or a del goes through the
  // route helper when this process lacks CAP_NET_ADMIN and a helper is set.
  static IpResult run(const std::vector<std::string>& args);
  // The route helper's absolute path; empty: ip itself, always.
  static void setRouteHelper(std::string path);
  static std::string routeHelper();
};

}  // namespace zuv
