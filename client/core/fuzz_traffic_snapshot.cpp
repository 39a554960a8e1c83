// libFuzzer target: traffic snapshot documents as the local daemon sends them over HTTP or its
// WebSocket. A decode either fails with a FormatException or yields tags that came from the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/core/traffic_snapshot.h"
#include "client/foundation/errors/platform_exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const kq::TrafficSnapshot snapshot = kq::TrafficSnapshot::decode(text);
    if (snapshot.perTag.size() > size) __builtin_trap();
  } catch (const kq::FormatException&) {
  }
  return 0;
}
