// libFuzzer target: the legacy rules cache file's text. Whatever pack it yields is normalised and
// survives the binary cache it is migrated to.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <optional>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/values/value_readers.h"
#include "client/routing/rule_blob.h"

namespace {

bool isTrimmedText(const std::string& s) { return !s.empty() && kq::trimBlank(s) == s; }

// Sizes are in bytes: an entry of 65535 still fits, one of 65536 does not.
bool fitsTheBlob(const std::vector<std::string>& list) {
  for (const auto& e : list)
    if (e.size() > 65535) return false;
  return true;
}

// The set holds views into `list`, so the strings must stay unchanged while it lives. A repeated
// entry makes insert report false.
bool isNormalised(const std::vector<std::string>& list) {
  std::unordered_set<std::string_view> seen;
  for (const auto& e : list)
    if (!isTrimmedText(e) || !seen.insert(e).second) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // With exceptions turned off, malformed text gives a discarded value, which ends the run
  // quietly.
  const auto json = nlohmann::ordered_json::parse(text, nullptr, false);
  if (json.is_discarded()) return 0;
  std::optional<kq::RoutingRuleLists> pack;
  try {
    // A fixed time instead of the current one keeps the run repeatable for the same input.
    pack = kq::RoutingRuleLists::fromCacheJson(json, std::chrono::system_clock::time_point());
  } catch (const kq::RangeError&) {
    return 0;  // a fetched_at no clock holds
  }
  if (!pack) return 0;
  if (!isTrimmedText(pack->version) || !isTrimmedText(pack->airportId)) __builtin_trap();
  for (const auto* list : {&pack->directDomains, &pack->directIps, &pack->blockDomains, &pack->proxyDomains,
                           &pack->blockIps, &pack->proxyIps})
    if (!isNormalised(*list)) __builtin_trap();

  std::vector<std::uint8_t> blob;
  try {
    blob = kq::encodeRoutingRulesBinary(*pack);
  } catch (const kq::ArgumentError&) {
    // A refusal is legitimate only for an airport id over 255 bytes or a version over 65535; with
    // both within bounds it is a failure.
    if (pack->airportId.size() <= 255 && pack->version.size() <= 65535) __builtin_trap();
    return 0;
  }
  // Outside any try block on purpose: a blob the encoder just produced must decode, and an
  // exception escaping here is reported by libFuzzer as a crash.
  const auto back = kq::RoutingRulesBinaryReader::decode(blob);
  if (back.airportId != pack->airportId || back.version != pack->version) __builtin_trap();
  // The blob leaves out entries too long for it; every other pack comes back whole.
  bool whole = true;
  for (const auto* list : {&pack->directDomains, &pack->directIps, &pack->blockDomains, &pack->proxyDomains,
                           &pack->blockIps, &pack->proxyIps})
    whole = whole && fitsTheBlob(*list);
  if (whole && !kq::RoutingRuleLists::sameRules(&back, *pack)) __builtin_trap();
  return 0;
}
