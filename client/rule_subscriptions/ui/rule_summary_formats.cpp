/*
 * Formats counts and byte sizes as short texts, choosing the unit by threshold and scaling through
 * one shared helper. The functions are pure and keep no state.
 */
#include "client/rule_subscriptions/ui/rule_summary_formats.h"

#include <cstdio>

namespace kq {
namespace {

std::string fixed(double value, int decimals, const char* suffix) {
  char buffer[64];
  // The precision comes from decimals through "%.*f"; snprintf cuts at the buffer's size and still
  // terminates the text.
  std::snprintf(buffer, sizeof buffer, "%.*f%s", decimals, value, suffix);
  return buffer;
}

}  // namespace

std::string formatCompactCount(std::int64_t n) {
  // Negative counts also end here and stay unscaled: -5000 gives "-5000".
  if (n < 1000) return std::to_string(n);
  if (n >= 1000000) return fixed(static_cast<double>(n) / 1000000.0, 2, "M");
  return fixed(static_cast<double>(n) / 1000.0, 1, "k");
}

std::string formatByteSize(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  if (bytes >= 1048576) return fixed(static_cast<double>(bytes) / 1024.0 / 1024.0, 2, " MB");
  return fixed(static_cast<double>(bytes) / 1024.0, 1, " KB");
}

std::string formatThousands(std::int64_t n) {
  const std::string digits = std::to_string(n);
  // The sign is set aside so that no comma can follow it: -123456 gives "-123,456".
  const std::size_t start = digits[0] == '-' ? 1 : 0;
  std::string out = digits.substr(0, start);
  for (std::size_t i = start; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: for 1234567 at i = 1 (six
    // left) and i = 4 (three left).
    if (i > start && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string formatGroupSize(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  if (bytes < 1048576) return fixed(static_cast<double>(bytes) / 1024.0, 1, " KB");
  return fixed(static_cast<double>(bytes) / 1048576.0, 1, " MB");
}

}  // namespace kq
