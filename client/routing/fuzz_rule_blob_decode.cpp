// libFuzzer target: rule blobs as they arrive from downloads and the disk cache. A blob that
// decodes must survive an encode and a second decode unchanged (whole seconds, lists and texts).
#include <cstddef>
#include <cstdint>
#include <span>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/routing_exceptions.h"
#include "client/routing/rule_blob.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kq::RoutingRuleLists lists;
  try {
    lists = kq::RoutingRulesBinaryReader::decode(std::span(data, size));
  } catch (const kq::RoutingRulesBinaryDecodeException&) {
    return 0;
  } catch (const kq::FormatException&) {
    return 0;
  } catch (const kq::RangeError&) {
    return 0;
  }
  const auto again = kq::RoutingRulesBinaryReader::decode(kq::encodeRoutingRulesBinary(lists));
  if (again.airportId != lists.airportId || again.version != lists.version || again.fetchedAt != lists.fetchedAt ||
      !kq::RoutingRuleLists::sameRules(&again, lists))
    __builtin_trap();
  return 0;
}
