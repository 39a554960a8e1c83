#pragma once
// Which kinds of outbound the running configuration holds and whether a proxy among them carries
// UDP, as the core reports it after each connect. A configuration with proxies but none that
// carries UDP cannot relay QUIC, which is worth one log line per refresh.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/foundation/async/observable.h"

namespace kq {

struct OutboundTagInfo {
  std::string tag;
  bool supportsUdp = false;
  std::string kind;  // lower case
  bool operator==(const OutboundTagInfo&) const = default;
};

struct OutboundFamilySummary {
  std::int64_t tcp = 0;
  std::int64_t udp = 0;
  std::int64_t meta = 0;
  std::vector<OutboundTagInfo> byTag;  // in the core's order
  bool byTagPresent = true;

  bool hasProxyOutbound() const;
  bool hasUdpProxyOutbound() const;
  bool operator==(const OutboundFamilySummary&) const = default;

  // The core's "outbound_family" object; throws FormatException for a value of the wrong type.
  static OutboundFamilySummary parse(const nlohmann::ordered_json& family);
};

class OutboundFamily {
 public:
  using CapabilityReader = std::function<std::optional<nlohmann::ordered_json>()>;

  // `readCapabilities`: the core's capability object, none when the core offers none.
  explicit OutboundFamily(CapabilityReader readCapabilities);
  // Over the process-wide core binding.
  static OutboundFamily& instance();

  // Throws for a malformed answer, leaving `current` as it was.
  OutboundFamilySummary refresh();
  const OutboundFamilySummary& current() const { return summaries_.value(); }
  // Every refresh, also one that gives the same summary again.
  ObservableValue<OutboundFamilySummary>& summaries() { return summaries_; }

 private:
  CapabilityReader readCapabilities_;
  ObservableValue<OutboundFamilySummary> summaries_;
};

}  // namespace kq
