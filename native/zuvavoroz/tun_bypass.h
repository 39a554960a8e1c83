#pragma once
// The bypass set of the desktop TUN: the addresses and CIDR blocks that reach the network
// directly, read from the JSON list the client sends. Entries that a direct route would only
// break (loopback, link-local, unspecified, the device's own network) are dropped, not routed.
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace zuv {

class BypassError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BypassEntry {
  bool v6 = false;
  std::string cidr;  // canonical: host bits cleared, prefix always given ("203.0.113.7/32")
  auto operator<=>(const BypassEntry&) const = default;
};

using BypassSet = std::set<BypassEntry>;

// Throws BypassError unless `json` is a list of IP texts or CIDRs; `deviceCidrs` are the device's own
// networks (one per family), whose entries are dropped.
BypassSet parseBypassList(const std::string& json, const std::vector<std::string>& deviceCidrs);

// The canonical form of an address or CIDR text; nullopt when it is neither.
std::optional<BypassEntry> bypassEntryOf(const std::string& text);

}  // namespace zuv
