#pragma once
// Numbers as screens print them: fixed-point text with a given number of decimals, the last digit
// rounded half away from zero (1.25 with one decimal gives "1.3"), never an exponent.
#include <string>

namespace kq {

std::string formatFixed(double value, int decimals);

}  // namespace kq
