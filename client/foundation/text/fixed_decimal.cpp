#include "client/foundation/text/fixed_decimal.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kq {

std::string formatFixed(double value, int decimals) {
  if (decimals < 0) decimals = 0;
  const double scaled = value * std::pow(10.0, decimals);
  // Beyond the integers a double holds exactly there is nothing left to round.
  if (!std::isfinite(scaled) || std::fabs(scaled) >= 9.0e15) {
    char text[352];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
  }
  const long long units = std::llround(scaled);  // half away from zero
  std::string digits = std::to_string(std::llabs(units));
  if (decimals > 0) {
    if (digits.size() <= static_cast<std::size_t>(decimals)) digits.insert(0, decimals + 1 - digits.size(), '0');
    digits.insert(digits.size() - decimals, 1, '.');
  }
  return units < 0 ? "-" + digits : digits;
}

}  // namespace kq
