// Stored node snapshots: the decode, the owner/device/session bindings, the time stamp and the
// rebuild of the stored node maps, on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "client/foundation/text/sha256_text.h"
#include "client/nodes/subscription_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kq::SubscriptionIdentity identity{"7", kq::sha256Hex("token"), "A1", "device-1"};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto snapshot = kq::decodeNodeSnapshot(text, "A1");
    if (!snapshot) return 0;
    (void)kq::snapshotBindingsHold(*snapshot, identity);
    (void)kq::snapshotCachedAt(*snapshot);
    (void)kq::snapshotContent(*snapshot);
    (void)kq::snapshotNodeMaps(*snapshot);
  } catch (const std::exception&) {
    // Text that is not JSON.
  }
  return 0;
}
