// Panel answers and transport documents reach the core's decisions from the network.
#include <cstddef>
#include <cstdint>
#include <string>

#include "native/zuvavoroz/provider_v3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  zuv::validateProviderResponse("system.caps", 200, text, false);
  zuv::validateProviderResponse("device.register", 200, text, false);
  zuv::selectProviderContract(text, 1, 1'800'000'000);
  zuv::selectProviderMutation("device.register", text);
  zuv::verifyTransportDocument(text);
  return 0;
}
