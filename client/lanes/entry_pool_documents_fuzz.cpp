// Panel and cache documents of any shape: the snapshot parse (with its lanes, descriptors and
// patterns), the cache restore, the network metadata, both response headers, the failover policy
// and the dismissal list must answer without crashing. The first byte picks the parse options.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/values/value_readers.h"
#include "client/lanes/entry_network.h"
#include "client/lanes/entry_pool_signals.h"
#include "client/lanes/entry_pool_snapshot.h"
#include "client/lanes/lane_pattern.h"
#include "client/routing/entry_lanes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kq::LaneReasonLog reasons;
  std::uint8_t flags = 0;
  if (size > 0) {
    flags = data[0];
    ++data;
    --size;
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)kq::checkLanePattern(text);
  (void)kq::entryPoolVersionHeader({{"x-vantel-entry-pool-version", text}});
  (void)kq::laneRulesHeaderOf({{"X-Vantel-Lane-Rules", text}});
  nlohmann::ordered_json document;
  try {
    document = kq::decodeJson(text);
  } catch (const std::exception&) {
    return 0;
  }
  kq::EntryPoolParseOptions options;
  options.largeLimits = flags & 1;
  options.acceptRuleSet = flags & 2;
  options.acceptIpRuleSet = flags & 4;
  options.reasons = &reasons;
  (void)kq::parseEntryPoolSnapshot(document, {}, options);
  try {
    (void)kq::EntryPoolSnapshot::fromCache(document);
  } catch (const kq::RangeError&) {
  }
  (void)kq::EntryNetworkMetadata::fromResponse(document);
  (void)kq::parseEntryFailoverPolicy(document);
  if (document.is_array())
    for (const auto& item : document) (void)kq::isValidHintKey(item);
  return 0;
}
