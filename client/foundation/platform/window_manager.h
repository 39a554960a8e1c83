#pragma once
// What the application asks of its one desktop window: show, hide, focus, minimise, maximise,
// drag, prevent close, the hidden title bar, and the window's notifications. The widget library
// implements it over the runner's host window; the logic here never sees a widget.
#include <cstdint>
#include <functional>
#include <string>

#include <qcoro/qcorotask.h>

namespace kq {

struct WindowOptions {
  int width = 1000;  // logical pixels
  int height = 720;
  int minimumWidth = 800;
  int minimumHeight = 600;
  bool center = true;
  std::uint32_t backgroundColor = 0;  // ARGB
  bool skipTaskbar = false;
  std::string title;
  bool titleBarHidden = true;
};

// Notifications of the window. The generic event carries every notification's name ("show",
// "hide", "minimize", "restore", "maximize", "unmaximize", "move", "resize", "focus", "blur",
// "close", "enter-full-screen", "leave-full-screen") before the specific method is called.
class WindowListener {
 public:
  virtual ~WindowListener() = default;
  virtual void onWindowEvent(const std::string& /*name*/) {}
  virtual void onWindowMinimize() {}
  virtual void onWindowRestore() {}
  virtual void onWindowMaximize() {}
  virtual void onWindowUnmaximize() {}
  virtual void onWindowMove() {}
  virtual void onWindowResize() {}
  virtual void onWindowFocus() {}
  virtual void onWindowBlur() {}
  virtual void onWindowEnterFullScreen() {}
  virtual void onWindowLeaveFullScreen() {}
  // A close request that was held back (see setPreventClose).
  virtual void onWindowClose() {}
};

class WindowManager {
 public:
  virtual ~WindowManager() = default;

  virtual QCoro::Task<void> ensureInitialized() = 0;
  // Hides the system title bar; the window buttons stay the application's to draw.
  virtual void setTitleBarHidden(bool windowButtonVisible) = 0;
  // Applies the options, waits until the window can be shown and then awaits `ready`.
  virtual QCoro::Task<void> waitUntilReadyToShow(WindowOptions options, std::function<QCoro::Task<void>()> ready) = 0;

  // Restores a minimised window first, then shows it activated.
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void focus() = 0;
  virtual void minimize() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual void center() = 0;
  virtual void startDragging() = 0;
  virtual void setIcon(const std::string& path) = 0;
  virtual void setTitle(const std::string& title) = 0;

  virtual bool isVisible() const = 0;
  virtual bool isMinimized() const = 0;
  virtual bool isMaximized() const = 0;
  virtual bool isFullScreen() const = 0;

  // While set, a close request of the system only reaches the listeners' onWindowClose.
  virtual void setPreventClose(bool prevent) = 0;
  virtual bool isPreventClose() const = 0;
  // Closes the window for good, whatever the prevent-close flag says.
  virtual void destroy() = 0;

  virtual void addListener(WindowListener* listener) = 0;
  virtual void removeListener(WindowListener* listener) = 0;
};

// Maximises a normal window and restores a maximised one.
void toggleMaximize(WindowManager& window);
// A native move of the window, unless it is full screen.
void startWindowDrag(WindowManager& window);
// Shows (restoring a minimised window) and focuses.
void showAndFocusMainWindow(WindowManager& window);

}  // namespace kq
