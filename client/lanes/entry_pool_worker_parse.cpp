/*
 * Measures how long a JSON value would be as text and runs a snapshot parse either in place or on
 * a worker thread. On the worker the parse writes its reasons to a private list, which returns
 * together with the snapshot and is replayed into the caller's registry after the await. The
 * registry is therefore touched only from the calling side.
 */
#include "client/lanes/entry_pool_worker_parse.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/foundation/async/worker.h"
#include "client/routing/entry_lanes.h"

namespace kq {

using Json = nlohmann::ordered_json;

namespace {

// What a worker's parse recorded, for the calling thread to record again.
class HeldLaneReasons : public EntryLanes {
 public:
  struct Held {
    std::string code;
    std::optional<std::string> poolId;
    Json extras;
    bool journal = false;
  };
  void recordReason(const std::string& code, const std::optional<std::string>& poolId, const Json& extras,
                    bool journal) override {
    held.push_back({code, poolId, extras, journal});
  }
  // Nothing to reset here, and the call is not replayed to the caller's registry.
  void resetBreadcrumbs() override {}
  // Drops only what this parse has held so far; reasons already in the caller's registry stay.
  void clearReasons() override { held.clear(); }
  std::vector<Held> held;
};

struct WorkerParse {
  SharedEntryPoolSnapshot snapshot;
  std::vector<HeldLaneReasons::Held> reasons;
};

// Adds the compact text length of `value` to `total` until it passes `limit`.
void addTextLength(const Json& value, std::size_t limit, std::size_t& total) {
  // Once past the limit the total is only a lower bound, good for the comparison and not as a
  // length.
  if (total > limit) return;
  switch (value.type()) {
    case Json::value_t::object: {
      total += 2;
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        // For {"a":1,"b":2} the sum is 2 for the braces, 4 + 1 for the first pair and 5 + 1 for
        // the second, 13 in all.
        total += key.size() + 3 + (first ? 0 : 1);  // quotes, colon and the comma before
        first = false;
        addTextLength(item, limit, total);
        if (total > limit) return;
      }
      return;
    }
    case Json::value_t::array: {
      total += 2;
      bool first = true;
      for (const auto& item : value) {
        total += first ? 0 : 1;
        first = false;
        addTextLength(item, limit, total);
        if (total > limit) return;
      }
      return;
    }
    case Json::value_t::string:
      total += value.get_ref<const std::string&>().size() + 2;
      return;
    case Json::value_t::number_float:
      total += 8;
      return;
    case Json::value_t::number_integer:
      total += std::to_string(value.get<std::int64_t>()).size();
      return;
    case Json::value_t::number_unsigned:
      total += std::to_string(value.get<std::uint64_t>()).size();
      return;
    case Json::value_t::boolean:
      total += value.get<bool>() ? 4 : 5;
      return;
    default:
      total += 4;  // null
      return;
  }
}

}  // namespace

bool jsonTextLongerThan(const Json& value, std::size_t bytes) {
  std::size_t total = 0;
  addTextLength(value, bytes, total);
  return total > bytes;
}

QCoro::Task<SharedEntryPoolSnapshot> parseEntryPoolOffThread(bool large,
                                                             std::function<SharedEntryPoolSnapshot(EntryLanes&)> parse,
                                                             EntryLanes& reasons) {
  if (!large) co_return parse(reasons);
  // The function moves to the worker, so anything it refers to must stay valid until the await
  // ends.
  auto work = [parse = std::move(parse)] {
    HeldLaneReasons held;
    WorkerParse result{parse(held), {}};
    // Taken only after parse has returned, since the list fills while it runs.
    result.reasons = std::move(held.held);
    return result;
  };
  WorkerParse parsed = co_await runOnWorker(std::move(work), "kq-entry-parse");
  // The registry is used after the suspension, so it must outlive the task.
  for (const auto& reason : parsed.reasons) reasons.recordReason(reason.code, reason.poolId, reason.extras, reason.journal);
  SharedEntryPoolSnapshot snapshot = parsed.snapshot;
  co_return snapshot;
}

}  // namespace kq
