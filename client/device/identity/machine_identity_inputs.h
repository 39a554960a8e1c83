#pragma once
// The inputs of the secure store's keyring adoption: the machine values a past machine key may
// have been derived from, and the combinations of them (candidates) that the adoption tries when
// the host name or the home folder no longer match the values of today. Linux lists only: the
// candidates come from the live host name and the first line of /etc/hostname. Plain records
// without Qt.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/device/identity/machine_identity.h"

namespace kq {

// One combination of machine values; a label that begins with "none_" carries no hardware id.
struct MachineIdentityCandidate {
  std::string label;
  std::optional<std::string> udid;
  std::optional<std::string> host;
  std::optional<std::string> home;

  // The same candidate with another hardware id.
  MachineIdentityCandidate withUdid(std::string id) const;
  // Its key material: udid, host, platform, home; each only when present, home only when not empty.
  std::vector<std::string> partsWith(const std::string& platform) const;
};

struct MachineIdentityInputs {
  std::string udid;  // "" when there is none: candidates that carry it then start with an empty part
  std::optional<std::string> host;
  std::optional<std::string> home;
  std::optional<std::string> etcHostname;  // only for the "linux_machine_id" kind

  // The primary list: live, etc_hostname, none_live, localhost, localhost_localdomain,
  // none_etc_hostname, no_home, no_host (the etc ones only with etcHostname).
  std::vector<MachineIdentityCandidate> etcHostnameCandidates() const;
  // The secondary list: none_localhost, none_localhost_localdomain, none_no_host, none_no_home,
  // no_host_no_home.
  std::vector<MachineIdentityCandidate> secondaryCandidates() const;
  // The host a new keyring entry is pinned to when no candidate opened a stored value: the
  // /etc/hostname name when there is one ("live" when it is the live host, else "etc_hostname"),
  // otherwise the live host.
  std::pair<std::string, std::optional<std::string>> pinnedHost() const;
};

// "none" (absent or empty), "root" (/root, /var/root), "users_std" (/Users/name, /home/name or
// a drive's \Users\name, one optional trailing separator), else "other".
std::string homeClass(const std::optional<std::string>& home);

}  // namespace kq
