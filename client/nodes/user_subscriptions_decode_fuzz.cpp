// Stored personal subscription lists: whatever the bytes, decoding gives a list (never throws, never
// crashes) and what it gives survives a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/foundation/log/app_log.h"
#include "client/nodes/user_subscription_service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    kq::setDebugPrint({});
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto sources = kq::UserSubscriptionService::decodeStored(text);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& source : sources) list.push_back(source.toJson());
  const auto again = kq::UserSubscriptionService::decodeStored(list.dump());
  if (again.size() != sources.size()) __builtin_trap();
  for (std::size_t i = 0; i < again.size(); ++i)
    if (again[i].toJson() != list[i]) __builtin_trap();
  return 0;
}
