#pragma once
// Where the branding of the airport configuration reaches the shell. The airport service
// publishes the branding of every configuration it applies; until the first one, no
// configuration is loaded and current() is null. UI thread only.
#include <memory>

#include "client/ui_kit/theme/branding_theme.h"
#include "client/ui_kit/theme/listener_set.h"

namespace kq {

class AirportBrandingFeed {
 public:
  static AirportBrandingFeed& instance() {
    static auto* feed = new AirportBrandingFeed();
    return *feed;
  }

  const std::shared_ptr<const AirportBranding>& current() const { return current_; }

  // A configuration was applied; a configuration without branding publishes an empty one.
  void publish(std::shared_ptr<const AirportBranding> branding) {
    current_ = branding ? std::move(branding) : std::make_shared<const AirportBranding>();
    listeners_.notify();
  }

  int addListener(std::function<void()> listener) { return listeners_.add(std::move(listener)); }
  void removeListener(int id) { listeners_.remove(id); }

 private:
  std::shared_ptr<const AirportBranding> current_;
  ListenerSet listeners_;
};

}  // namespace kq
