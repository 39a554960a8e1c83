#pragma once
// Byte strings and their text forms (base64 and hex come from the foundation). Secrets are kept
// in Bytes and wiped with wipe() once they are no longer needed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/foundation/text/byte_text.h"

namespace kq {

using Bytes = std::vector<std::uint8_t>;

Bytes toBytes(std::string_view text);
std::string toText(const Bytes& bytes);

// Constant time over the common length: every byte pair is compared, no early exit.
bool constantTimeEquals(const Bytes& a, const Bytes& b);

// Overwrites the bytes with zeros in a way the compiler cannot drop.
void wipe(Bytes& bytes);
void wipe(std::string& text);

// Wipes its bytes when it goes out of scope, whatever the path.
template <typename T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& bytes) : bytes_(bytes) {}
  ~WipeOnExit() { wipe(bytes_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  T& bytes_;
};

}  // namespace kq
