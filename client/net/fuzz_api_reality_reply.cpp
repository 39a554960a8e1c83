// libFuzzer target: reply texts of the native core's REALITY request, read as the route reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/net/api_reality_native.h"

// A FormatException is the one accepted refusal; another exception type escapes and ends the run.
// A reply that parses must be an object, and a response object in it must carry a binary body
// within kRealityBodyLimit, with no body_base64 left beside it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    const nlohmann::ordered_json reply = kq::parseRealityReply(input);
    if (!reply.is_object()) __builtin_trap();
    const auto response = reply.find("response");
    if (response != reply.end() && response->is_object()) {
      const auto body = response->find("body");
      if (response->contains("body_base64") || body == response->end() || !body->is_binary() ||
          body->get_binary().size() > kq::kRealityBodyLimit) {
        __builtin_trap();
      }
    }
  } catch (const kq::FormatException&) {
  }
  return 0;
}
