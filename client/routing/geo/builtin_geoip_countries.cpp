/*
 * Serves one process-wide country list, filled on first use from a generated include.
 */
#include "client/routing/geo/builtin_geoip_countries.h"

namespace kq {

const std::vector<std::string>& builtinGeoipCountries() {
  static const std::vector<std::string> countries = {
#include "client/routing/geo/builtin_geoip_countries.inc"
  };
  return countries;
}

}  // namespace kq
