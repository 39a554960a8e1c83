/*
 * Turns the text printed by ver into three numbers, and such numbers into a display name. The
 * parser scans from left to right for dotted runs of digits; a run that is too short or holds an
 * oversized number is dropped, and the scan goes on behind it.
 */
#include "client/foundation/platform/windows_build.h"

#include <vector>

namespace kq {

std::string WindowsBuild::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

std::string windowsVersionName(const WindowsBuild& build) {
  if (build.major >= 10) return build.build >= 22000 ? "Windows 11" : "Windows 10";
  if (build.major == 6) {
    if (build.minor == 3) return "Windows 8.1";
    if (build.minor == 2) return "Windows 8";
    if (build.minor == 1) return "Windows 7";
  }
  return "Windows " + std::to_string(build.major) + "." + std::to_string(build.minor);
}

std::optional<WindowsBuild> parseWindowsVersion(std::string_view verOutput) {
  constexpr std::size_t kMaxDigits = 9;  // keeps every number inside an int
  std::size_t i = 0;
  while (i < verOutput.size()) {
    if (verOutput[i] < '0' || verOutput[i] > '9') {
      ++i;
      continue;
    }
    std::vector<int> numbers;
    bool valid = true;
    while (i < verOutput.size()) {
      std::size_t digits = 0;
      long long value = 0;
      while (i < verOutput.size() && verOutput[i] >= '0' && verOutput[i] <= '9') {
        if (++digits > kMaxDigits) valid = false;
        // Past nine digits the value stops growing but the digits are still consumed, so the scan
        // never resumes in the middle of a number: 99999999999.0.1 is rejected as a whole.
        if (valid) value = value * 10 + (verOutput[i] - '0');
        ++i;
      }
      if (digits == 0) break;
      numbers.push_back(static_cast<int>(value));
      // A dot continues the run only with a digit behind it, so a full stop after a number ends
      // the run.
      if (i + 1 < verOutput.size() && verOutput[i] == '.' && verOutput[i + 1] >= '0' && verOutput[i + 1] <= '9') {
        ++i;
        continue;
      }
      break;
    }
    // In "Windows 2 [Version 6.1.7601]" the lone 2 is a run of one number and fails here, and the
    // next run gives 6.1.7601. A fourth number is read but not kept.
    if (valid && numbers.size() >= 3) return WindowsBuild{numbers[0], numbers[1], numbers[2]};
  }
  return std::nullopt;
}

}  // namespace kq
