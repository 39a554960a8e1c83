#pragma once
// The geoip countries the client assumes when the core cannot say what it loaded: every ISO 3166-1
// alpha-2 code in lower case, "xk", and the named sets cloudflare, cloudfront, facebook, fastly,
// google, netflix, private, telegram, tor and twitter. Sorted; generated from iso-codes at build time.
#include <string>
#include <vector>

namespace kq {

const std::vector<std::string>& builtinGeoipCountries();

}  // namespace kq
