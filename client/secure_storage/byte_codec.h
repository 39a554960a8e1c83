#pragma once
// Byte strings and their text forms: standard base64 with padding and lower-case hex. Secrets are
// kept in Bytes and wiped with wipe() once they are no longer needed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kq {

using Bytes = std::vector<std::uint8_t>;

Bytes toBytes(std::string_view text);
std::string toText(const Bytes& bytes);

std::string base64Encode(const std::uint8_t* data, std::size_t size);
inline std::string base64Encode(const Bytes& bytes) { return base64Encode(bytes.data(), bytes.size()); }
// Strict: standard alphabet, length a multiple of 4, padding only at the end, no other characters.
std::optional<Bytes> base64Decode(std::string_view text);

std::string hexEncode(const std::uint8_t* data, std::size_t size);
inline std::string hexEncode(const Bytes& bytes) { return hexEncode(bytes.data(), bytes.size()); }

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
