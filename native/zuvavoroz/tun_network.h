#pragma once
// The system side of the desktop TUN on Linux: the device's address and the split routes. All
// traffic goes to a routing table of the core's own through one policy rule per family, "not
// fwmark <mark> lookup <table>", and every outbound of the engine carries that mark: the engine's
// own uplink keeps the system's routes while everything else, the resolver's queries included,
// reaches the device. A rule on its own table, rather than half-default routes in the main table,
// leaves the user's routes untouched, survives a default route that a network manager replaces,
// and goes with one command. Bypass entries are direct routes in the same table over the path they
// had before. Everything is recorded in the state file before it is made.
#include <stdexcept>
#include <string>
#include <vector>

#include "native/zuvavoroz/tun_bypass.h"
#include "native/zuvavoroz/tun_state_file.h"

namespace zuv {

class TunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TunLayout {
  std::string device = "zuvtun0";
  std::string deviceCidr = "198.18.0.1/30";  // the benchmark range: never a real network
  // A unique local address: for names with both families the system resolver then sorts IPv4
  // first, the path every node carries.
  std::string deviceCidr6 = "fdd7:3970:7397::1/126";
  int table = 7397;
  int rulePriority = 7397;
  uint32_t mark = 7397;
  int mtu = 9000;  // the engine ends every connection on the device, so no path ever sees it

  std::vector<std::string> deviceCidrs() const { return {deviceCidr, deviceCidr6}; }
};

class TunNetwork {
 public:
  TunNetwork(TunLayout layout, TunStateFile state) : layout_(std::move(layout)), state_(std::move(state)) {}

  const TunLayout& layout() const { return layout_; }

  // Records the device the engine is about to create, so that recovery knows its name.
  void noteDevice();
  // Once the engine has made the device: its addresses, the table and the rules. When the node
  // carries IPv6 (`ipv6ThroughNode`), IPv6 goes into the device like IPv4. Otherwise, with the
  // IPv6 guard on, IPv6 goes to the table, where it is unreachable but for its bypass entries;
  // with it off, IPv6 keeps the system's routes. Throws TunError after undoing its own part.
  void capture(const BypassSet& bypass, bool ipv6Guard, bool ipv6ThroughNode);
  // The bypass entries become `bypass`: all of them, or (TunError) the previous set stays.
  void replaceBypass(const BypassSet& bypass);
  // Removes everything the state file records; the number of objects that were still there.
  int release();

  // Whether the device is up and every route and rule of ours is still in place.
  bool intact() const;
  const BypassSet& bypass() const { return bypass_; }

 private:
  void make(const TunObject& object);
  TunObject bypassRoute(const BypassEntry& entry) const;
  void undoFrom(size_t count);

  TunLayout layout_;
  TunStateFile state_;
  std::vector<TunObject> made_;  // what the state file holds, in the order it was made
  BypassSet bypass_;
  bool ipv6Routed_ = false;  // whether IPv6 goes to the table, and so its bypass entries
};

}  // namespace zuv
