/*
 * Picks the route mode from the stored text or an explicit choice; both paths end in setRouteMode,
 * the one place that turns rule into global while the block test holds.
 */
#include "client/nodes/route_mode_controller.h"

namespace kq {

RouteModeController::RouteModeController(std::function<std::string()> storedRouteMode,
                                         std::function<bool()> ruleModeBlocked)
    : stored_(std::move(storedRouteMode)), blocked_(std::move(ruleModeBlocked)) {}

void RouteModeController::syncFromSettings() {
  setRouteMode(stored_ && stored_() == "global" ? RouteMode::global : RouteMode::rule);
}

RouteMode RouteModeController::setRouteMode(RouteMode mode) {
  mode_ = mode == RouteMode::rule && !ruleModeAvailable() ? RouteMode::global : mode;
  return mode_;
}

}  // namespace kq
