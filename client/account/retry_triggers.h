#pragma once
// The outside events after which the start-up gate tries its checks again: a change of the
// network connectivity ("network_changed"), the window coming back from the background
// ("ui_shown") and every window focus ("window_focused"). Sources that cannot be watched are left
// out. UI thread only.
#include <functional>
#include <string>
#include <vector>

#include "client/connection/connectivity.h"
#include "client/foundation/async/observable.h"

namespace kq {

class BackgroundReasons;
class WindowManager;

struct RetryTriggerSources {
  Connectivity* connectivity = nullptr;
  BackgroundReasons* background = nullptr;
  // Calls the listener on every window focus while the subscription lives.
  std::function<Subscription(std::function<void()>)> watchFocus;
};

// The names of the results ("wifi", "ethernet", "mobile", ...), sorted and joined by ",".
std::string connectivityKey(const std::vector<ConnectivityResult>& results);

// The focus events of a window, for RetryTriggerSources::watchFocus.
std::function<Subscription(std::function<void()>)> windowFocusEvents(WindowManager& window);

class RetryTriggers {
 public:
  // Every trigger while the subscription lives. The first connectivity reading only sets the
  // baseline; later readings that differ from the previous one are changes.
  static Subscription open(RetryTriggerSources sources, std::function<void(const std::string& trigger)> listener);
};

}  // namespace kq
