// libFuzzer target: what the core hands connection telemetry (its recent-flows document) and the
// details a failure carries. Summaries stay within their bounds and keep only the allowed keys;
// the correlation ids that pass are exactly the schema's valid ones.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/telemetry/connection_telemetry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& since : {std::optional<std::int64_t>(), std::optional<std::int64_t>(1000)}) {
    const auto summaries = kq::recentFlowSummaries(text, since);
    if (!summaries.is_array() || summaries.size() > static_cast<std::size_t>(kq::kRecentFlowsForEvent)) __builtin_trap();
    for (const auto& summary : summaries)
      if (!summary.is_object() || summary.empty() || summary.size() > 9) __builtin_trap();
  }
  const auto details = nlohmann::ordered_json::parse(text, nullptr, false);
  if (details.is_discarded()) return 0;
  const auto split = kq::splitCorrelationIds(details);
  for (const auto& item : split.ids.items())
    if (!kq::isValidCorrelationField(item.key(), item.value())) __builtin_trap();
  for (const auto& item : split.details.items())
    if (kq::isCorrelationKey(item.key())) __builtin_trap();
  return 0;
}
