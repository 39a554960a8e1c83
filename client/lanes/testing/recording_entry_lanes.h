#pragma once
// A lane reason registry that keeps every record in memory, so a test reads what the lanes code
// recorded. Records may come from the configuration worker as well as the UI thread: each call
// takes the lock and the readers answer copies.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/routing/entry_lanes.h"

namespace kq::test {

class RecordingEntryLanes : public EntryLanes {
 public:
  using Record = std::pair<std::string, nlohmann::ordered_json>;  // the code and its extras

  void recordReason(const std::string& code, const std::optional<std::string>&, const nlohmann::ordered_json& extras,
                    bool) override {
    std::lock_guard lock(mutex_);
    records_.emplace_back(code, extras);
  }
  void resetBreadcrumbs() override {}
  void clearReasons() override {}

  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // The extras of each record of `code`, in order.
  std::vector<nlohmann::ordered_json> of(const std::string& code) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& [recorded, extras] : records_)
      if (recorded == code) out.push_back(extras);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace kq::test
