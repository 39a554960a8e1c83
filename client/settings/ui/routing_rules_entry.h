#pragma once
// The settings page's entry to the rule subscription screens. Offered while the airport in force
// supports rule subscriptions and the shell can open them; otherwise drawn at 55 % opacity with an
// information mark, and taps do nothing.
#include <functional>

#include "client/settings/ui/settings_rows.h"

namespace kq {

class RoutingRulesEntry : public SettingsNavigationRow {
 public:
  static constexpr qreal kUnavailableOpacity = 0.55;

  // `open` may be empty: the shell has no rule subscription screens to open.
  RoutingRulesEntry(bool supported, std::function<void()> open, QWidget* parent);
};

}  // namespace kq
