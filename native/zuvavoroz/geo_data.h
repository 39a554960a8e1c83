#pragma once
// What the engine's geo data files hold, read from the files themselves (the engine loads the
// categories it is asked for from these same files at start).
#include <cstdint>
#include <set>
#include <string>

namespace zuv {

struct GeoFile {
  bool loaded = false;           // present and readable as the engine's format
  std::set<std::string> names;   // lower case; geosite also "name@attribute"
  std::string sha256;            // lower-case hex of the file bytes
  int64_t sizeBytes = 0;
  std::string error;             // why it is not loaded
};

GeoFile readGeoSite(const std::string& path);
GeoFile readGeoIp(const std::string& path);

}  // namespace zuv
