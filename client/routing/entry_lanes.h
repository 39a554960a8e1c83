#pragma once
// The one place where lane decisions and rejections are reported under a code of a closed
// vocabulary. The configuration builders report through this seam; the entry pools and lanes
// subsystem installs its registry (with the vocabulary, breadcrumbs and error journal) at wiring.
// Until then LaneReasonLog records, a real, bounded record with its log line.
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
  // `extras` is an object whose entries follow the code in the breadcrumb.
  virtual void recordReason(const std::string& code, const std::optional<std::string>& poolId,
                            const nlohmann::ordered_json& extras, bool journal = false) = 0;
  // Forgets which codes left a breadcrumb, so that each connect breadcrumbs a code at most once.
  virtual void resetBreadcrumbs() = 0;
  // Sign-out: forgets what was recorded.
  virtual void clearReasons() = 0;
  static EntryLanes& instance();
  // The registry instance() answers from now on; it must live until the process ends.
  static void install(EntryLanes& lanes);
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
                    const nlohmann::ordered_json& details, bool journal = false) override;
  void resetBreadcrumbs() override;
  void clearReasons() override;
  std::vector<Entry> entries() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  std::set<std::string> reported_;
};

}  // namespace kq
