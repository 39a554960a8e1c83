// Share-link text of any shape: every parser must give nodes or nothing, and the source-text tests
// must answer, without crashing or leaking.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/nodes/clash_entries.h"
#include "client/nodes/share_links.h"
#include "client/nodes/subscription_content.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& node : kq::parseShareLinks(text)) {
    (void)node.ipVersion();
    // The stored form must read back as a node.
    (void)kq::fromClashConfig(node.toClashMap());
  }
  (void)kq::isShareLinkText(text);
  (void)kq::isSensitiveSubscriptionUrl(text);
  (void)kq::isPersistableSubscriptionUrl(text);
  (void)kq::redactSubscriptionToken(text);
  return 0;
}
