/*
 * Turns elapsed seconds and transfer speeds into text without keeping any state. The two speed
 * functions take different units, megabytes and bytes per second, and both pick the unit before
 * rounding.
 */
#include "client/connection/home_formats.h"

#include <algorithm>

#include "client/foundation/text/fixed_decimal.h"

namespace kq {
namespace {

std::string twoDigits(std::int64_t value) {
  std::string text = std::to_string(value);
  // Pads but does not cut, so 100 hours keep their three digits.
  if (text.size() < 2) text.insert(0, 2 - text.size(), '0');
  return text;
}

}  // namespace

std::string formatElapsedHms(std::int64_t seconds) {
  // A negative duration would otherwise put minus signs into the parts.
  seconds = std::max<std::int64_t>(seconds, 0);
  return twoDigits(seconds / 3600) + ":" + twoDigits(seconds % 3600 / 60) + ":" + twoDigits(seconds % 60);
}

std::string formatSpeedMbps(double megabytesPerSecond) {
  // Not a number falls through to the first case as well.
  if (!(megabytesPerSecond > 0)) return "0 B/s";
  const double kilobytes = megabytesPerSecond * 1024;
  // 0.0005 MB/s is 0.512 KB/s, below one, and prints as 524 B/s.
  if (kilobytes < 1) return formatFixed(kilobytes * 1024, 0) + " B/s";
  if (megabytesPerSecond >= 1) return formatFixed(megabytesPerSecond, 1) + " MB/s";
  return formatFixed(kilobytes, 0) + " KB/s";
}

std::string formatRate(double bytesPerSecond) {
  if (bytesPerSecond < 1024) return formatFixed(bytesPerSecond, 0) + " B/s";
  if (bytesPerSecond < 1048576) return formatFixed(bytesPerSecond / 1024, 0) + " KB/s";
  return formatFixed(bytesPerSecond / 1048576, 1) + " MB/s";
}

}  // namespace kq
