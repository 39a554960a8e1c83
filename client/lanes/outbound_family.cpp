/*
 * Reads the outbound_family object of the core's capabilities into a summary and publishes it.
 * refresh fetches the capabilities, parses them, logs when there are proxies but none for UDP, and
 * only then emits, so an answer that fails to parse never reaches the observers. Both proxy
 * questions use the tag list when the core sent one and the plain counts otherwise.
 */
#include "client/lanes/outbound_family.h"

#include <cmath>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"

namespace kq {

using Json = nlohmann::ordered_json;

namespace {

// A missing key counts as 0, any other non-number throws, and a fraction is cut toward zero, so
// 2.9 gives 2.
std::int64_t countOf(const Json& family, const char* key) {
  const auto it = family.find(key);
  if (it == family.end()) return 0;
  if (!it->is_number()) throw FormatException(std::string("outbound_family.") + key + " is not a number");
  if (it->is_number_float()) {
    const double value = it->get<double>();
    // Checked before the cast, because converting a double outside the range of int64 is
    // undefined; 9.0e18 lies a little below its maximum of about 9.22e18.
    if (!std::isfinite(value) || std::fabs(value) > 9.0e18) throw FormatException(std::string("outbound_family.") + key + " is out of range");
    return static_cast<std::int64_t>(value);
  }
  return it->get<std::int64_t>();
}

// A missing key gives an empty text, but a key that is present with null throws like any other
// wrong type.
std::string textOf(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end()) return {};
  if (!it->is_string()) throw FormatException(std::string("outbound_family.by_tag.") + key + " is not a text");
  return trimmed(it->get<std::string>());
}

}  // namespace

bool OutboundFamilySummary::hasProxyOutbound() const {
  // With tcp 1 and udp 0 and no list, this is true and the UDP question false, which is the case
  // that refresh logs.
  if (!byTagPresent) return tcp >= 1 || udp >= 1;
  for (const auto& info : byTag)
    if (info.kind == "proxy") return true;
  return false;
}

bool OutboundFamilySummary::hasUdpProxyOutbound() const {
  if (!byTagPresent) return udp > 0;
  for (const auto& info : byTag)
    if (info.kind == "proxy" && info.supportsUdp) return true;
  return false;
}

OutboundFamilySummary OutboundFamilySummary::parse(const Json& family) {
  if (!family.is_object()) throw FormatException("outbound_family is not an object");
  OutboundFamilySummary summary;
  summary.tcp = countOf(family, "tcp");
  summary.udp = countOf(family, "udp");
  summary.meta = countOf(family, "meta");
  const auto byTag = family.find("by_tag");
  // Present is not the same as filled: an empty list still overrides the counts, and both
  // questions then answer no.
  summary.byTagPresent = byTag != family.end();
  if (!summary.byTagPresent) return summary;
  if (!byTag->is_array()) throw FormatException("outbound_family.by_tag is not a list");
  for (const Json& entry : *byTag) {
    // An entry that is no object is skipped, while a wrong type inside an entry fails the whole
    // parse.
    if (!entry.is_object()) continue;
    OutboundTagInfo info;
    info.tag = textOf(entry, "tag");
    // Lower case here lets the questions above compare with "proxy" directly.
    info.kind = toLowerAscii(textOf(entry, "kind"));
    if (const auto udp = entry.find("supports_udp"); udp != entry.end()) {
      if (!udp->is_boolean()) throw FormatException("outbound_family.by_tag.supports_udp is not a bool");
      info.supportsUdp = udp->get<bool>();
    }
    summary.byTag.push_back(std::move(info));
  }
  return summary;
}

OutboundFamily::OutboundFamily(CapabilityReader readCapabilities) : readCapabilities_(std::move(readCapabilities)) {}

OutboundFamilySummary OutboundFamily::refresh() {
  const auto capabilities = readCapabilities_ ? readCapabilities_() : std::nullopt;
  // Points into capabilities, which has to stay alive until the parse below is done.
  const Json* family = nullptr;
  if (capabilities && capabilities->is_object()) {
    const auto it = capabilities->find("outbound_family");
    if (it != capabilities->end()) family = &*it;
  }
  // Without a family the default summary has byTagPresent set and an empty list, so nothing is
  // logged, but it is still emitted and replaces the previous one.
  OutboundFamilySummary summary = family ? OutboundFamilySummary::parse(*family) : OutboundFamilySummary{};
  if (summary.hasProxyOutbound() && !summary.hasUdpProxyOutbound()) {
    std::string tags;
    for (const auto& info : summary.byTag) tags += (tags.empty() ? "" : ",") + info.tag;
    appLog("[OutboundFamily] airport has no UDP-capable proxy outbound (tcp=" + std::to_string(summary.tcp) +
           " udp=" + std::to_string(summary.udp) + " tags=" + tags + ")");
  }
  summaries_.emit(summary);
  return summary;
}

}  // namespace kq
