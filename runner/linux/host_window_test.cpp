/*
 * A fake clock drives each HostWindow here, so the 8000 ms fallback is reached by advancing time
 * by hand instead of waiting. The tests follow the window from its hidden start through the
 * fallback, activation from an off-screen or minimised state, and the release of its content. The
 * clock is declared before the window that refers to it, so the window is destroyed first.
 */
#include "runner/linux/host_window.h"

#include <gtest/gtest.h>

#include <QtCore/QPointer>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>

#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

TEST(HostWindow, CreatedHiddenAtItsLogicalSize) {
  test::FakeClock clock;
  HostWindow window(clock);
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(window.size(), QSize(1280, 720));
  EXPECT_EQ(window.pos(), QPoint(10, 10));
  EXPECT_EQ(window.windowTitle(), QStringLiteral("bramo"));
}

// A view whose destructor hands its timer to deleteLater, as views cancelling their timers do.
class ViewWithTimer : public QWidget {
 public:
  // The timer object has no parent, so destroying the view does not delete it by itself; the
  // test's QPointer turns null once it is really gone.
  ViewWithTimer(QWidget* parent, QPointer<QObject>& timer) : QWidget(parent), timer_(new QObject) { timer = timer_; }
  ~ViewWithTimer() override { timer_->deleteLater(); }

 private:
  QObject* timer_;
};

TEST(HostWindow, ReleasedContentTakesWhatItDeferredWithIt) {
  test::FakeClock clock;
  HostWindow window(clock);
  QPointer<QObject> timer;
  QPointer<QWidget> view = new ViewWithTimer(&window, timer);
  // No event loop runs in this test, so the delete that the view's destructor defers must be
  // carried out inside releaseContent for the second check to hold.
  window.releaseContent();
  EXPECT_TRUE(view.isNull());
  EXPECT_TRUE(timer.isNull());
}

TEST(HostWindow, ShowFallbackFiresAfter8000msUnlessShownEarlier) {
  {
    test::FakeClock clock;
    HostWindow window(clock);
    window.start();
    // One millisecond short of the limit: 7999 must leave the window hidden, and the next single
    // millisecond must show it.
    clock.advance(7999ms);
    EXPECT_FALSE(window.isVisible());
    clock.advance(1ms);
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.showFallbackArmed());
  }
  {
    test::FakeClock clock;
    HostWindow window(clock);
    window.start();
    clock.advance(3s);
    window.show();  // the application shows it
    EXPECT_FALSE(window.showFallbackArmed());
    window.hide();
    // By now 3 s + 10 s = 13 s have passed since start, so a fallback that was still armed would
    // have shown the hidden window again.
    clock.advance(10s);
    EXPECT_FALSE(window.isVisible()) << "a show before the fallback cancels it for good";
    EXPECT_EQ(clock.pendingTimers(), 0u);
  }
}

TEST(HostWindow, ActivationShowsRestoresAndCentresAnOffScreenWindow) {
  test::FakeClock clock;
  HostWindow window(clock);
  window.start();
  window.move(50000, 50000);
  const ActivationReport report = window.activate();
  EXPECT_TRUE(report.windowFound);
  EXPECT_FALSE(report.privileged);
  EXPECT_TRUE(report.visibleAndRestored);
  EXPECT_FALSE(window.showFallbackArmed());
  const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_TRUE(work.contains(window.frameGeometry())) << "moved into the primary work area";

  window.showMinimized();
  test::drainEvents();
  EXPECT_TRUE(window.activate().visibleAndRestored);
  EXPECT_FALSE(window.isMinimized());
}

}  // namespace
}  // namespace kq
