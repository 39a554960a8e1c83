#pragma once
// ISO-8601 UTC stamps as the logs write them: "2026-12-14T17:17:11.123Z", with three more digits
// ("...11.123456Z") only when the sub-millisecond microseconds are not zero.
#include <chrono>
#include <string>

namespace kq {

std::string formatIsoUtc(std::chrono::system_clock::time_point time);
// Year, month and day in UTC ("2026-12-19").
std::string utcDayKey(std::chrono::system_clock::time_point time);

}  // namespace kq
