#pragma once
// The paged entry pool fetch ("entry.pool.page", protocol "entry-pool-pages@1"): pages checked
// one by one against each other and the limits, reused from the last complete fetch where the
// panel answers "unchanged", and assembled into one answer of the "entry.pool" shape. Any
// violation aborts the whole fetch with a format error.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/lanes/entry_network.h"

namespace kq {

class EntryLanes;

class EntryPoolPager {
 public:
  static constexpr int kMaxPages = 64;
  static constexpr std::size_t kMaxPageBytes = 262144;
  static constexpr std::size_t kMaxAggregateBytes = 16777216;
  static constexpr std::size_t kMaxEntries = 16384;
  static constexpr std::int64_t kCursorLimit = 16384;

  using Query = std::function<QCoro::Task<nlohmann::ordered_json>(std::string action, nlohmann::ordered_json params)>;

  struct Request {
    std::optional<nlohmann::ordered_json> caps;
    bool acceptRuleSet = false;
    bool acceptIpRuleSet = false;
    bool forced = false;
    std::function<bool()> stillCurrent;
    EntryNetworkContext context;
    Query query;
    EntryLanes* lanes = nullptr;
  };

  QCoro::Task<nlohmann::ordered_json> fetch(Request request);
  void clear() { pages_.clear(); }
  bool empty() const { return pages_.empty(); }

 private:
  // Shared with the worker that assembles a fetch's answer from them; never changed once stored.
  std::map<std::int64_t, std::shared_ptr<const nlohmann::ordered_json>> pages_;
};

}  // namespace kq
