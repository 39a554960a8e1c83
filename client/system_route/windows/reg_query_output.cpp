/*
 * Scans a reg.exe listing line by line, cuts each candidate line into columns and turns the first
 * complete match into a registry value state.
 */
#include "client/system_route/windows/reg_query_output.h"

#include <string>
#include <vector>

#include "client/foundation/text/strings.h"

namespace kq {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// A single blank stays inside its column: "a b  c" gives "a b" and "c". The rest after the last
// run is pushed too, so there is at least one part.
std::vector<std::string_view> splitAtBlankRuns(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    if (isBlank(line[i])) {
      std::size_t j = i;
      while (j < line.size() && isBlank(line[j])) ++j;
      if (j - i >= 2) {
        parts.push_back(line.substr(start, i - start));
        start = j;
      }
      i = j;
    } else {
      ++i;
    }
  }
  parts.push_back(line.substr(start));
  return parts;
}

}  // namespace

RegistryValueState parseRegQueryValue(std::string_view output, std::string_view name) {
  const std::string lowerName = toLowerAscii(name);
  std::size_t start = 0;
  while (start <= output.size()) {
    const auto end = std::min(output.find('\n', start), output.size());
    const std::string line = trimmed(output.substr(start, end - start));
    start = end + 1;
    if (toLowerAscii(line).rfind(lowerName, 0) != 0) continue;
    const auto parts = splitAtBlankRuns(line);
    // The prefix test also lets longer names through, so the whole first column is compared here.
    // A line without a data column has two parts and is passed over.
    if (parts.size() < 3 || toLowerAscii(parts[0]) != lowerName) continue;
    std::string data;
    for (std::size_t i = 2; i < parts.size(); ++i) {
      if (i > 2) data += "  ";
      data += parts[i];
    }
    return registryValue(trimmed(parts[1]), trimmed(data));
  }
  return absentRegistryValue();
}

}  // namespace kq
