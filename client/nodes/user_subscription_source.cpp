/*
 * Turns a subscription entry into its stored JSON form and back, with the date-time formatting and
 * parsing this needs. Reading goes field by field through small helpers that throw FormatException
 * at the first missing or mistyped value, so a caller gets a whole entry or none. Times are
 * written as local time without a zone, and the parser reads such text in the local zone of the
 * running process. A stored time therefore depends on that zone staying the same.
 */
#include "client/nodes/user_subscription_source.h"

#include <cstdio>
#include <ctime>
#include <limits>
#include <regex>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"

namespace kq {

using nlohmann::ordered_json;
using namespace std::chrono;

namespace {

// Rounds down where plain division rounds toward zero: -1 divided by 1,000,000 gives -1, not 0.
// One is subtracted only if there is a remainder and the signs differ.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// Years whose seconds a microsecond count of 64 bits still holds; the instant itself must lie
// within 100,000,000 days of the epoch, so whatever is formatted reads back.
constexpr std::int64_t kMaxAbsYear = 280000;
// 100,000,000 days of 86,400 seconds. In microseconds that is 8.64e18, just under the 64-bit limit
// of about 9.22e18.
constexpr std::int64_t kMaxAbsSeconds = 8'640'000'000'000;

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// month must be 1 to 12, as it indexes the table. The parser tests the month first in the same
// condition.
int daysInMonth(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

std::string typeName(const ordered_json& value) { return value.type_name(); }

// Returns null only for a missing key; a JSON null gives a valid pointer. The pointer refers into
// the map and lasts only as long as that element.
const ordered_json* member(const ordered_json& map, const char* key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

// A JSON null is refused as not being a string, but an empty string passes.
std::string requiredText(const ordered_json& map, const char* key) {
  const ordered_json* value = member(map, key);
  if (!value) throw FormatException(std::string(key) + " is missing");
  if (!value->is_string()) throw FormatException(std::string(key) + " is not a String (" + typeName(*value) + ")");
  return value->get<std::string>();
}

// Missing and null both mean no value; any other type than a string still throws.
std::optional<std::string> optionalText(const ordered_json& map, const char* key) {
  const ordered_json* value = member(map, key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw FormatException(std::string(key) + " is not a String (" + typeName(*value) + ")");
  return value->get<std::string>();
}

UserSubscriptionSource::Time requiredTime(const std::string& text, const char* key) {
  const auto time = parseIsoDateTime(text);
  if (!time) throw FormatException(std::string(key) + " is not an ISO-8601 date-time");
  return *time;
}

}  // namespace

// The id is the clock's raw count, so two calls with the same time give the same id.
std::string UserSubscriptionSource::chainSourceId(Time now) {
  return "chain-" + std::to_string(now.time_since_epoch().count());
}

std::int64_t UserSubscriptionSource::addedAtMs() const {
  // Rounds down also before the epoch: -1 microsecond becomes -1 millisecond, where a plain cast
  // would give 0.
  return floor<milliseconds>(addedAt).time_since_epoch().count();
}

ordered_json UserSubscriptionSource::toJson() const {
  ordered_json out = ordered_json::object();
  out["id"] = id;
  out["url"] = url;
  out["name"] = name;
  out["addedAt"] = formatLocalDateTime(addedAt);
  // An unset update time is written as null, while unset exit fields are left out. fromJson
  // accepts either form for all three.
  out["lastUpdatedAt"] = lastUpdatedAt ? ordered_json(formatLocalDateTime(*lastUpdatedAt)) : ordered_json();
  out["nodeCount"] = nodeCount;
  if (chainExitNodeKey) out["chainExitNodeKey"] = *chainExitNodeKey;
  if (chainExitNodeName) out["chainExitNodeName"] = *chainExitNodeName;
  return out;
}

UserSubscriptionSource UserSubscriptionSource::fromJson(const ordered_json& map) {
  if (!map.is_object()) throw FormatException("entry is not a Map (" + typeName(map) + ")");
  UserSubscriptionSource source;
  source.id = requiredText(map, "id");
  source.url = requiredText(map, "url");
  source.name = optionalText(map, "name").value_or("");
  source.addedAt = requiredTime(requiredText(map, "addedAt"), "addedAt");
  if (const ordered_json* updated = member(map, "lastUpdatedAt"); updated && !updated->is_null()) {
    if (!updated->is_string())
      throw FormatException("lastUpdatedAt is not a String (" + typeName(*updated) + ")");
    source.lastUpdatedAt = requiredTime(updated->get<std::string>(), "lastUpdatedAt");
  }
  if (const ordered_json* count = member(map, "nodeCount"); count && !count->is_null()) {
    if (!count->is_number_integer()) throw FormatException("nodeCount is not an int (" + typeName(*count) + ")");
    // The library keeps unsigned and signed integers apart, so each is compared in its own type.
    // 2147483648 is refused here rather than wrapping to a negative count.
    const bool inRange = count->is_number_unsigned()
                             ? count->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<int>::max())
                             : count->get<std::int64_t>() >= 0 && count->get<std::int64_t>() <= std::numeric_limits<int>::max();
    if (!inRange) throw FormatException("nodeCount is out of range");
    source.nodeCount = count->get<int>();
  }
  source.chainExitNodeKey = optionalText(map, "chainExitNodeKey");
  source.chainExitNodeName = optionalText(map, "chainExitNodeName");
  return source;
}

// The address is trimmed, so entries that differ only in surrounding spaces share a tag.
std::vector<std::string> UserSubscriptionSource::entryTags() const { return {"id:" + id, "url:" + trimmed(url)}; }

std::string formatLocalDateTime(UserSubscriptionSource::Time time) {
  const std::int64_t us = time.time_since_epoch().count();
  const std::int64_t secs = floorDiv(us, 1'000'000);
  // Never negative, thanks to rounding down: for -1 microsecond, secs is -1 and frac is 999,999.
  const std::int64_t frac = us - secs * 1'000'000;
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  const std::int64_t year = std::int64_t(tm.tm_year) + 1900;
  char buf[64];
  // Years outside 0 to 9999 get a sign and at least six digits, the other form the parser accepts:
  // 12345 becomes +012345.
  if (year >= 0 && year <= 9999) {
    std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year));
  } else {
    std::snprintf(buf, sizeof buf, "%c%06lld", year < 0 ? '-' : '+', static_cast<long long>(year < 0 ? -year : year));
  }
  std::string out = buf;
  std::snprintf(buf, sizeof buf, "-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec, static_cast<int>(frac / 1000));
  out += buf;
  // Microseconds follow the milliseconds only when needed: 1,500 gives .001500, while 2,000 gives
  // .002.
  if (frac % 1000 != 0) {
    std::snprintf(buf, sizeof buf, "%03d", static_cast<int>(frac % 1000));
    out += buf;
  }
  return out;
}

std::optional<UserSubscriptionSource::Time> parseIsoDateTime(std::string_view text) {
  // Groups 1 to 7 are year to fraction, 8 is Z, and 9 to 11 are the offset's sign, hours and
  // minutes. Time parts may be left off from the right, down to a bare date.
  static const std::regex form(
      R"(^([+-]\d{6}|\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2})(?::(\d{2})(?::(\d{2})(?:[.,](\d{1,9}))?)?)?)?)"
      R"((?:(Z)|([+-])(\d{2})(?::?(\d{2}))?)?$)");
  // Bounds the work of the regex on long input.
  if (text.size() > 64) return std::nullopt;
  // The match results point into this string, so it has to outlive them.
  const std::string owned(text);
  std::smatch m;
  if (!std::regex_match(owned, m, form)) return std::nullopt;
  const bool zoned = m[8].matched || m[9].matched;
  // A zone only follows a time.
  if (zoned && !m[4].matched) return std::nullopt;
  const std::string yearText = m[1].str();
  // As a number this would be the same as year 0, so it is refused while still text.
  if (yearText == "-000000") return std::nullopt;
  const std::int64_t year = std::stoll(yearText);
  if (year < -kMaxAbsYear || year > kMaxAbsYear) return std::nullopt;
  const int month = std::stoi(m[2].str());
  const int day = std::stoi(m[3].str());
  const int hour = m[4].matched ? std::stoi(m[4].str()) : 0;
  const int minute = m[5].matched ? std::stoi(m[5].str()) : 0;
  const int second = m[6].matched ? std::stoi(m[6].str()) : 0;
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  // Cut or padded to six digits: "5" becomes 500000 microseconds, digits beyond the sixth are
  // dropped, and a missing fraction gives 0.
  std::string digits = m[7].str().substr(0, 6);
  digits.resize(6, '0');
  const std::int64_t micros = std::stoll(digits);

  std::tm tm{};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  std::int64_t seconds = 0;
  if (zoned) {
    // Reads the fields as UTC; the offset is then taken off, so 12:00+02:00 becomes 10:00 UTC.
    seconds = timegm(&tm);
    if (m[9].matched) {
      const int offsetHours = std::stoi(m[10].str());
      const int offsetMinutes = m[11].matched ? std::stoi(m[11].str()) : 0;
      if (offsetHours > 23 || offsetMinutes > 59) return std::nullopt;
      const std::int64_t offset = (offsetHours * 60 + offsetMinutes) * 60;
      seconds += m[9].str() == "-" ? offset : -offset;
    }
  } else {
    // Lets mktime work out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    seconds = mktime(&tm);
  }
  // Has to come before the multiplication below, which could otherwise overflow.
  if (seconds < -kMaxAbsSeconds || seconds > kMaxAbsSeconds) return std::nullopt;
  return UserSubscriptionSource::Time(microseconds(seconds * 1'000'000 + micros));
}

}  // namespace kq
