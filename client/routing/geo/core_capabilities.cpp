/*
 * Asks the core for its capability document, keeps the last one received and passes each fresh one
 * to the contract check, the optional log line and GeoDiag. A refresh that yields no document
 * leaves the kept one untouched, and the routing flags are parsed from the kept one on each call.
 */
#include "client/routing/geo/core_capabilities.h"

#include "client/core/zuvavoroz.h"
#include "client/foundation/log/app_log.h"
#include "client/routing/geo/geo_diag.h"

namespace kq {

using json = nlohmann::ordered_json;

CoreCapabilities::CoreCapabilities(CoreCapabilitiesSetup setup) : setup_(std::move(setup)) {
  if (!setup_.core) setup_.core = &ZuvavOroz::instance();
  if (!setup_.geoDiag) setup_.geoDiag = &GeoDiag::instance();
  if (!setup_.log) setup_.log = [](std::string_view line) { appLog(line); };
}

std::optional<json> CoreCapabilities::refreshCapabilities(bool log, bool fallbackToCached) {
  if (setup_.core->loaded()) {
    if (std::optional<json> document = setup_.core->queryCapabilities()) {
      cached_ = document;
      // The caller's `log` doubles as the check's force flag.
      if (setup_.checkRuntimeContract) setup_.checkRuntimeContract("desktop-capabilities", *document, log);
      if (log) setup_.log("[MirdCore] Kernel capabilities: " + document->dump());
      setup_.geoDiag->report(*document);
      return document;
    }
  }
  return fallbackToCached ? cached_ : std::nullopt;
}

RoutingCapability CoreCapabilities::routingCapability() const {
  return cached_ ? parseRoutingCapability(*cached_) : RoutingCapability{};
}

}  // namespace kq
