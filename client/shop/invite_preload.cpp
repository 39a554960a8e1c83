// The root shell's invitation preload, apart from the invitation's readers, which the fuzz build
// takes without the session.
#include "client/account/session/session_data_cache.h"
#include "client/shop/invite_info.h"

namespace kq {

using Json = nlohmann::ordered_json;

QCoro::Task<void> preloadInviteInfo(InviteQuery query, SessionDataCache& cache) {
  const std::int64_t generation = cache.generation();
  const Json data = co_await AuthApi::fetchInviteInfo(std::move(query));
  const Json record = normaliseInviteInfo(data);
  if (cache.generation() == generation) cache.setInviteInfo(record);
}

}  // namespace kq
