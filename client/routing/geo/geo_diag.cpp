/*
 * Turns the core's capability document into a snapshot of its geo data and logs one line when that
 * snapshot differs from the last one. report() reads the fields through diagMember and toCount,
 * which turn missing or mistyped values into null and 0, then works out the missing categories. A
 * changed snapshot is stored, logged as ok or as an issue, and passed to the listeners; an equal
 * one ends the call early.
 */
#include "client/routing/geo/geo_diag.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"

namespace kq {

using json = nlohmann::ordered_json;

namespace {

// Returns a shared null for a missing key or a non-object, so lookups can be chained without
// checks. The result otherwise refers into `object`, which must outlive it.
const json& diagMember(const json& object, const char* key) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::string join(const std::vector<std::string>& items, std::string_view with) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += with;
    out += item;
  }
  return out;
}

}  // namespace

GeoDiag::GeoDiag(std::function<void(std::string_view)> log) : log_(std::move(log)) {
  if (!log_) log_ = [](std::string_view line) { appLog(line); };
}

GeoDiag& GeoDiag::instance() {
  static GeoDiag* diag = new GeoDiag();  // process-wide, never destroyed
  return *diag;
}

std::int64_t GeoDiag::toCount(const json& value) {
  // is_number_integer also holds for unsigned numbers, which may not fit.
  if (value.is_number_unsigned())
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), INT64_MAX));
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    // Casting a double outside the int64 range is undefined; such a count is held at the range's end.
    const double number = value.get<double>();
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (number >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (number <= -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(number);
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    std::int64_t parsed = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // The whole text has to be a number that fits: "42" gives 42, while "4x" stops at the x and
    // gives 0, as does an overflow.
    return error == std::errc() && end == text.data() + text.size() ? parsed : 0;
  }
  return 0;
}

void GeoDiag::report(const json& capabilities) {
  const json& geo = diagMember(capabilities, "geo");
  if (!geo.is_object()) return;
  static const json kEmpty = json::object();
  // A mistyped "ip" such as "bad" is replaced by the empty object, so its fields read as not
  // loaded and 0.
  const json& ip = diagMember(geo, "ip").is_object() ? diagMember(geo, "ip") : kEmpty;
  const json& site = diagMember(geo, "site").is_object() ? diagMember(geo, "site") : kEmpty;

  GeoDiagSnapshot snapshot;
  const json& list = diagMember(site, "available_categories");
  std::vector<std::string> present;
  if (list.is_array()) {
    for (const json& item : list) {
      // An entry that is not a string is kept as its JSON text, so 3 becomes "3". The snapshot
      // keeps the spelling of the core; only `present` is lowercased for the comparison below.
      snapshot.categories.push_back(item.is_string() ? item.get<std::string>() : item.dump());
      present.push_back(toLowerAscii(snapshot.categories.back()));
    }
  }
  for (const char* required : kRequiredCategories) {
    if (std::find(present.begin(), present.end(), required) == present.end()) snapshot.missing.emplace_back(required);
  }
  // Only the boolean true counts as loaded; null, 1 or "true" do not.
  snapshot.rdLoaded = diagMember(ip, "loaded") == true;
  snapshot.rsLoaded = diagMember(site, "loaded") == true;
  snapshot.countryCount = toCount(diagMember(ip, "country_count"));
  snapshot.categoryCount = toCount(diagMember(site, "category_count"));
  // The comparison covers every field, including the order of the categories. Before the first
  // report last_ is empty and equals no snapshot, so that report is never silent.
  if (last_ == snapshot) return;
  last_ = snapshot;

  const std::string counts = "rd_countries=" + std::to_string(snapshot.countryCount) +
                             ", rs_categories=" + std::to_string(snapshot.categoryCount);
  if (snapshot.hasIssue()) {
    std::vector<std::string> issues;
    if (!snapshot.rdLoaded) issues.emplace_back("rd.bin not loaded");
    if (!snapshot.rsLoaded) issues.emplace_back("rs.bin not loaded");
    if (!snapshot.missing.empty()) issues.push_back("missing categories=" + join(snapshot.missing, ","));
    log_("[GeoDiag] ISSUE: " + join(issues, "; ") + " (" + counts + ")");
  } else {
    log_("[GeoDiag] ok: " + counts);
  }
  // Listeners run after last_ is set, so last() already gives them the new data. They must not add
  // listeners from here, since growing the vector would invalidate this loop.
  for (const Listener& listener : listeners_) listener(snapshot);
}

}  // namespace kq
