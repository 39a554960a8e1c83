// libFuzzer target: a Retry-After header value as a server sent it. The reader never throws,
// never answers a negative wait, and reads a plain run of up to nine digits as that many seconds.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/telemetry/retry_backoff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  const auto wait = kq::RetryBackoff::parseRetryAfterHeader(text, now);
  if (wait && *wait < std::chrono::seconds::zero()) __builtin_trap();
  const bool digits = !text.empty() && text.size() <= 9 &&
                      std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
  if (digits && (!wait || wait->count() != std::stoll(text))) __builtin_trap();
  return 0;
}
