#pragma once
// The runner's one top-level window. Created hidden at 1280 x 720 logical pixels; the application
// puts its view into it and shows it, and when nobody has shown it 8000 ms after start() the window
// shows itself. Qt scales it per screen, so no DPI handling is needed here.
#include <QtWidgets/QWidget>
#include <chrono>

#include "client/foundation/async/clock.h"
#include "runner/common/instance_guard.h"

namespace kq {

class HostWindow : public QWidget {
 public:
  static constexpr std::chrono::milliseconds kShowFallback{8000};
  static constexpr int kLogicalWidth = 1280;
  static constexpr int kLogicalHeight = 720;
  static constexpr int kLogicalOrigin = 10;

  explicit HostWindow(Clock& clock);

  // Arms the show fallback; any show before it fires cancels it for good.
  void start();
  bool showFallbackArmed() const { return showFallback_.active(); }

  // A later start asked for this window: show it (restored when minimised), centre it on the
  // primary screen's work area when it lies on no screen, and bring it forward.
  ActivationReport activate();

  // Destroys the application's view once the event loop has ended, and with it what the view
  // released with deleteLater on the way down, which no loop would delete after this.
  void releaseContent();

  // The title bar follows the desktop's colour scheme where the window system lets us say so.
  void setDarkTitleBar(bool dark);
  bool darkTitleBar() const { return darkTitleBar_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void applyThemeVariant();

  Clock& clock_;
  TimerHandle showFallback_;
  bool darkTitleBar_ = false;
  bool shownOnce_ = false;
};

}  // namespace kq
