#pragma once
// The connection service's record of the core's capabilities (it forwards refreshCapabilities
// here): queries the document when the core is loaded, keeps the last one for when the core
// cannot be asked, hands it to the runtime contract check and to GeoDiag.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/routing/routing_inputs.h"

namespace kq {

class GeoDiag;
class ZuvavOroz;

struct CoreCapabilitiesSetup {
  ZuvavOroz* core = nullptr;    // default ZuvavOroz::instance()
  GeoDiag* geoDiag = nullptr;   // default GeoDiag::instance()
  // The connection service's runtime contract line (label, document, force); skipped while unset.
  std::function<void(const std::string&, const nlohmann::ordered_json&, bool)> checkRuntimeContract;
  std::function<void(std::string_view)> log;  // default appLog
};

class CoreCapabilities {
 public:
  explicit CoreCapabilities(CoreCapabilitiesSetup setup = {});

  // The fresh document; when the core cannot be asked, the kept one (with fallbackToCached) or none.
  std::optional<nlohmann::ordered_json> refreshCapabilities(bool log = false, bool fallbackToCached = true);
  const std::optional<nlohmann::ordered_json>& cached() const { return cached_; }
  // The routing flags of the kept document (all false without one).
  RoutingCapability routingCapability() const;

 private:
  CoreCapabilitiesSetup setup_;
  std::optional<nlohmann::ordered_json> cached_;
};

}  // namespace kq
