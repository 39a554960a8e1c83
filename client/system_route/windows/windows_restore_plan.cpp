/*
 * Works out what a restore should write, without touching the registry or WinInet itself: callers
 * pass in the recorded and live values and get a plan back. One planner handles a single WinInet
 * connection, another the legacy registry values. planLanRestore runs both for the LAN, where the
 * same setting lives in both stores, and reconciles them so that the record and the legacy values
 * agree. Throughout, a live value equal to what the apply wrote is taken as ours and given back,
 * and a different one as a later edit to keep.
 */
#include "client/system_route/windows/windows_restore_plan.h"

#include "client/foundation/values/value_readers.h"
#include "client/system_route/windows/windows_proxy_bypass.h"
#include "client/system_route/windows/windows_proxy_ownership.h"

namespace kq {

namespace {

bool exists(const RegistryValueSet& values, std::string_view name) {
  return valueAt(registryValueEntry(values, name), "exists") == true;
}

std::optional<std::int64_t> dwordOf(const RegistryValueSet& values, std::string_view name) {
  return parseDwordText(registryValueText(values, name));
}

// Looks at the automatic bits and the URL only, so a changed server or bypass does not count as an
// edit of automatic configuration.
bool automaticSettingsEqual(const WinInetProxyRecord& a, const WinInetProxyRecord& b) {
  return (a.flags & kProxyTypeAutoMask) == (b.flags & kProxyTypeAutoMask) && a.autoUrl == b.autoUrl;
}

// A name already in the set keeps its position and a new one goes to the end, which is how a plan
// records its write order.
void put(RegistryValueSet& values, std::string_view name, RegistryValueState state) {
  values[std::string(name)] = std::move(state);
}

}  // namespace

std::optional<WinInetProxyRecord> planConnectionRestore(const WinInetProxyRecord& applied,
                                                        const WinInetProxyRecord& target,
                                                        const WinInetProxyRecord& live, int httpPort, int socksPort) {
  if (target.connection != applied.connection || live.connection != applied.connection) return std::nullopt;
  // Once the live record points elsewhere, someone has replaced our proxy and nothing may be
  // written over it.
  if (!recordTargetsOwnedPort(live, httpPort, socksPort)) return std::nullopt;
  const bool untouched = automaticSettingsEqual(live, applied);
  WinInetProxyRecord result;
  result.connection = live.connection;
  // Untouched: the low four bits come from the target, so live 3 and target 5 give 5. Otherwise
  // only the two low bits do, so live 11 and target 5 give 8 | 1 = 9 and auto-detect survives.
  // Higher bits stay live in both cases.
  result.flags = untouched ? (live.flags & ~0xFu) | (target.flags & 0xFu) : (live.flags & ~0x3u) | (target.flags & 0x3u);
  result.server = target.server;
  result.bypass = live.bypass == applied.bypass ? target.bypass : live.bypass;
  result.autoUrl = untouched ? target.autoUrl : live.autoUrl;
  return result;
}

LegacyRestorePlan planLegacyRegistryRestore(const std::string& appliedBypass, const RegistryValueSet& snapshot,
                                            const RegistryValueSet& live, int httpPort,
                                            const std::vector<std::string>& apiBaseUrls, int socksPort) {
  LegacyRestorePlan plan;
  if (dwordOf(live, kProxyEnable) != 1 ||
      !proxyServerTargetsOwnedPort(registryValueText(live, kProxyServer), httpPort, socksPort))
    return plan;
  plan.planned = true;
  // The apply deletes this value, so one that exists now was set afterwards and stays out of the
  // plan.
  if (!exists(live, kAutoConfigUrl)) put(plan.values, kAutoConfigUrl, registryValueEntry(snapshot, kAutoConfigUrl));
  if (exists(live, kAutoDetect) && dwordOf(live, kAutoDetect) == 0)
    put(plan.values, kAutoDetect, registryValueEntry(snapshot, kAutoDetect));
  put(plan.values, kProxyServer, registryValueEntry(snapshot, kProxyServer));
  if (registryValueText(live, kProxyOverride) == appliedBypass) {
    put(plan.values, kProxyOverride, registryValueEntry(snapshot, kProxyOverride));
  } else if (exists(live, kProxyOverride)) {
    // Copies the live entry so that its registry type is kept and only the text loses our entries.
    RegistryValueState entry = registryValueEntry(live, kProxyOverride);
    entry["data"] = stripOwnedBypass(registryValueText(live, kProxyOverride), apiBaseUrls);
    put(plan.values, kProxyOverride, std::move(entry));
  } else {
    // The value was deleted after the apply, so the plan keeps it absent instead of bringing the
    // snapshot's text back.
    put(plan.values, kProxyOverride, absentRegistryValue());
  }
  put(plan.values, kProxyEnable, registryValueEntry(snapshot, kProxyEnable));
  return plan;
}

LanRestorePlan planLanRestore(const WinInetProxyRecord& applied, const WinInetProxyRecord& target,
                              const RegistryValueSet& snapshot, const WinInetProxyRecord& live,
                              const RegistryValueSet& liveValues, int httpPort,
                              const std::vector<std::string>& apiBaseUrls, int socksPort) {
  const LegacyRestorePlan legacy =
      planLegacyRegistryRestore(applied.bypass, snapshot, liveValues, httpPort, apiBaseUrls, socksPort);
  // Starting from the live values means that a name no step below touches is planned as it already
  // stands.
  RegistryValueSet w = liveValues.is_object() ? liveValues : RegistryValueSet::object();
  for (const auto& [name, state] : legacy.values.items()) w[name] = state;

  std::optional<WinInetProxyRecord> x = planConnectionRestore(applied, target, live, httpPort, socksPort);
  if (!x) {
    if (!legacy.planned) return {liveValues, std::nullopt};
    // The live WinInet LAN setting is no longer ours: the legacy values follow it.
    const RegistryValueSet image = registryImageOfRecord(live);
    // Enable and server always follow the live record. The other three follow it only while they
    // still hold what the apply wrote, so later registry edits survive.
    put(w, kProxyEnable, registryValueEntry(image, kProxyEnable));
    put(w, kProxyServer, registryValueEntry(image, kProxyServer));
    if (!exists(liveValues, kAutoConfigUrl)) put(w, kAutoConfigUrl, registryValueEntry(image, kAutoConfigUrl));
    if (dwordOf(liveValues, kAutoDetect) == 0) put(w, kAutoDetect, registryValueEntry(image, kAutoDetect));
    if (registryValueText(liveValues, kProxyOverride) == applied.bypass)
      put(w, kProxyOverride, registryValueEntry(image, kProxyOverride));
    return {w, std::nullopt};
  }

  // The legacy values are no longer ours, so they are the user's current choice.
  if (!legacy.planned) x = recordFromRegistryValues(liveValues);
  // From here x is set, either by the connection plan or from the live registry values. Each edit
  // below changes the flags or URL together with w, which keeps the two results in step.
  std::uint32_t f = x->flags;
  std::string u = x->autoUrl;

  if (!automaticSettingsEqual(live, applied)) {
    u = live.autoUrl;
    put(w, kAutoConfigUrl,
        (live.flags & kProxyTypeAutoProxyUrl) ? registryValue("REG_SZ", live.autoUrl) : absentRegistryValue());
    put(w, kAutoDetect, registryValue("REG_DWORD", (live.flags & kProxyTypeAutoDetect) ? "1" : "0"));
    f = (f & ~kProxyTypeAutoMask) | (live.flags & kProxyTypeAutoMask);
  }
  // Runs after the WinInet check, so a URL found in the registry wins over the live record's. With
  // flags 1 a non-empty URL gives 1 | 4 = 5; an empty one clears that bit.
  if (exists(liveValues, kAutoConfigUrl)) {
    u = registryValueText(liveValues, kAutoConfigUrl);
    put(w, kAutoConfigUrl, registryValueEntry(liveValues, kAutoConfigUrl));
    f = u.empty() ? (f & ~kProxyTypeAutoProxyUrl) : (f | kProxyTypeAutoProxyUrl);
  }
  // A 0 here is what the apply wrote and says nothing about the user, so a WinInet choice made
  // above stands. Any other state, a missing value included, is a later edit and decides the bit.
  if (!(exists(liveValues, kAutoDetect) && dwordOf(liveValues, kAutoDetect) == 0)) {
    put(w, kAutoDetect, registryValueEntry(liveValues, kAutoDetect));
    f = dwordOf(liveValues, kAutoDetect) == 1 ? (f | kProxyTypeAutoDetect) : (f & ~kProxyTypeAutoDetect);
  }

  std::string bypass;
  const std::string liveOverride = registryValueText(liveValues, kProxyOverride);
  if (liveOverride == applied.bypass) {
    if (live.bypass == applied.bypass) {
      bypass = x->bypass;
    } else {
      // Only the WinInet side was edited, so its text is copied into ProxyOverride as well.
      bypass = live.bypass;
      put(w, kProxyOverride, registryValue("REG_SZ", live.bypass));
    }
  } else {
    // Edited after the apply: the user's entries stay, the ones we added go (as the legacy plan
    // does), so the LAN record and ProxyOverride agree.
    bypass = stripOwnedBypass(liveOverride, apiBaseUrls);
    RegistryValueState entry = registryValueEntry(liveValues, kProxyOverride);
    // An absent entry stays absent and gets no data.
    if (valueAt(entry, "exists") == true) entry["data"] = bypass;
    put(w, kProxyOverride, std::move(entry));
  }

  // The connection is left unset, which marks the record as the LAN one.
  WinInetProxyRecord record;
  record.flags = f;
  record.server = x->server;
  record.bypass = std::move(bypass);
  record.autoUrl = std::move(u);
  return {w, record};
}

}  // namespace kq
