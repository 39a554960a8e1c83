#pragma once
// The lane reason registry: every lane decision or rejection under a code of the closed
// vocabulary, as a log line, once per code as a breadcrumb and, when asked, in the error journal.
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "client/routing/entry_lanes.h"

namespace kq {

class EntryLaneReasons final : public EntryLanes {
 public:
  // Appends one line to the error journal (tag, text); called in the order of the records.
  using JournalSink = std::function<void(const std::string& tag, const std::string& text)>;

  explicit EntryLaneReasons(JournalSink journal = {});

  // Throws ArgumentError naming "code" for a code outside the vocabulary; nothing is reported then.
  void recordReason(const std::string& code, const std::optional<std::string>& poolId,
                    const nlohmann::ordered_json& extras, bool journal = false) override;
  void recordReason(const std::string& code, const std::optional<std::string>& poolId = std::nullopt,
                    bool journal = false) {
    recordReason(code, poolId, nlohmann::ordered_json::object(), journal);
  }
  void resetBreadcrumbs() override;
  void clearReasons() override;
  void setJournal(JournalSink journal);

  static bool isKnownCode(const std::string& code);

 private:
  std::mutex mutex_;
  std::set<std::string> breadcrumbCodes_;
  JournalSink journal_;
};

}  // namespace kq
