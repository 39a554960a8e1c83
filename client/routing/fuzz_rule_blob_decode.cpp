// libFuzzer target: rule blobs as they arrive from downloads and the disk cache. A blob that
// decodes must survive an encode and a second decode unchanged (whole seconds, lists and texts).
// Decoded while its bytes arrive a few at a time, as a cache file read in pieces, it gives the
// same lists, and a blob one of the two refuses the other refuses too.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/routing_exceptions.h"
#include "client/routing/rule_blob.h"

namespace {

bool sameRecord(const kq::RoutingRuleLists& a, const kq::RoutingRuleLists& b) {
  return a.airportId == b.airportId && a.version == b.version && a.fetchedAt == b.fetchedAt &&
         kq::RoutingRuleLists::sameRules(&a, b);
}

// The lists `decode` gives; none for a blob it refuses.
template <typename Decode>
std::optional<kq::RoutingRuleLists> decoded(Decode&& decode) {
  try {
    return decode();
  } catch (const kq::RoutingRulesBinaryDecodeException&) {
  } catch (const kq::FormatException&) {
  } catch (const kq::RangeError&) {
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span bytes(data, size);
  const std::optional<kq::RoutingRuleLists> whole = decoded([&] { return kq::RoutingRulesBinaryReader::decode(bytes); });
  // One to eight bytes at a time (the input's last byte picks), into an extent that holds nothing
  // else until they arrive.
  const std::size_t step = size ? 1 + data[size - 1] % 8 : 1;
  std::vector<std::uint8_t> extent(size);
  std::size_t there = 0;
  const kq::RoutingRulesBinaryReader::Arrived arrived = [&](std::size_t end) {
    while (there < end) {
      const std::size_t n = std::min(step, size - there);
      std::copy_n(data + there, n, extent.begin() + static_cast<std::ptrdiff_t>(there));
      there += n;
    }
    return there;
  };
  const std::optional<kq::RoutingRuleLists> arriving =
      decoded([&] { return kq::RoutingRulesBinaryReader::decodeArriving(extent, arrived); });
  if (whole.has_value() != arriving.has_value() || (whole && !sameRecord(*whole, *arriving))) __builtin_trap();
  if (!whole) return 0;
  const auto again = kq::RoutingRulesBinaryReader::decode(kq::encodeRoutingRulesBinary(*whole));
  if (!sameRecord(again, *whole)) __builtin_trap();
  return 0;
}
