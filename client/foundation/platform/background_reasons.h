#pragma once
// Whether the application counts as in the background, and why: the application lifecycle, a
// minimised window, a hidden window. Listeners hear only the turns between foreground (no reason)
// and background (some reason); the window-restored stream hears every restore. UI thread only.
#include <functional>
#include <map>
#include <set>

#include "client/foundation/enums/shell_enums.h"
#include "client/foundation/platform/window_manager.h"

namespace kq {

class BackgroundReasons : public WindowListener {
 public:
  using ChangeListener = std::function<void(bool background)>;
  using RestoredListener = std::function<void()>;

  BackgroundReasons() = default;
  BackgroundReasons(const BackgroundReasons&) = delete;
  BackgroundReasons& operator=(const BackgroundReasons&) = delete;
  ~BackgroundReasons() override;

  static BackgroundReasons& instance();

  // Listens to the window, once; later calls do nothing.
  void install(WindowManager& window);

  void setReason(UiHiddenSource reason, bool on);
  bool isBackground() const { return !reasons_.empty(); }
  bool has(UiHiddenSource reason) const { return reasons_.count(reason) != 0; }

  int addChangeListener(ChangeListener listener);
  void removeChangeListener(int id);
  int addRestoredListener(RestoredListener listener);
  void removeRestoredListener(int id);

  // Window state tracking.
  void onWindowEvent(const std::string& name) override;
  void onWindowMinimize() override;
  void onWindowRestore() override;
  // A window that is maximised, unmaximised, focused or put full screen is no longer minimised.
  void onWindowMaximize() override { setReason(UiHiddenSource::minimized, false); }
  void onWindowUnmaximize() override { setReason(UiHiddenSource::minimized, false); }
  void onWindowFocus() override { setReason(UiHiddenSource::minimized, false); }
  void onWindowEnterFullScreen() override { setReason(UiHiddenSource::minimized, false); }

 private:
  std::set<UiHiddenSource> reasons_;
  std::map<int, ChangeListener> changeListeners_;
  std::map<int, RestoredListener> restoredListeners_;
  int nextId_ = 1;
  WindowManager* window_ = nullptr;
};

}  // namespace kq
