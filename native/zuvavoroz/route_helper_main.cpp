// zuvroute: runs "ip <args>" for the core when the args are one of the core's own TUN changes
// (route_request.h), with CAP_NET_ADMIN from this program's file capability handed to ip as an
// ambient capability. The environment is replaced and ip is started by absolute path.
#include <cstdio>
#include <string>
#include <vector>

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "native/zuvavoroz/route_request.h"

namespace {

int fail(int code, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", zuv::kRouteHelperName, text.c_str());
  return code;
}

// ip is not capability-aware: the capability must be ambient to survive its exec.
bool raiseAmbientNetAdmin(std::string& error) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) {
    error = "cannot read its capabilities";
    return false;
  }
  const unsigned word = CAP_NET_ADMIN / 32;
  const uint32_t bit = 1u << (CAP_NET_ADMIN % 32);
  if (!(data[word].permitted & bit)) {
    error = "it does not carry CAP_NET_ADMIN (setcap cap_net_admin+ep on this program)";
    return false;
  }
  data[word].inheritable |= bit;
  if (::syscall(SYS_capset, &header, data) != 0 ||
      ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0) != 0) {
    error = "cannot pass CAP_NET_ADMIN on to ip";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (std::optional<std::string> why = zuv::refuseRouteRequest(args)) {
    return fail(zuv::kRouteHelperRefused, "refused: " + *why);
  }
  const std::string& ip = zuv::systemIpProgram();
  if (ip.empty()) return fail(1, "iproute2's ip program is not installed");
  std::string error;
  if (::geteuid() != 0 && !raiseAmbientNetAdmin(error)) return fail(1, error);

  std::vector<char*> ipArgv{const_cast<char*>(ip.c_str())};
  for (std::string& arg : args) ipArgv.push_back(arg.data());
  ipArgv.push_back(nullptr);
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char locale[] = "LC_ALL=C";
  char* environment[] = {path, locale, nullptr};
  ::execve(ip.c_str(), ipArgv.data(), environment);
  return fail(1, "cannot run " + ip);
}
