#pragma once
// Local listener ports: parsing what the user types and choosing replacements after a conflict.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

namespace kq {

class SettingsService;
struct LanProxyCreds;

// Trimmed decimal text within 1024..65535, else none.
std::optional<int> parsePortText(const std::string& text);

struct FreePortQuery {
  int base = 0;
  std::set<int> reserved;
  bool bindAllIpv4 = false;
  bool probeSharedBind = false;
};
// The connection service's free-port search (MirdCore::findFreePort).
using FreePortFinder = std::function<QCoro::Task<std::optional<int>>(FreePortQuery)>;

// New (socks, http) ports for the conflicting ones, or none when a free port cannot be found.
QCoro::Task<std::optional<std::pair<int, int>>> findReplacementPorts(SettingsService& settings,
                                                                     const FreePortFinder& findFreePort,
                                                                     std::vector<int> conflictingPorts,
                                                                     std::optional<LanProxyCreds> lanCreds);

}  // namespace kq
