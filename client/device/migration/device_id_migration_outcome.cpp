// The panel's answer read as the journal needs it: the action, the wait before the next attempt,
// the bearer header and the server's clock. Plain text and JSON only, so the fuzz target takes it alone.
#include "client/device/migration/device_id_migration_answer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <span>

namespace kq {

using nlohmann::ordered_json;
using Action = DeviceIdMigrationAction;
using namespace std::chrono_literals;

namespace {

// Both callers pass only non-zero codes, as zero means success and is handled by them. A code
// outside the table gets an action of its own instead of being treated as an error.
Action byCode(std::int64_t code) {
  switch (code) {
    case 1003: return Action::replayNewTimestamp;
    case 4001: return Action::invalidRequest;
    case 4007: return Action::credentialRejected;
    case 4060: return Action::notEligible;
    case 4061: return Action::unavailable;
    case 4090: return Action::operationConflict;
    case 4091:
    case 5000: return Action::replay;
    case 4092: return Action::replayNow;
    case 4100:
    case 4101: return Action::newOperation;
    case 4102: return Action::superseded;
    case 4290: return Action::rateLimited;
    default: return Action::unknownCode;
  }
}

}  // namespace

// The status is weighed before the code: 429, then 200, then 501 and the other server errors, and
// only what remains is read by its code. Moving a check changes the answers where the two
// disagree. The code is passed on whenever there was one, while the status is left empty for 200.
DeviceIdMigrationOutcome deviceIdMigrationOutcome(int status, const std::optional<ordered_json>& body,
                                                  std::string_view text) {
  std::optional<std::int64_t> code;
  if (body && body->is_object()) {
    const auto it = body->find("code");
    // Only a JSON integer counts, so {"code":"0"} is handled as an answer without a code.
    if (it != body->end() && it->is_number_integer()) code = it->get<std::int64_t>();
  }
  if (status == 429) return {Action::rateLimited, code, 429};
  if (status == 200) {
    if (!code) return {Action::routeUnavailable, std::nullopt, std::nullopt};
    if (*code != 0) return {byCode(*code), code, std::nullopt};
    // The body can be dereferenced here because a code was found in it, which needs an object.
    const auto data = body->find("data");
    const bool hasData = data != body->end() && data->is_object();
    return {hasData ? Action::commit : Action::invalidResponse, 0, std::nullopt};
  }
  // The marker is searched in the raw text, so it counts even when the body is not JSON. A 501
  // with a code but no marker, such as 4090, falls through to the replay below.
  if (status == 501 && (text.find("MIRD_ONLY_ROUTE_UNAVAILABLE") != std::string_view::npos || !code))
    return {Action::routeUnavailable, code, 501};
  // The code is recorded but does not choose the action: 503 with 4007 is replayed, not taken as a
  // rejected credential.
  if (status >= 500) return {Action::replay, code, status};
  if (code && *code != 0) return {byCode(*code), code, status};
  // Reached without a code, as with an HTML 404 page, or with code 0 under a status other than
  // 200.
  return {Action::routeUnavailable, code, status};
}

std::chrono::seconds migrationRetrySchedule(Action action, std::int64_t attempts) {
  using std::chrono::seconds;
  // The lists are static, so the pointer chosen below stays valid and they are built only once.
  static const std::vector<seconds> kCommit{0s};
  static const std::vector<seconds> kDay{24h};
  static const std::vector<seconds> kWeek{7 * 24h};
  static const std::vector<seconds> kCredential{0s, 1h, 6h, 24h};
  static const std::vector<seconds> kRate{1h, 2h, 4h, 8h, 16h, 24h};
  static const std::vector<seconds> kReplay{10min, 1h, 6h, 24h};
  static const std::vector<seconds> kNewOperation{5min, 30min, 6h, 24h};
  // One day is the wait for every action the switch does not name, among them unavailable,
  // invalidResponse and superseded.
  const std::vector<seconds>* list = &kDay;
  switch (action) {
    case Action::commit: list = &kCommit; break;
    case Action::notEligible: list = &kWeek; break;
    case Action::credentialRejected: list = &kCredential; break;
    case Action::rateLimited: list = &kRate; break;
    case Action::replay:
    case Action::replayNow:
    case Action::replayNewTimestamp: list = &kReplay; break;
    case Action::newOperation: list = &kNewOperation; break;
    default: break;
  }
  const auto last = static_cast<std::int64_t>(list->size()) - 1;
  // The clamp is done on signed values before the cast: 0 attempts gives -1 and then index 0,
  // where an unsigned subtraction would wrap to a huge index. For a replay, attempt 2 gives index
  // 1, 1h, and attempt 9 gives index 3, 24h.
  return (*list)[static_cast<std::size_t>(std::clamp<std::int64_t>(attempts - 1, 0, last))];
}

std::vector<std::pair<std::string, std::string>> bearerHeaders(const std::optional<std::string>& token) {
  if (!token || token->empty() || token->size() > 128) return {};
  // Bytes above 0x7f fail whether char is signed or not: they are either negative or greater than
  // 0x7e. Spaces and line breaks fail too, so the token cannot split the header.
  const bool visible = std::all_of(token->begin(), token->end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
  if (!visible) return {};
  return {{"Authorization", "Bearer " + *token}};
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February therefore
  // belong to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The month becomes 0 for March up to 11 for February; for March, adding -3 relies on unsigned
  // wrap-around. The fraction gives the days before that month: 0 for March, 31 for April, 306 for
  // January.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the era is 4 and the day within it 135080, so 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A small cursor over the date text: each reader takes exactly what its form allows.
struct DateCursor {
  std::string_view text;
  std::size_t at = 0;

  // The position moves only on a match. The month and weekday readers depend on this when they try
  // one name after another from the same place.
  bool literal(std::string_view s) {
    if (text.substr(at, s.size()) != s) return false;
    at += s.size();
    return true;
  }
  // Takes exactly count digits or nothing, with no sign or padding, so "6 " fails where two digits
  // are required.
  std::optional<int> digits(std::size_t count) {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text[at + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    at += count;
    return value;
  }
  std::optional<unsigned> month() {
    static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (std::size_t i = 0; i < kMonths.size(); ++i)
      if (literal(kMonths[i])) return static_cast<unsigned>(i + 1);
    return std::nullopt;
  }
  bool weekday(bool longForm) {
    static constexpr std::array<std::string_view, 7> kShort = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static constexpr std::array<std::string_view, 7> kLong = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                              "Friday", "Saturday", "Sunday"};
    // A short name also matches the start of a long one, as "Sun" does in "Sunday"; the separator
    // the caller reads next is what tells the forms apart.
    for (const auto name : longForm ? std::span<const std::string_view>(kLong) : std::span<const std::string_view>(kShort))
      if (literal(name)) return true;
    return false;
  }
  // "HH:MM:SS"
  std::optional<std::int64_t> time() {
    const auto h = digits(2);
    if (!h || !literal(":")) return std::nullopt;
    const auto m = digits(2);
    if (!m || !literal(":")) return std::nullopt;
    const auto s = digits(2);
    // Second 60 is let through for a leap second; 23:59:60 gives 86400, the same instant as the
    // next midnight.
    if (!s || *h > 23 || *m > 59 || *s > 60) return std::nullopt;
    return *h * 3600 + *m * 60 + *s;
  }
  bool end() const { return at == text.size(); }
};

std::optional<std::int64_t> assemble(std::int64_t year, unsigned month, int day, std::int64_t seconds) {
  static constexpr std::array<int, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month comes from the cursor's month reader and is within 1 to 12, which keeps the index in
  // range. February has 29 here, and the leap check below removes it in ordinary years.
  if (day < 1 || day > kDays[month - 1]) return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  return daysFromCivil(year, month, static_cast<unsigned>(day)) * 86400 + seconds;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::int64_t> imfFixdate(std::string_view text) {
  DateCursor c{text};
  if (!c.weekday(false) || !c.literal(", ")) return std::nullopt;
  const auto day = c.digits(2);
  if (!day || !c.literal(" ")) return std::nullopt;
  const auto month = c.month();
  if (!month || !c.literal(" ")) return std::nullopt;
  const auto year = c.digits(4);
  if (!year || !c.literal(" ")) return std::nullopt;
  const auto time = c.time();
  if (!time || !c.literal(" GMT") || !c.end()) return std::nullopt;
  return assemble(*year, *month, *day, *time);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::int64_t> rfc850(std::string_view text, std::int64_t nowSeconds) {
  DateCursor c{text};
  if (!c.weekday(true) || !c.literal(", ")) return std::nullopt;
  const auto day = c.digits(2);
  if (!day || !c.literal("-")) return std::nullopt;
  const auto month = c.month();
  if (!month || !c.literal("-")) return std::nullopt;
  const auto yy = c.digits(2);
  if (!yy || !c.literal(" ")) return std::nullopt;
  const auto time = c.time();
  if (!time || !c.literal(" GMT") || !c.end()) return std::nullopt;
  // The divisor is the mean Gregorian year, 365.2425 days in seconds: 1,700,000,000 gives 53 whole
  // years and so 2023.
  const std::int64_t nowYear = 1970 + nowSeconds / 31556952;
  std::int64_t year = nowYear - nowYear % 100 + *yy;
  // The two digits are first placed in the current century. In 2023, 94 becomes 2094, exceeds 2073
  // and drops to 1994, while 23 stays 2023.
  if (year > nowYear + 50) year -= 100;
  return assemble(year, *month, *day, *time);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::int64_t> asctime(std::string_view text) {
  DateCursor c{text};
  if (!c.weekday(false) || !c.literal(" ")) return std::nullopt;
  const auto month = c.month();
  if (!month || !c.literal(" ")) return std::nullopt;
  std::optional<int> day;
  // A one-digit day is padded with a second space, as in "Nov  6"; without that space two digits
  // are required.
  if (c.literal(" ")) day = c.digits(1);
  else day = c.digits(2);
  if (!day || !c.literal(" ")) return std::nullopt;
  const auto time = c.time();
  if (!time || !c.literal(" ")) return std::nullopt;
  const auto year = c.digits(4);
  if (!year || !c.end()) return std::nullopt;
  return assemble(*year, *month, *day, *time);
}

}  // namespace

// The order does not affect the result, since a text fits at most one form: a short weekday with a
// comma, a long one with a comma, or a short one followed by a space.
std::optional<std::int64_t> parseHttpDate(std::string_view text, std::int64_t nowSeconds) {
  if (auto t = imfFixdate(text)) return t;
  if (auto t = rfc850(text, nowSeconds)) return t;
  return asctime(text);
}

std::int64_t serverClockOffset(const HttpHeaderLines& headers, std::int64_t nowSeconds) {
  std::optional<std::string> last;
  for (const auto& [name, value] : headers) {
    std::string lower = name;
    // The unsigned char parameter matters because tolower is undefined for negative values other
    // than EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (lower == "date") last = value;
  }
  if (!last) return 0;
  const auto at = parseHttpDate(*last, nowSeconds);
  // Positive when the server is ahead. If the last header is unreadable the result is 0, even when
  // an earlier one could have been read.
  return at ? *at - nowSeconds : 0;
}

}  // namespace kq
