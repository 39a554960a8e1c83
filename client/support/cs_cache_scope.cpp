/*
 * Hashes both ids as a JSON array, whose quoting keeps the pairs ("a","bc") and ("ab","c") apart.
 */
#include "client/support/cs_cache_scope.h"

#include <nlohmann/json.hpp>

#include "client/foundation/text/sha256_text.h"

namespace kq {

std::string csOwnerDigest(const std::string& airportId, const std::string& userId) {
  return sha256Hex(nlohmann::ordered_json::array({airportId, userId}).dump());
}

}  // namespace kq
