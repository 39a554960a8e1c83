// Lane IP sets and rule sets come from the panel: each input is read as both formats and as
// inline rules.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "native/zuvavoroz/lane_sets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    zuv::laneSetEntries(zuv::readLip1(bytes));
  } catch (const zuv::LaneSetFormatError&) {
  }
  try {
    zuv::laneSetEntries(zuv::readLrb1(bytes));
  } catch (const zuv::LaneSetFormatError&) {
  }
  const auto rules = nlohmann::ordered_json::parse(bytes, nullptr, false);
  try {
    if (!rules.is_discarded()) zuv::laneRulesFromJson(rules);
  } catch (const zuv::LaneSetFormatError&) {
  }
  return 0;
}
