// libFuzzer target: the identity sidecar as read back from disk, where a crash, another version
// or anything else may have left arbitrary text. The reader never throws on parsed JSON, and what
// it accepts survives its own round trip.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/foundation/values/value_readers.h"
#include "client/routing/rules/routing_pack_identity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::ordered_json json;
  try {
    json = kq::decodeJson(text);
  } catch (...) {
    return 0;
  }
  const auto identity = kq::RoutingPackIdentity::fromJson(json);
  if (!identity) return 0;
  if (identity->airportId.empty() || identity->manifestVersion.empty() || identity->url.empty()) __builtin_trap();
  if ((identity->sha256 && identity->sha256->empty()) || (identity->etag && identity->etag->empty())) __builtin_trap();
  const auto again = kq::RoutingPackIdentity::fromJson(identity->toJson());
  if (!again || !(*again == *identity)) __builtin_trap();
  return 0;
}
