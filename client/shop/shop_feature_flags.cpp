/*
 * Answers the shop's capability questions from the session data cache's current map, without
 * fetching anything here.
 */
#include "client/shop/shop_feature_flags.h"

#include "client/account/session/session_data_cache.h"
#include "client/shop/v2board_order_screen.h"

namespace kq::AuthApi {

std::optional<nlohmann::ordered_json> capabilities(const SessionDataCache& cache) { return cache.capabilities(); }

bool supportsFeature(const SessionDataCache& cache, const std::string& name) {
  // The kq:: is needed: unqualified, the name would find this namespace's own function, which
  // takes the cache.
  return kq::supportsFeature(cache.capabilities(), name);
}

}  // namespace kq::AuthApi
