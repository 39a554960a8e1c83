// Clash-style documents of any shape: the reader gives nodes or none and stays within its memory
// bounds whatever the aliases and nesting.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/nodes/clash_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& node : kq::parseClashProxies(text)) (void)kq::fromClashConfig(node.toClashMap());
  return 0;
}
