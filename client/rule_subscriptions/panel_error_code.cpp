/*
 * Takes the code from the exception's type when it has one, and only otherwise scans its text.
 */
#include "client/rule_subscriptions/panel_error_code.h"

#include <string_view>

#include "client/foundation/errors/panel_exceptions.h"

namespace kq {

std::optional<int> panelErrorCode(const std::exception& error) {
  if (const auto* panel = dynamic_cast<const EncryptedHttpException*>(&error)) return panel->code();
  const std::string_view text = error.what();
  for (std::size_t open = text.find('('); open != std::string_view::npos; open = text.find('(', open + 1)) {
    std::size_t end = open + 1;
    int value = 0;
    // Five digits at most, so the value cannot overflow: "(123456)" stops before the 6, which is
    // no ')', and the search moves to the next '('.
    while (end < text.size() && end - open <= 5 && text[end] >= '0' && text[end] <= '9') {
      value = value * 10 + (text[end] - '0');
      ++end;
    }
    const std::size_t digits = end - open - 1;
    if (digits >= 3 && digits <= 5 && end < text.size() && text[end] == ')') return value;
  }
  return std::nullopt;
}

}  // namespace kq
