#pragma once
// A scroll area that can be pulled to refresh, as a desktop user pulls: scrolling on past the top
// (the wheel or a touchpad) by a short distance, or F5. A strip in the primary colour shows how far
// the pull has come. The vertical bar is always on, so a list that fits can be pulled as well.
#include <chrono>
#include <functional>
#include <optional>

#include <QtWidgets/QScrollArea>

class QProgressBar;

namespace kq {

class Clock;

class PullToRefreshArea : public QScrollArea {
 public:
  // Two wheel notches past the top; a pause longer than kPullPause starts the pull over.
  static constexpr int kPullDistance = 240;
  static constexpr std::chrono::milliseconds kPullPause{600};

  PullToRefreshArea(std::function<void()> onRefresh, Clock& clock, QWidget* parent = nullptr);

 protected:
  void wheelEvent(QWheelEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void setPulled(int distance);

  std::function<void()> onRefresh_;
  Clock& clock_;
  QProgressBar* strip_ = nullptr;
  std::optional<std::chrono::steady_clock::time_point> lastPull_;
  int pulled_ = 0;
};

}  // namespace kq
