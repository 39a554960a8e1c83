#include "native/zuvavoroz/tun_network.h"

#include <algorithm>

#include <net/if.h>

#include <nlohmann/json.hpp>

#include "native/zuvavoroz/ip_command.h"

namespace zuv {
namespace {

using UnorderedJson = nlohmann::json;

std::string family(bool v6) { return v6 ? "-6" : "-4"; }

UnorderedJson ipJson(const std::vector<std::string>& args) {
  IpResult result = IpCommand::run(args);
  if (!result.ok()) return UnorderedJson();
  return UnorderedJson::parse(result.output, nullptr, false);
}

bool gone(const IpResult& result) {
  // The kernel's answers for an object that is not there.
  for (const char* text : {"No such process", "No such file or directory", "Cannot find device", "does not exist",
                           "Cannot assign requested address"}) {
    if (result.output.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

void TunNetwork::make(const TunObject& object) {
  made_.push_back(object);
  state_.save(made_);
  IpResult result = IpCommand::run(object.addArgs());
  if (!result.ok()) {
    made_.pop_back();
    state_.save(made_);
    std::string command;
    for (const std::string& arg : object.addArgs()) command += " " + arg;
    throw TunError("ip" + command + ": " + result.output);
  }
}

void TunNetwork::noteDevice() {
  made_ = state_.load();
  TunObject device{"-4", "link", {"dev", layout_.device}};
  if (std::find(made_.begin(), made_.end(), device) == made_.end()) {
    made_.push_back(device);
    state_.save(made_);
  }
}

TunObject TunNetwork::bypassRoute(const BypassEntry& entry) const {
  // The path the entry had outside the tunnel: marked like the engine's own traffic, so that the
  // table of ours never answers, whether or not its rule is already in place.
  std::string address = entry.cidr.substr(0, entry.cidr.find('/'));
  UnorderedJson found = ipJson({"-j", family(entry.v6), "route", "get", address, "mark", std::to_string(layout_.mark)});
  if (!found.is_array() || found.empty() || !found[0].is_object()) {
    throw TunError("bypass " + entry.cidr + ": no route outside the tunnel");
  }
  const UnorderedJson& route = found[0];
  std::vector<std::string> operands{entry.cidr};
  if (route.contains("gateway")) operands.insert(operands.end(), {"via", route["gateway"].get<std::string>()});
  if (route.contains("dev")) operands.insert(operands.end(), {"dev", route["dev"].get<std::string>()});
  operands.insert(operands.end(), {"table", std::to_string(layout_.table)});
  return {family(entry.v6), "route", operands};
}

void TunNetwork::undoFrom(size_t count) {
  while (made_.size() > count) {
    IpCommand::run(made_.back().deleteArgs());
    made_.pop_back();
  }
  state_.save(made_);
}

void TunNetwork::capture(const BypassSet& bypass, bool ipv6Guard, bool ipv6ThroughNode) {
  const std::string table = std::to_string(layout_.table);
  const std::string priority = std::to_string(layout_.rulePriority);
  const std::string notMarked = std::to_string(layout_.mark);
  const bool ipv6Routed = ipv6ThroughNode || ipv6Guard;
  size_t before = made_.size();
  try {
    make({"-4", "address", {layout_.deviceCidr, "dev", layout_.device}});
    if (ipv6ThroughNode) make({"-6", "address", {layout_.deviceCidr6, "dev", layout_.device}});
    for (const BypassEntry& entry : bypass) {
      if (!entry.v6 || ipv6Routed) make(bypassRoute(entry));
    }
    make({"-4", "route", {"default", "dev", layout_.device, "table", table}});
    if (ipv6ThroughNode) {
      make({"-6", "route", {"default", "dev", layout_.device, "table", table}});
    } else if (ipv6Guard) {
      make({"-6", "route", {"unreachable", "default", "table", table}});
    }
    // Last: only a complete table takes traffic.
    make({"-4", "rule", {"not", "fwmark", notMarked, "lookup", table, "priority", priority}});
    if (ipv6Routed) make({"-6", "rule", {"not", "fwmark", notMarked, "lookup", table, "priority", priority}});
  } catch (...) {
    undoFrom(before);
    throw;
  }
  bypass_.clear();
  for (const BypassEntry& entry : bypass) {
    if (!entry.v6 || ipv6Routed) bypass_.insert(entry);
  }
  ipv6Routed_ = ipv6Routed;
}

void TunNetwork::replaceBypass(const BypassSet& wanted) {
  BypassSet next;
  for (const BypassEntry& entry : wanted) {
    if (!entry.v6 || ipv6Routed_) next.insert(entry);
  }
  size_t before = made_.size();
  try {
    for (const BypassEntry& entry : next) {
      if (!bypass_.count(entry)) make(bypassRoute(entry));
    }
  } catch (...) {
    undoFrom(before);
    throw;
  }
  for (const BypassEntry& entry : bypass_) {
    if (next.count(entry)) continue;
    auto route = std::find_if(made_.begin(), made_.end(), [&](const TunObject& o) {
      return o.object == "route" && o.family == family(entry.v6) && !o.operands.empty() && o.operands[0] == entry.cidr;
    });
    if (route == made_.end()) continue;
    IpResult result = IpCommand::run(route->deleteArgs());
    if (!result.ok() && !gone(result)) {
      // Still in force: it stays on the record, and the whole previous set with it.
      undoFrom(before);
      throw TunError("bypass " + entry.cidr + ": cannot remove its route: " + result.output);
    }
    made_.erase(route);
  }
  state_.save(made_);
  bypass_ = std::move(next);
}

int TunNetwork::release() {
  std::vector<TunObject> recorded = state_.load();
  // Rules first, so that traffic leaves the table before its routes go.
  std::stable_partition(recorded.begin(), recorded.end(), [](const TunObject& o) { return o.object != "rule"; });
  // What a delete could not remove (ip failed or did not end in time) stays on the record, for
  // the next release to try again.
  std::vector<TunObject> kept;
  int removed = 0;
  while (!recorded.empty()) {
    const TunObject object = recorded.back();
    recorded.pop_back();
    bool exists = true;
    if (object.object == "link") exists = ::if_nametoindex(object.operands.back().c_str()) != 0;
    if (exists) {
      IpResult result = IpCommand::run(object.deleteArgs());
      if (result.ok()) {
        ++removed;
      } else if (!gone(result)) {
        kept.insert(kept.begin(), object);
      }
    }
    std::vector<TunObject> left = recorded;
    left.insert(left.end(), kept.begin(), kept.end());
    state_.save(left);
  }
  if (kept.empty()) state_.remove();
  made_.clear();
  bypass_.clear();
  return removed;
}

bool TunNetwork::intact() const {
  // Asked of the kernel: /sys shows the devices of the namespace it was mounted in.
  UnorderedJson link = ipJson({"-j", "link", "show", "dev", layout_.device});
  if (!link.is_array() || link.empty()) return false;
  const UnorderedJson flags = link[0].value("flags", UnorderedJson::array());
  if (std::find(flags.begin(), flags.end(), "UP") == flags.end()) return false;
  for (const TunObject& object : made_) {
    if (object.object == "link" || object.object == "address") continue;
    std::vector<std::string> show{"-j", object.family, object.object, "show"};
    if (object.object == "route") {
      show.insert(show.end(), {"table", std::to_string(layout_.table)});
    }
    UnorderedJson listed = ipJson(show);
    if (!listed.is_array()) return false;
    bool present = std::any_of(listed.begin(), listed.end(), [&](const UnorderedJson& entry) {
      if (object.object == "rule") return entry.value("priority", -1) == layout_.rulePriority;
      std::string dst = entry.value("dst", "");
      std::string cidr = object.operands[0] == "unreachable" ? "default" : object.operands[0];
      if (cidr.size() > 3 && (cidr.ends_with("/32") || cidr.ends_with("/128"))) cidr = cidr.substr(0, cidr.rfind('/'));
      return dst == cidr;
    });
    if (!present) return false;
  }
  return true;
}

}  // namespace zuv
