/*
 * Flattens machine values into an ordered part list for key material, and turns a raw firmware
 * reading into a probe result with its status text.
 */
#include "client/device/identity/machine_identity.h"

namespace kq {

std::vector<std::string> keyMaterialParts(const MachineIdentity& identity, KeyMaterialOptions options) {
  std::vector<std::string> parts;
  // Parts carry no labels, so their position matters: reordering these lines changes the material
  // of an unchanged machine.
  if (identity.udid && !options.dropUdid) parts.push_back(*identity.udid);
  if (identity.hostName && !options.dropHost) parts.push_back(*identity.hostName);
  parts.push_back(identity.platform);
  if (identity.osVersion && options.withOsVersion) parts.push_back(*identity.osVersion);
  // An empty home is skipped like an absent one, while a present but empty udid or host name still
  // adds an empty part.
  if (identity.home && !identity.home->empty() && !options.dropHome) parts.push_back(*identity.home);
  return parts;
}

HardwareIdProbeResult HardwareIdProbeResult::fromSmbios(const HardwareIdOutcome& outcome, std::int64_t elapsedMs) {
  HardwareIdProbeResult r;
  r.state = outcome.state;
  if (outcome.state == HardwareIdStatus::ok) r.value = outcome.value;
  r.via = "smbios";
  r.detail = outcome.reason;
  r.elapsedMs = elapsedMs;
  return r;
}

std::string HardwareIdProbeResult::probeText() const {
  return via + ":" + std::string(enumName(state)) + ":" + std::to_string(elapsedMs);
}

}  // namespace kq
