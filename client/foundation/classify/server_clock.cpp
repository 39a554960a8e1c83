/*
 * Measures how far the local clock is from a server's Date header and keeps the latest sample for
 * 30 minutes. A header is parsed strictly, subtracted from the local time and stored under a
 * mutex; one that does not parse leaves the previous sample in place. The bucket function turns a
 * skew into a coarse label.
 */
#include "client/foundation/classify/server_clock.h"

#include <array>
#include <cstdlib>
#include <regex>

#include "client/foundation/text/strings.h"

namespace kq {

std::optional<ClockSkew> ClockSkew::recent() { return ServerClock::instance().recent(); }

ServerClock::ServerClock(Now now) : now_(std::move(now)) {}

ServerClock& ServerClock::instance() {
  static auto* clock = new ServerClock;
  return *clock;
}

void ServerClock::recordDateHeader(long long localMs, long long serverMs) {
  record({(localMs - serverMs) / 1000, now_()});
}

void ServerClock::recordDateHeader(const std::optional<std::string>& dateHeader,
                                   std::chrono::system_clock::time_point local) {
  if (auto skew = serverClockSkewSeconds(dateHeader, local)) record({*skew, local});
}

void ServerClock::record(ClockSkew skew) {
  std::lock_guard lock(mutex_);
  last_ = skew;
}

std::optional<ClockSkew> ServerClock::recent() const {
  // Read before locking, so the supplied time function never runs with the mutex held.
  auto now = now_();
  std::lock_guard lock(mutex_);
  // The limit is 30 minutes in microseconds; a sample exactly that old still counts.
  if (!last_ || now - last_->measuredAt > std::chrono::microseconds(1'800'000'000)) return std::nullopt;
  return last_;
}

std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text) {
  // Fixed digit counts keep the stoi calls below within range, and the listed month names
  // guarantee that the month search ends.
  static const std::regex form(
      R"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\d{2}) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) (\d{4}) )"
      R"((\d{2}):(\d{2}):(\d{2}) GMT$)");
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string value = trimmed(text);
  std::smatch m;
  if (!std::regex_match(value, m, form)) return std::nullopt;
  unsigned month = 1;
  while (kMonths[month - 1] != m.str(3)) ++month;
  const int hour = std::stoi(m.str(5)), minute = std::stoi(m.str(6)), second = std::stoi(m.str(7));
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{year{std::stoi(m.str(4))}, std::chrono::month{month},
                            day{static_cast<unsigned>(std::stoi(m.str(2)))}};
  // Rejects days the month lacks, such as 31 April or 29 February 2025.
  if (!date.ok()) return std::nullopt;
  const sys_days midnight{date};
  const system_clock::time_point at = midnight + hours{hour} + minutes{minute} + seconds{second};
  if (floor<days>(at) != midnight) return std::nullopt;  // a leap second that rolled into the next day
  return at;
}

std::optional<long long> serverClockSkewSeconds(const std::optional<std::string>& dateHeader,
                                                std::chrono::system_clock::time_point local) {
  if (!dateHeader) return std::nullopt;
  const auto server = parseHttpDate(*dateHeader);
  if (!server) return std::nullopt;
  using std::chrono::milliseconds;
  // Both times are cut to milliseconds first and the division comes last: 90,900 ms gives 90 and
  // -89,100 ms gives -89.
  const long long localMs = std::chrono::duration_cast<milliseconds>(local.time_since_epoch()).count();
  const long long serverMs = std::chrono::duration_cast<milliseconds>(server->time_since_epoch()).count();
  return (localMs - serverMs) / 1000;
}

std::string clockSkewBucket(long long s) {
  const long long a = std::llabs(s);
  if (a < 30) return "lt_30s";
  // Values under 30 seconds have already returned, so s < 1 simply means negative here.
  std::string out = s < 1 ? "behind" : "ahead";
  if (a < 120) return out + "_30s_2m";
  if (a < 600) return out + "_2m_10m";
  // Lower bounds are inclusive: -600 gives "behind_10m_1h" and 3600 gives "ahead_gt_1h".
  if (a >= 3600) return out + "_gt_1h";
  return out + "_10m_1h";
}

}  // namespace kq
