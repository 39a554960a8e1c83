#include "client/panel/large_document.h"

#include <cstddef>

namespace kq {
namespace {

constexpr std::size_t kLargeValues = 2000;

// Counts `value` and what it holds into `seen`, stopping once the count reaches the limit.
void countValues(const nlohmann::ordered_json& value, std::size_t& seen) {
  ++seen;
  if (!value.is_structured()) return;
  for (const auto& member : value) {
    if (seen >= kLargeValues) return;
    countValues(member, seen);
  }
}

}  // namespace

bool isLargeDocument(const nlohmann::ordered_json& document) {
  std::size_t seen = 0;
  countValues(document, seen);
  return seen >= kLargeValues;
}

}  // namespace kq
