#pragma once
// The window-management seam over the runner's top-level widget: options, frameless title bar,
// show, hide, minimise, maximise, centring, the system move, prevent close, and the widget's
// move, resize, show, hide, state and activation changes turned into window notifications.
#include <vector>

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include "client/foundation/platform/window_manager.h"

namespace kq {

class QtWindowManager : public QObject, public WindowManager {
 public:
  explicit QtWindowManager(QWidget* window, QObject* parent = nullptr);
  ~QtWindowManager() override;

  QCoro::Task<void> ensureInitialized() override;
  void setTitleBarHidden(bool windowButtonVisible) override;
  QCoro::Task<void> waitUntilReadyToShow(WindowOptions options, std::function<QCoro::Task<void>()> ready) override;

  void show() override;
  void hide() override;
  void focus() override;
  void minimize() override;
  void maximize() override;
  void unmaximize() override;
  void center() override;
  void startDragging() override;
  void setIcon(const std::string& path) override;
  void setTitle(const std::string& title) override;

  bool isVisible() const override;
  bool isMinimized() const override;
  bool isMaximized() const override;
  bool isFullScreen() const override;

  void setPreventClose(bool prevent) override { preventClose_ = prevent; }
  bool isPreventClose() const override { return preventClose_; }
  void destroy() override;

  void addListener(WindowListener* listener) override;
  void removeListener(WindowListener* listener) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void applyOptions(const WindowOptions& options);
  void notify(const char* name, void (WindowListener::*method)());
  void notifyStateChange(Qt::WindowStates before, Qt::WindowStates after);

  QPointer<QWidget> window_;
  std::vector<WindowListener*> listeners_;
  bool preventClose_ = false;
  bool destroying_ = false;
};

}  // namespace kq
