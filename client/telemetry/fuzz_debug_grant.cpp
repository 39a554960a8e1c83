// libFuzzer target: the panel's 2FA answer and the debug token it carries. A usable grant always
// has a token of the fixed shape with a readable expiry, and its remaining time never exceeds
// either bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/telemetry/debug_grant.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (kq::isDebugToken(text)) (void)kq::debugTokenExpiry(text);
  const auto answer = nlohmann::ordered_json::parse(text, nullptr, false);
  if (answer.is_discarded()) return 0;
  const kq::TwoFactorGrant grant = kq::parseTwoFactorGrant(answer);
  if (grant.usable() && (!grant.debugToken || !kq::debugTokenExpiry(*grant.debugToken))) __builtin_trap();
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  if (const auto left = grant.remaining(now)) {
    if (left->count() <= 0) __builtin_trap();
    if (grant.ttl && *left > std::chrono::duration_cast<std::chrono::milliseconds>(*grant.ttl) &&
        *grant.ttl < std::chrono::seconds(1LL << 40))
      __builtin_trap();
  }
  return 0;
}
