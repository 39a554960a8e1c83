#pragma once
// The numbers of the home screen as text: the connection's elapsed time, its speeds and a node's
// live rates.
#include <cstdint>
#include <string>

namespace kq {

// "HH:MM:SS", each part at least two digits; the hours are not capped (360000 s: "100:00:00").
std::string formatElapsedHms(std::int64_t seconds);
// A speed in MB per second: "0 B/s" for none, else B/s or KB/s with no decimals below 1 MB/s,
// MB/s with one decimal from there.
std::string formatSpeedMbps(double megabytesPerSecond);
// A rate in bytes per second: B/s below 1024, KB/s with no decimals below 1048576, then MB/s with
// one decimal (1023.6 gives "1024 B/s").
std::string formatRate(double bytesPerSecond);

}  // namespace kq
