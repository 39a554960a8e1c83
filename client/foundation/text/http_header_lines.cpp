/*
 * Looks up headers in a list that may repeat a name. One lookup gathers the lines of a single
 * spelling, and the first-value and joined readers build on it; the any-case reader scans on its
 * own and can therefore pick a different line.
 */
#include "client/foundation/text/http_header_lines.h"

#include "client/foundation/text/strings.h"

namespace kq {
namespace {

std::vector<std::string> valuesNamed(const HttpHeaderLines& headers, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers)
    if (key == name) values.push_back(value);
  return values;
}

}  // namespace

std::vector<std::string> headerValueIgnoreCase(const HttpHeaderLines& headers, std::string_view name) {
  // An exact match wins even when another spelling comes earlier in the list.
  if (auto exact = valuesNamed(headers, name); !exact.empty()) return exact;
  // Only the header's name is lowered, so a name passed with capitals can match only exactly. The
  // first spelling found is then used for all values, leaving other spellings out.
  for (const auto& header : headers)
    if (toLowerAscii(header.first) == name) return valuesNamed(headers, header.first);
  return {};
}

std::optional<std::string> firstHeaderValue(const HttpHeaderLines& headers, std::string_view name) {
  auto values = headerValueIgnoreCase(headers, name);
  if (values.empty()) return std::nullopt;
  return std::move(values.front());
}

std::optional<std::string> firstHeaderLineAnyCase(const HttpHeaderLines& headers, std::string_view name) {
  const std::string wanted = toLowerAscii(name);
  for (const auto& [key, value] : headers)
    if (toLowerAscii(key) == wanted) return value;
  return std::nullopt;
}

std::optional<std::string> joinedHeaderValue(const HttpHeaderLines& headers, std::string_view name) {
  const auto values = headerValueIgnoreCase(headers, name);
  if (values.empty()) return std::nullopt;
  std::string joined = values.front();
  for (std::size_t i = 1; i < values.size(); ++i) joined += ", " + values[i];
  return joined;
}

}  // namespace kq
