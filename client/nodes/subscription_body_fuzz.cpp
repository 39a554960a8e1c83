// Whole subscription bodies: the form decision, both readers and the node filter, plus the panel
// status detection over the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/nodes/subscription_body.h"
#include "client/nodes/subscription_content.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kq::parseSubscriptionBody(text, [](std::string_view) {});
  (void)kq::detectSubscriptionStatus(nlohmann::ordered_json{{"raw", std::string(text)}});
  return 0;
}
