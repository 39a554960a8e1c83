#pragma once
// The route mode the home screen offers: global or rule. It follows the stored setting, except that
// rule mode gives way to global while the block test says rule routing cannot run (TUN without
// the core's rule routing). UI thread only.
#include <functional>
#include <string>

#include "client/foundation/enums/settings_enums.h"

namespace kq {

class RouteModeController {
 public:
  // `storedRouteMode` gives the stored text ("global" or anything else for rule).
  RouteModeController(std::function<std::string()> storedRouteMode, std::function<bool()> ruleModeBlocked);

  RouteMode routeMode() const { return mode_; }
  bool ruleModeAvailable() const { return !blocked_ || !blocked_(); }
  // Re-reads the stored route mode.
  void syncFromSettings();
  // An explicit choice; rule is refused (stays global) while blocked. Returns the mode in force.
  RouteMode setRouteMode(RouteMode mode);

 private:
  std::function<std::string()> stored_;
  std::function<bool()> blocked_;
  RouteMode mode_ = RouteMode::rule;
};

}  // namespace kq
