// The engine's output lines reach the flow record unchecked: each input is read as lines, fed to a
// ring of its own, and the acknowledgement reads it as a list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "native/zuvavoroz/flow_ring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  zuv::FlowRing ring;
  std::int64_t now = 1;
  for (size_t start = 0; start <= bytes.size();) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    ring.onEngineLine(bytes.substr(start, end - start), ++now, "kq-api");
    start = end + 1;
  }
  ring.endSession(++now);
  std::string error;
  ring.acknowledge(bytes, error);
  ring.recent(200);
  ring.pending(200);
  return 0;
}
