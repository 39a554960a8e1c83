/*
 * Turns connectivity readings, background state and window focus into named retry triggers for one
 * listener. RetryTriggers::open keeps the last connectivity key and the last hidden flag in a
 * shared State that the returned Subscription owns, while the source callbacks reach it only
 * through a weak pointer. Connectivity and background events are compared with the remembered
 * value before they emit; focus events pass straight through.
 */
#include "client/account/retry_triggers.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "client/foundation/platform/background_reasons.h"
#include "client/foundation/platform/window_manager.h"

namespace kq {

namespace {

const char* resultName(ConnectivityResult result) {
  switch (result) {
    case ConnectivityResult::bluetooth: return "bluetooth";
    case ConnectivityResult::wifi: return "wifi";
    case ConnectivityResult::ethernet: return "ethernet";
    case ConnectivityResult::mobile: return "mobile";
    case ConnectivityResult::none: return "none";
    case ConnectivityResult::vpn: return "vpn";
    case ConnectivityResult::other: return "other";
  }
  return "other";
}

class FocusListener final : public WindowListener {
 public:
  explicit FocusListener(std::function<void()> focused) : focused_(std::move(focused)) {}
  void onWindowFocus() override { focused_(); }

 private:
  std::function<void()> focused_;
};

}  // namespace

std::string connectivityKey(const std::vector<ConnectivityResult>& results) {
  std::vector<std::string> names;
  for (const ConnectivityResult r : results) names.emplace_back(resultName(r));
  std::sort(names.begin(), names.end());
  std::string key;
  // The comma goes in only once the key holds a name, so wifi and vpn give "vpn,wifi" and an empty
  // list gives an empty key. Repeated results stay in the key.
  for (const std::string& name : names) key += (key.empty() ? "" : ",") + name;
  return key;
}

std::function<Subscription(std::function<void()>)> windowFocusEvents(WindowManager& window) {
  return [&window](std::function<void()> focused) {
    auto listener = std::make_shared<FocusListener>(std::move(focused));
    window.addListener(listener.get());
    // The window was given a raw pointer, so this closure shares ownership of the listener to keep
    // it alive until it is removed. The window is held by reference and must outlive the
    // Subscription.
    return Subscription([&window, listener] { window.removeListener(listener.get()); });
  };
}

Subscription RetryTriggers::open(RetryTriggerSources sources, std::function<void(const std::string&)> listener) {
  struct State {
    std::function<void(const std::string&)> listener;
    std::optional<std::string> connectivity;
    bool hidden = false;
    Subscription network, focus;
    BackgroundReasons* background = nullptr;
    int backgroundListener = 0;
  };
  auto state = std::make_shared<State>();
  state->listener = std::move(listener);
  std::weak_ptr<State> weak = state;
  const auto emit = [weak](const char* trigger) {
    // The locked pointer keeps State alive through the call, even if the listener ends the
    // subscription.
    if (auto s = weak.lock()) s->listener(trigger);
  };

  if (sources.connectivity) {
    Connectivity& connectivity = *sources.connectivity;
    try {
      // If this reading throws, the key stays unset and the first good reading in the callback
      // below becomes the baseline.
      state->connectivity = connectivityKey(connectivity.checkConnectivity());
    } catch (...) {
    }
    try {
      state->network = connectivity.watch([weak, emit, &connectivity] {
        std::string key;
        try {
          key = connectivityKey(connectivity.checkConnectivity());
        } catch (...) {
          return;
        }
        auto s = weak.lock();
        if (!s) return;
        // The new key is stored whether or not it emits, so each reading is compared with the one
        // just before it: "wifi" then "vpn,wifi" emits once, and a repeated "vpn,wifi" does not.
        const std::optional<std::string> previous = std::exchange(s->connectivity, key);
        if (previous && *previous != key) emit("network_changed");
      });
    } catch (...) {
    }
  }
  if (sources.background) {
    state->background = sources.background;
    // Starting from the current state lets a window that is already hidden emit "ui_shown" on its
    // first return.
    state->hidden = sources.background->isBackground();
    state->backgroundListener = sources.background->addChangeListener([weak, emit](bool background) {
      auto s = weak.lock();
      if (!s) return;
      const bool wasHidden = std::exchange(s->hidden, background);
      if (wasHidden && !background) emit("ui_shown");
    });
  }
  if (sources.watchFocus) {
    try {
      state->focus = sources.watchFocus([emit] { emit("window_focused"); });
    } catch (...) {
    }
  }
  return Subscription([state] {
    state->network.reset();
    state->focus.reset();
    if (state->background) state->background->removeChangeListener(state->backgroundListener);
    // Cleared so that running this closure again would not remove the listener twice.
    state->background = nullptr;
  });
}

}  // namespace kq
