#pragma once
// The application's own title bar and window controls for the frameless main window: the 38 px
// bar (drag to move, double-click to maximise or restore) and the window controls, three
// traffic-light dots on macOS and caption buttons everywhere else. Both close controls hide the
// window rather than close it.
#include <functional>

#include <QtWidgets/QWidget>

class QMouseEvent;

namespace kq {

class WindowManager;

// Traffic lights: "window_control_close", "window_control_minimize", "window_control_zoom".
class TrafficLightControls : public QWidget {
 public:
  TrafficLightControls(WindowManager& window, std::function<void()> hideWindow, QWidget* parent = nullptr);
};

// Caption buttons "window_caption_minimize", "window_caption_maximize", "window_caption_close".
class CaptionButtons : public QWidget {
 public:
  CaptionButtons(WindowManager& window, std::function<void()> hideWindow, QWidget* parent = nullptr);
};

// The controls of this platform.
QWidget* createWindowControls(WindowManager& window, std::function<void()> hideWindow, QWidget* parent = nullptr);

class DesktopTitleBar : public QWidget {
 public:
  static constexpr int kHeight = 38;

  DesktopTitleBar(WindowManager& window, std::function<void()> hideWindow, QWidget* parent = nullptr);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  WindowManager& window_;
  bool pressed_ = false;
  QPoint pressAt_;
};

}  // namespace kq
