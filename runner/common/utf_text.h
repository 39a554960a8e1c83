#pragma once
// Text conversions of the command line: arguments reach the application as UTF-8, and one that
// cannot be represented becomes "" in its place.
#include <string>
#include <string_view>

#include "client/foundation/text/text_units.h"

namespace kq {

// UTF-16 to UTF-8; an unpaired surrogate gives "" (as WC_ERR_INVALID_CHARS fails the conversion).
std::string utf8FromUtf16(std::u16string_view text);
// The argument as the application receives it.
inline std::string argumentFromBytes(std::string_view bytes) {
  return isValidUtf8(bytes) ? std::string(bytes) : std::string();
}

}  // namespace kq
