#pragma once
// The rule file the crash test imports: `count` direct hosts of about 200 bytes each, so that 2,000
// of them are over the create's body budget and a remainder follows as entry updates.
#include <cstddef>
#include <string>
#include <vector>

#include "client/rule_subscriptions/rule_entry.h"

namespace kq::test {

inline std::vector<RuleEntry> testImportEntries(std::size_t count) {
  const std::string labels = "." + std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + ".lan";
  std::vector<RuleEntry> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) entries.emplace_back("h" + std::to_string(i) + labels, RuleEntryAction::direct);
  return entries;
}

}  // namespace kq::test
