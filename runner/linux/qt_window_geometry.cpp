/*
 * Reports and moves the window in physical pixels while Qt works in logical ones. Each screen
 * keeps its origin unchanged in both systems, and distances from that origin are scaled by the
 * screen's device pixel ratio. Rectangles cover the whole frame both when read and when set, so a
 * rectangle that was read can be passed back to moveWindow.
 */
#include "runner/linux/qt_window_geometry.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <cmath>
#include <limits>

namespace kq {

namespace {

// Range and finiteness are tested before rounding, since converting NaN or an out-of-range value
// to an integer has no defined result.
std::optional<std::int32_t> toInt32(double v) {
  if (!std::isfinite(v) || v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(std::lround(v));
}

std::optional<PhysicalRect> toPhysical(const QRect& logical, const QScreen& screen) {
  const QPoint origin = screen.geometry().topLeft();
  const double dpr = screen.devicePixelRatio();
  const auto left = toInt32(origin.x() + (logical.left() - origin.x()) * dpr);
  const auto top = toInt32(origin.y() + (logical.top() - origin.y()) * dpr);
  // Uses left + width because QRect::right() is one less than the true edge.
  const auto right = toInt32(origin.x() + (logical.left() + logical.width() - origin.x()) * dpr);
  const auto bottom = toInt32(origin.y() + (logical.top() + logical.height() - origin.y()) * dpr);
  if (!left || !top || !right || !bottom) return std::nullopt;
  return PhysicalRect{*left, *top, *right, *bottom};
}

// The inverse of toPhysical: 2070 becomes 1920 + 150 / 1.5 = 2020, and a width of 600 becomes 400.
QRect toLogical(const PhysicalRect& r, const QScreen& screen) {
  const QPoint origin = screen.geometry().topLeft();
  const double dpr = screen.devicePixelRatio();
  const auto x = static_cast<int>(std::lround(origin.x() + (r.left - origin.x()) / dpr));
  const auto y = static_cast<int>(std::lround(origin.y() + (r.top - origin.y()) / dpr));
  return QRect(x, y, static_cast<int>(std::lround(static_cast<double>(r.width()) / dpr)),
               static_cast<int>(std::lround(static_cast<double>(r.height()) / dpr)));
}

}  // namespace

QtWindowGeometry::QtWindowGeometry(QWidget* window) : window_(window) {}

bool QtWindowGeometry::hasWindow() const { return !window_.isNull(); }

std::optional<PhysicalRect> QtWindowGeometry::windowRect() const {
  if (!window_ || !window_->screen()) return std::nullopt;
  return toPhysical(window_->frameGeometry(), *window_->screen());
}

bool QtWindowGeometry::isVisible() const { return window_ && window_->isVisible(); }

bool QtWindowGeometry::isMinimized() const { return window_ && window_->isMinimized(); }

std::vector<MonitorInfo> QtWindowGeometry::monitors() const {
  std::vector<MonitorInfo> out;
  const QScreen* primary = QGuiApplication::primaryScreen();
  for (const QScreen* screen : QGuiApplication::screens()) {
    const auto bounds = toPhysical(screen->geometry(), *screen);
    const auto work = toPhysical(screen->availableGeometry(), *screen);
    if (!bounds || !work) continue;
    // A ratio of 1 means 96 dpi, so 1.5 gives 144.
    const auto dpi = static_cast<std::uint32_t>(std::lround(96.0 * screen->devicePixelRatio()));
    out.push_back(MonitorInfo{*bounds, *work, screen == primary, dpi});
  }
  return out;
}

bool QtWindowGeometry::moveWindow(const PhysicalRect& r) {
  if (!window_) return false;
  // The screen whose physical bounds hold the target decides the scale.
  const QScreen* target = nullptr;
  // Starting at -1 lets the first convertible screen win even with no overlap, so a target outside
  // all screens still gets a scale. On a tie the earlier screen stays.
  std::int64_t bestOverlap = -1;
  for (const QScreen* screen : QGuiApplication::screens()) {
    const auto b = toPhysical(screen->geometry(), *screen);
    if (!b) continue;
    const std::int64_t w = std::min<std::int64_t>(b->right, r.right) - std::max<std::int64_t>(b->left, r.left);
    const std::int64_t h = std::min<std::int64_t>(b->bottom, r.bottom) - std::max<std::int64_t>(b->top, r.top);
    const std::int64_t overlap = w > 0 && h > 0 ? w * h : 0;
    if (overlap > bestOverlap) target = screen, bestOverlap = overlap;
  }
  if (!target) return false;
  const QRect frame = window_->frameGeometry();
  const QRect client = window_->geometry();
  // Frame top 100 and client top 130 give a top margin of 30. The off-by-one of right() and
  // bottom() cancels out in the differences.
  const QMargins margins(client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
                         frame.bottom() - client.bottom());
  // setGeometry places the client area, so without removing the margins the frame would end up
  // larger than requested.
  window_->setGeometry(toLogical(r, *target).marginsRemoved(margins));
  return true;
}

}  // namespace kq
