/*
 * Passes the branding of each airport configuration the listener receives to the branding feed, as
 * a shared read-only copy that does not depend on the configuration's lifetime.
 */
#include "client/shell/startup/branding_wiring.h"

#include <memory>

#include "client/panel/airport_service.h"
#include "client/ui_kit/theme/airport_branding_feed.h"

namespace kq {

void publishAirportBranding(const AirportConfig& config, AirportBrandingFeed& feed) {
  feed.publish(std::make_shared<const AirportBranding>(config.branding));
}

void wireAirportBranding() {
  AirportService::setProcessWideConfigListener(
      [](const AirportConfig& config) { publishAirportBranding(config, AirportBrandingFeed::instance()); });
}

}  // namespace kq
