#pragma once
// Fixed entries shipped with the build: the CN domain list (DNS section and CN-direct rule) and the
// connectivity probe hosts of the lane rules. Code and tests read them only from here.
#include <string>
#include <vector>

namespace kq {

// "geosite:cn", "geosite:apple-cn", "geosite:google-cn", "geosite:tld-cn", then 46 "domain:" entries.
const std::vector<std::string>& builtinCnDomainList();
// The CN-direct routing domains: the four geosite entries, "geosite:category-games@cn", the 46
// "domain:" entries.
const std::vector<std::string>& cnDirectRoutingDomains();
// Eleven probe hosts: nine "full:" entries, then two "domain:" entries.
const std::vector<std::string>& probeHostEntries();
// The private address ranges that always go direct.
const std::vector<std::string>& privateRanges();

}  // namespace kq
