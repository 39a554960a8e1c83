#pragma once
// What the configuration builders tell the entry pools and lanes subsystem: why a lane plan could
// not be applied as given. The lanes service implements this; until it exists, LaneReasonLog is
// the process-wide recorder (a real, bounded record with its log line).
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kq {

class EntryLanes {
 public:
  virtual ~EntryLanes() = default;
  // Called from the configuration worker as well as the UI thread: implementations are thread-safe.
  virtual void recordReason(const std::string& code, const std::optional<std::string>& poolId,
                            const nlohmann::ordered_json& details) = 0;
  // Forgets what was recorded, so that the next record of a code is reported anew. The entry
  // pool's reset calls it.
  virtual void clearReasons() = 0;
  static EntryLanes& instance();
};

class LaneReasonLog : public EntryLanes {
 public:
  struct Entry {
    std::string code;
    std::optional<std::string> poolId;
    nlohmann::ordered_json details;
  };
  static constexpr std::size_t kCapacity = 512;

  // The first record of a code also leaves a "lane_split:" breadcrumb.
  void recordReason(const std::string& code, const std::optional<std::string>& poolId,
                    const nlohmann::ordered_json& details) override;
  void clearReasons() override;
  std::vector<Entry> entries() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  std::set<std::string> reported_;
};

}  // namespace kq
