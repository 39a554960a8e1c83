/*
 * Works out how long to hold back after a failure and reads the wait a server asks for.
 * retryAfterOf takes that wait from a caught exception, going through parseRetryAfterHeader when
 * only a header is present, and its result fits the argument of recordFailure. recordFailure
 * counts the failure and moves the end of the block, remaining measures that end against the
 * clock, and reset clears both the count and the block. The two fields they share have no lock, so
 * calls on one object must not overlap.
 */
#include "client/telemetry/retry_backoff.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <regex>
#include <string>

#include "client/foundation/async/clock.h"
#include "client/foundation/errors/panel_exceptions.h"

namespace kq {
namespace {

using namespace std::chrono;

// A longer digit run is a far future: the gate cuts it to an hour anyway.
constexpr int kMaxDigits = 9;
constexpr days kFarFuture{11315};

std::optional<unsigned> monthOf(std::string name) {
  static constexpr std::array<const char*, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  // The character goes in as unsigned because std::tolower is undefined for negative values.
  // Lowering first makes "MAR" and "Mar" both match, giving 3.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  for (unsigned i = 0; i < kMonths.size(); ++i)
    if (name == kMonths[i]) return i + 1;
  return std::nullopt;
}

// In whole seconds: a four-digit year lies outside what a nanosecond clock can hold.
std::optional<sys_seconds> dateOf(int y, const std::string& monthName, int d, int h, int mi, int s) {
  auto m = monthOf(monthName);
  // Only digits reach here, so the time parts need no lower bound. Second 60 is let through for
  // leap seconds and carries over: 12:00:60 becomes 12:01:00.
  if (!m || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  const year_month_day date{year(y), month(*m), day(static_cast<unsigned>(d))};
  if (!date.ok()) return std::nullopt;  // the 31st of a 30-day month would roll over
  return sys_days(date) + hours(h) + minutes(mi) + seconds(s);
}

std::optional<sys_seconds> parseHttpDate(const std::string& text) {
  // In all three forms the weekday must look like a word but is not compared with the date.
  static const std::regex imf(R"([A-Za-z]{3}, (\d{2}) ([A-Za-z]{3}) (\d{4}) (\d{2}):(\d{2}):(\d{2}) GMT)");
  static const std::regex rfc850(R"([A-Za-z]+, (\d{2})-([A-Za-z]{3})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) GMT)");
  // A one-digit day is padded with a space here; std::stoi skips it, so " 1" reads as 1.
  static const std::regex asctime(R"([A-Za-z]{3} ([A-Za-z]{3}) ([ \d]\d) (\d{2}):(\d{2}):(\d{2}) (\d{4}))");
  std::smatch m;
  auto n = [&](int i) { return std::stoi(m[i].str()); };
  if (std::regex_match(text, m, imf)) return dateOf(n(3), m[2], n(1), n(4), n(5), n(6));
  if (std::regex_match(text, m, rfc850)) {
    // Two-digit years split at 70: 26 gives 2026, 70 gives 1970 and 99 gives 1999.
    const int yy = n(3);
    return dateOf(yy < 70 ? 2000 + yy : 1900 + yy, m[2], n(1), n(4), n(5), n(6));
  }
  if (std::regex_match(text, m, asctime)) return dateOf(n(6), m[1], n(2), n(3), n(4), n(5));
  return std::nullopt;
}

}  // namespace

RetryBackoff::RetryBackoff(Clock& clock, RandomSource random) : clock_(clock), random_(std::move(random)) {}

microseconds RetryBackoff::remaining() const {
  if (!blockedUntil_) return microseconds::zero();
  return std::max(duration_cast<microseconds>(*blockedUntil_ - clock_.now()), microseconds::zero());
}

microseconds RetryBackoff::recordFailure(std::optional<seconds> retryAfter) {
  // Counting comes before the exponent is formed, so failures_ - 1 below cannot wrap under zero.
  if (failures_ < kMaxFailures) ++failures_;
  microseconds delay;
  if (retryAfter) {
    // The clamp comes before the jitter, so the jitter can lengthen the server's wait but not cut
    // it: 5 h becomes 3600 to 3602 s, and -5 s becomes 0 to 2 s.
    delay = std::clamp<seconds>(*retryAfter, seconds::zero(), kRetryAfterCap) +
            randomJitter(duration_cast<microseconds>(kRetryAfterJitter), random_);
  } else {
    // The limit of 20 keeps the shift in range however many failures pile up. The ninth failure
    // gives 2 * 256 = 512 s; the tenth would give 1024 s and is cut to 600.
    const auto exponent = std::min<std::uint32_t>(failures_ - 1, 20);
    const seconds exponential = std::min<seconds>(kBaseDelay * (std::int64_t{1} << exponent), kExponentialCap);
    delay = randomJitter(duration_cast<microseconds>(exponential), random_);
  }
  const auto candidate = clock_.now() + delay;
  if (!blockedUntil_ || candidate > *blockedUntil_) blockedUntil_ = candidate;
  return remaining();
}

void RetryBackoff::reset() {
  failures_ = 0;
  blockedUntil_.reset();
}

std::optional<seconds> RetryBackoff::parseRetryAfterHeader(std::string_view view, system_clock::time_point now) {
  // std::all_of is true for an empty range, so without this an empty value would reach std::stoll
  // and throw.
  if (view.empty()) return std::nullopt;
  const std::string text(view);
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) {
    // This length test also keeps std::stoll from throwing on an overlong number, which the try
    // block further down would not catch.
    if (text.size() > kMaxDigits) return duration_cast<seconds>(kFarFuture);
    return seconds(std::stoll(text));
  }
  try {
    auto date = parseHttpDate(text);
    if (!date) return std::nullopt;
    return std::max(*date - time_point_cast<seconds>(now), seconds::zero());
  } catch (...) {
    return std::nullopt;  // a regex running out of resources on hostile text
  }
}

std::optional<seconds> retryAfterOf(const std::exception_ptr& error, system_clock::time_point now) {
  try {
    // Rethrowing is how the type behind an exception_ptr is found. A null pointer skips it and
    // ends in nullopt, as do other exception types.
    if (error) std::rethrow_exception(error);
  } catch (const EncryptedHttpException& e) {
    // A wait the exception already carries wins whatever the status; the header counts only for
    // 429 and 503, and only its first value is read.
    if (e.retryAfterSeconds()) return seconds(*e.retryAfterSeconds());
    const auto status = e.httpStatus();
    if ((status == 429 || status == 503) && e.retryAfterHeader() && !e.retryAfterHeader()->empty())
      return RetryBackoff::parseRetryAfterHeader(e.retryAfterHeader()->front(), now);
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace kq
