/*
 * Builds the combinations of hardware id, host and home from which a past machine key may have
 * been derived. The candidate lists copy the inputs and swap or leave out single values; partsWith
 * then turns a candidate into key material through keyMaterialParts. Nothing here reads the
 * machine, so the results depend on the input record alone.
 */
#include "client/device/identity/machine_identity_inputs.h"

#include <regex>

namespace kq {

MachineIdentityCandidate MachineIdentityCandidate::withUdid(std::string id) const {
  MachineIdentityCandidate c = *this;
  c.udid = std::move(id);
  return c;
}

std::vector<std::string> MachineIdentityCandidate::partsWith(const std::string& platform) const {
  // The OS version is passed as absent and the default options drop nothing, so at most four parts
  // result.
  return keyMaterialParts(MachineIdentity{udid, host, platform, std::nullopt, home});
}

std::vector<MachineIdentityCandidate> MachineIdentityInputs::etcHostnameCandidates() const {
  std::vector<MachineIdentityCandidate> list;
  // The plain string udid becomes a present optional even when it is "", unlike the std::nullopt
  // of the "none_" entries.
  list.push_back({"live", udid, host, home});
  if (etcHostname) list.push_back({"etc_hostname", udid, etcHostname, home});
  list.push_back({"none_live", std::nullopt, host, home});
  list.push_back({"localhost", udid, "localhost", home});
  list.push_back({"localhost_localdomain", udid, "localhost.localdomain", home});
  if (etcHostname) list.push_back({"none_etc_hostname", std::nullopt, etcHostname, home});
  list.push_back({"no_home", udid, host, std::nullopt});
  list.push_back({"no_host", udid, std::nullopt, home});
  return list;
}

std::vector<MachineIdentityCandidate> MachineIdentityInputs::secondaryCandidates() const {
  return {
      {"none_localhost", std::nullopt, "localhost", home},
      {"none_localhost_localdomain", std::nullopt, "localhost.localdomain", home},
      {"none_no_host", std::nullopt, std::nullopt, home},
      {"none_no_home", std::nullopt, host, std::nullopt},
      {"no_host_no_home", udid, std::nullopt, std::nullopt},
  };
}

std::pair<std::string, std::optional<std::string>> MachineIdentityInputs::pinnedHost() const {
  if (etcHostname && !etcHostname->empty()) return {*etcHostname == host ? "live" : "etc_hostname", etcHostname};
  return {"live", host};
}

std::string homeClass(const std::optional<std::string>& home) {
  if (!home || home->empty()) return "none";
  if (*home == "/root" || *home == "/var/root") return "root";
  static const std::regex posix(R"(^/(Users|home)/[^/]+/?$)");
  // Both patterns must match the whole path: "/home/ann/" is "users_std", but "/home/ann/work" and
  // "/home/" are "other".
  static const std::regex drive(R"(^[A-Za-z]:\\Users\\[^\\]+\\?$)");
  if (std::regex_match(*home, posix) || std::regex_match(*home, drive)) return "users_std";
  return "other";
}

}  // namespace kq
