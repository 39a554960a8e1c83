#pragma once
// The machine values that the secure store binds its keys to, and the result of the hardware id
// probe. Plain records without Qt, shared by the Linux and the Windows inputs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/foundation/enums/device_enums.h"

namespace kq {

struct MachineIdentity {
  std::optional<std::string> udid;      // the hardware id; attached per request
  std::optional<std::string> hostName;  // the platform's local host name
  std::string platform;                 // "linux" / "windows"
  std::optional<std::string> osVersion;
  std::optional<std::string> home;      // never empty when present
};

struct KeyMaterialOptions {
  bool withOsVersion = false;
  bool dropHome = false;
  bool dropHost = false;
  bool dropUdid = false;
};

// The present values in the fixed order udid, host name, platform, OS version (only when asked),
// home; a dropped or absent value is skipped.
std::vector<std::string> keyMaterialParts(const MachineIdentity& identity, KeyMaterialOptions options = {});

// One raw reading of the firmware's system UUID.
struct HardwareIdOutcome {
  HardwareIdStatus state = HardwareIdStatus::absent;
  std::string value;   // set only when ok
  std::string reason;  // "smbios_ok", "smbios_none", "smbios_load"
};

struct HardwareIdProbeResult {
  HardwareIdStatus state = HardwareIdStatus::absent;
  std::optional<std::string> value;           // set only when ok
  std::optional<std::string> kind;            // canonical id source, e.g. "linux_machine_id"; keyring mode only
  std::optional<std::string> canonicalValue;  // the id in that source's form; set with kind
  std::string via = "smbios";                 // "smbios" or "channel"
  std::string detail;                         // the reason text, e.g. "smbios_ok", "no_channel"
  std::optional<std::string> errorDetail;     // set when a native read failed
  std::int64_t elapsedMs = 0;

  static HardwareIdProbeResult fromSmbios(const HardwareIdOutcome& outcome, std::int64_t elapsedMs);
  bool ok() const { return state == HardwareIdStatus::ok; }
  bool hasCanonicalId() const { return ok() && kind && canonicalValue; }
  // The status record's form: via + ":" + status + ":" + elapsed milliseconds, e.g. "smbios:ok:12".
  std::string probeText() const;
};

}  // namespace kq
