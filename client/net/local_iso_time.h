#pragma once
// Times in the transport's node caches: ISO-8601 local time with microseconds and no offset
// ("2026-01-01T09:30:00.000123"), the form the caches have always held. Reading also takes a
// space for the "T", fewer or more fraction digits, and a "Z" or numeric offset.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kq {

std::string formatLocalIsoTime(std::chrono::system_clock::time_point time);
// None for text that is not such a time, or names one the system clock cannot hold.
std::optional<std::chrono::system_clock::time_point> parseIsoTime(std::string_view text);

}  // namespace kq
