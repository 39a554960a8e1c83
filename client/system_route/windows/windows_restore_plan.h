#pragma once
// What a restore writes back, worked out from the snapshot, what we applied and what is live now.
// A setting is given back only while the live one is still ours; automatic configuration and
// bypass changes made after the apply are kept.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/system_route/windows/registry_value_state.h"
#include "client/system_route/windows/win_inet_proxy_record.h"

namespace kq {

struct LegacyRestorePlan {
  bool planned = false;
  RegistryValueSet values = RegistryValueSet::object();  // in write order
};

// applied A, target T (the user's setting), live L: the record to write, or none when L is no
// longer ours (or the three are not of one connection).
std::optional<WinInetProxyRecord> planConnectionRestore(const WinInetProxyRecord& applied,
                                                        const WinInetProxyRecord& target,
                                                        const WinInetProxyRecord& live, int httpPort, int socksPort);

// The legacy values to write, planned only while the live ones still show our proxy.
LegacyRestorePlan planLegacyRegistryRestore(const std::string& appliedBypass, const RegistryValueSet& snapshot,
                                            const RegistryValueSet& live, int httpPort,
                                            const std::vector<std::string>& apiBaseUrls, int socksPort);

struct LanRestorePlan {
  RegistryValueSet legacy;                   // W: what the five legacy values should be afterwards
  std::optional<WinInetProxyRecord> record;  // the LAN record to write, or none
};

LanRestorePlan planLanRestore(const WinInetProxyRecord& applied, const WinInetProxyRecord& target,
                              const RegistryValueSet& snapshot, const WinInetProxyRecord& live,
                              const RegistryValueSet& liveValues, int httpPort,
                              const std::vector<std::string>& apiBaseUrls, int socksPort);

}  // namespace kq
