#pragma once
// The lane reason registry with its journal kept in memory, so a test sees what was journalled.
#include <string>
#include <vector>

#include "client/lanes/entry_lane_reasons.h"

namespace kq::test {

struct RecordedLaneReasons {
  std::vector<std::string> journal;
  EntryLaneReasons reasons{[this](const std::string& tag, const std::string& text) { journal.push_back(tag + ": " + text); }};

  bool journalled(const std::string& line) const {
    for (const auto& entry : journal)
      if (entry == "entry-lanes: " + line) return true;
    return false;
  }
};

}  // namespace kq::test
