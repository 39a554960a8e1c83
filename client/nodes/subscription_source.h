#pragma once
// Where a subscription comes from: the panel's "user.sub" answer, shared among the callers of one
// login generation, and its source text; and the result of one direct download of a subscription
// URL. The service's own steps over these (resolving, persisting and downloading) are members of
// SubscriptionService.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/shared_task.h"

namespace kq {

class SessionDataCache;

// One direct download: a body with its ETag, not modified (ETag only), rate limited, or a failure
// (nothing set).
struct SubscriptionDownload {
  std::optional<std::string> body;
  std::optional<std::string> etag;
  bool notModified = false;
  bool rateLimited = false;
};

namespace AuthApi {

// The panel's "user.sub" query: one in flight per login generation. A forced call waits out a
// query that is not forced and then asks again. UI thread only.
class SubscriptionQuery {
 public:
  using Query = std::function<QCoro::Task<nlohmann::ordered_json>()>;

  // `refreshEntryPool` is started, not awaited, after every answer of the current generation.
  SubscriptionQuery(Query query, SessionDataCache& cache, std::function<void()> refreshEntryPool = {})
      : query_(std::move(query)), cache_(cache), refreshEntryPool_(std::move(refreshEntryPool)) {}
  SubscriptionQuery(const SubscriptionQuery&) = delete;
  SubscriptionQuery& operator=(const SubscriptionQuery&) = delete;

  // The answer's data map. UserDataSuperseded when the login generation moved meanwhile.
  QCoro::Task<nlohmann::ordered_json> querySubscription(bool force = false);

 private:
  struct Pending {
    SharedTask<nlohmann::ordered_json> task;
    std::int64_t generation;
    bool forced;
    std::uint64_t id;
  };
  QCoro::Task<nlohmann::ordered_json> run(std::int64_t generation, std::uint64_t id);

  Query query_;
  SessionDataCache& cache_;
  std::function<void()> refreshEntryPool_;
  std::optional<Pending> pending_;
  std::uint64_t lastId_ = 0;
};

}  // namespace AuthApi

// The source text of the panel's answer: the raw prefix and its "raw" content.
// SubscriptionAccessException when the answer says the subscription is expired or over quota; a
// failed panel request as the account error.
QCoro::Task<std::string> fetchSubscriptionSource(AuthApi::SubscriptionQuery& query, bool force);

}  // namespace kq
