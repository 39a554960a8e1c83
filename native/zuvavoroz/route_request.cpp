/*
 * Judges whether an argument list for ip is one of the core's own network changes, and answers
 * where ip is and whether a file or this process holds CAP_NET_ADMIN. A request passes the family
 * and verb checks and is then judged by its object. Links, addresses and rules are compared as
 * whole word lists, while routes are parsed, because their destinations, gateways and devices
 * vary. The expected values come from a default TunLayout, so a change there changes what is
 * admitted.
 */
#include "native/zuvavoroz/route_request.h"

#include <cstring>

#include <arpa/inet.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "native/zuvavoroz/tun_network.h"

namespace zuv {
namespace {

bool isAddress(const std::string& text, bool v6) {
  unsigned char buffer[16];
  return ::inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), buffer) == 1;
}

// A bare address passes too. The prefix is limited to one to three digits before std::stoi, which
// therefore can neither throw nor overflow: "/33" reaches the range check and fails for IPv4,
// while "/" and "/+8" stop earlier.
bool isCidr(const std::string& text, bool v6) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return isAddress(text, v6);
  std::string prefix = text.substr(slash + 1);
  if (prefix.empty() || prefix.size() > 3 || prefix.find_first_not_of("0123456789") != std::string::npos) return false;
  return std::stoi(prefix) <= (v6 ? 128 : 32) && isAddress(text.substr(0, slash), v6);
}

// IFNAMSIZ counts the terminating NUL, so a name has at most 15 characters. A leading '-' is
// refused because ip could read the word as an option.
bool isDeviceName(const std::string& text) {
  if (text.empty() || text.size() >= IFNAMSIZ || text[0] == '-') return false;
  return text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-@") ==
         std::string::npos;
}

using Words = std::vector<std::string>;

std::optional<std::string> refuseRoute(const Words& operands, bool v6, const TunLayout& layout) {
  const std::string table = std::to_string(layout.table);
  // The size test must come first: it keeps the index from wrapping below zero and leaves `head`
  // at least one word for head[0].
  if (operands.size() < 3 || operands[operands.size() - 2] != "table" || operands.back() != table) {
    return "a route must go to table " + table;
  }
  const Words head(operands.begin(), operands.end() - 2);
  if (head == Words{"default", "dev", layout.device}) return std::nullopt;
  if (v6 && head == Words{"unreachable", "default"}) return std::nullopt;
  // Other default routes end here, since "default" is not an address.
  if (!isCidr(head[0], v6)) return "not an address or CIDR of the family: " + head[0];
  size_t at = 1;
  if (at < head.size() && head[at] == "via") {
    if (at + 1 >= head.size() || !isAddress(head[at + 1], v6)) return "via needs an address of the family";
    at += 2;
  }
  if (at < head.size() && head[at] == "dev") {
    if (at + 1 >= head.size() || !isDeviceName(head[at + 1])) return "dev needs a device name";
    at += 2;
  }
  // Catches whatever the fixed order did not consume, such as a metric or a via placed after dev.
  if (at != head.size()) return "unexpected word in a route: " + head[at];
  return std::nullopt;
}

}  // namespace

std::optional<std::string> refuseRouteRequest(const Words& args) {
  const TunLayout layout;
  if (args.size() < 4) return "too few words";
  const std::string& family = args[0];
  const std::string& object = args[1];
  const std::string& verb = args[2];
  const Words operands(args.begin() + 3, args.end());
  if (family != "-4" && family != "-6") return "the family must be -4 or -6";
  if (verb != "add" && verb != "del") return "only add and del";
  const bool v6 = family == "-6";
  if (object == "link") {
    if (!v6 && verb == "del" && operands == Words{"dev", layout.device}) return std::nullopt;
    return "only the core's own device can be deleted";
  }
  if (object == "address") {
    if (operands == Words{v6 ? layout.deviceCidr6 : layout.deviceCidr, "dev", layout.device}) return std::nullopt;
    return "only the core's device addresses";
  }
  if (object == "rule") {
    const Words ours{"not", "fwmark", std::to_string(layout.mark), "lookup", std::to_string(layout.table),
                     "priority", std::to_string(layout.rulePriority)};
    if (operands == ours) return std::nullopt;
    return "only the core's own rule";
  }
  if (object == "route") return refuseRoute(operands, v6, layout);
  return "unknown object: " + object;
}

const std::string& systemIpProgram() {
  // Probed on the first call and kept for the life of the process, so an ip installed later is not
  // noticed.
  static const std::string path = [] {
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (::access(candidate, X_OK) == 0) return std::string(candidate);
    }
    return std::string();
  }();
  return path;
}

bool fileCarriesNetAdmin(const std::string& path) {
  vfs_ns_cap_data data{};
  ssize_t size = ::getxattr(path.c_str(), "security.capability", &data, sizeof data);
  // A missing attribute returns -1. The casts keep the comparison signed, so that -1 counts as too
  // small and not as a huge size.
  if (size < static_cast<ssize_t>(XATTR_CAPS_SZ_2) && size != static_cast<ssize_t>(XATTR_CAPS_SZ_1)) return false;
  const uint32_t magic = data.magic_etc & VFS_CAP_REVISION_MASK;
  if (magic != VFS_CAP_REVISION_1 && magic != VFS_CAP_REVISION_2 && magic != VFS_CAP_REVISION_3) return false;
  // Without the effective bit the capability is only permitted, and a program unaware of
  // capabilities (the engine) would never use it.
  if (!(data.magic_etc & VFS_CAP_FLAGS_EFFECTIVE)) return false;
  return data.data[CAP_NET_ADMIN / 32].permitted & (1u << (CAP_NET_ADMIN % 32));
}

bool processHoldsNetAdmin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  // Version 3 of the interface spreads each set over two 32-bit words, and pid 0 means the caller
  // itself.
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32));
}

}  // namespace zuv
