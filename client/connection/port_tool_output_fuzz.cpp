// Tool output of any shape: every reader of lsof, ps, netstat, tasklist and socket-table output
// must answer, without crashing or reading out of bounds. The first two bytes pick the port.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/connection/port_tool_output.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int port = 21080;
  if (size >= 2) {
    port = (data[0] << 8) | data[1];
    data += 2;
    size -= 2;
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kq::parseLsofOwners(text);
  (void)kq::parsePsExecutablePath(text);
  (void)kq::parseTasklistImageName(text);
  for (const bool udp : {false, true}) {
    (void)kq::parseNetstatListeners(text, port, udp);
    (void)kq::parseProcNetSocketUid(text, port, udp);
  }
  return 0;
}
