#include "client/connection/correlation_fields.h"

#include <array>
#include <string>

#include "client/foundation/classify/display_code.h"

namespace kq {

namespace {

bool isLowerHex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// ^[a-z][a-z0-9_]{0,47}$
bool isReasonSlug(std::string_view text) {
  if (text.empty() || text.size() > 48 || text.front() < 'a' || text.front() > 'z') return false;
  for (const char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

bool isClockSkewBucket(std::string_view text) {
  static constexpr std::array<std::string_view, 10> kBuckets{
      "lt_30s",        "ahead_30s_2m",  "ahead_2m_10m",  "ahead_10m_1h", "ahead_gt_1h",
      "behind_30s_2m", "behind_2m_10m", "behind_10m_1h", "behind_gt_1h", "unknown"};
  for (const auto bucket : kBuckets)
    if (text == bucket) return true;
  return false;
}

struct Rule {
  std::string_view key;
  bool (*accepts)(std::string_view value);
};

constexpr std::array<Rule, 6> kRules{{
    {"op_id", [](std::string_view v) { return isLowerHex(v, 10); }},
    {"rid", [](std::string_view v) { return isLowerHex(v, 16); }},
    {"rid_origin", [](std::string_view v) { return v == "sent" || v == "local"; }},
    {"display_code", [](std::string_view v) { return isValidDisplayCode(v); }},
    {"mw_reason", isReasonSlug},
    {"clock_skew_bucket", isClockSkewBucket},
}};

}  // namespace

bool isValidCorrelationField(std::string_view key, const nlohmann::ordered_json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  for (const Rule& rule : kRules)
    if (rule.key == key) return rule.accepts(text);
  return false;
}

std::optional<nlohmann::ordered_json> promoteCorrelationFields(const std::optional<nlohmann::ordered_json>& details,
                                                               nlohmann::ordered_json& out) {
  if (!details || !details->is_object() || details->empty()) return details;
  std::optional<nlohmann::ordered_json> copy;
  for (const Rule& rule : kRules) {
    const std::string key(rule.key);
    if (!details->contains(key)) continue;
    if (!copy) copy = *details;
    const auto& value = (*copy)[key];
    if (isValidCorrelationField(rule.key, value)) {
      if (!out.is_object()) out = nlohmann::ordered_json::object();
      out[key] = value;
    }
  }
  return copy ? copy : details;
}

}  // namespace kq
