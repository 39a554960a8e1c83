/*
 * Holds the answer to whether motion is reduced, and derives animation durations and easing curves
 * for the controls. The constructor takes the answer from the environment or else asks the portal
 * for two settings. Values from the portal pass through apply, which has interpret translate them
 * and then decides whether they may replace the current answer.
 */
#include "client/ui_kit/controls/motion_preference.h"

namespace kq {
namespace {

const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kReducedMotion = QStringLiteral("reduced-motion");
const QString kGnomeInterface = QStringLiteral("org.gnome.desktop.interface");
const QString kEnableAnimations = QStringLiteral("enable-animations");

}  // namespace

MotionPreference::MotionPreference(const QString& busAddress) {
  // A fixed answer for test runs and headless sessions: "1" reduces, anything else does not.
  if (qEnvironmentVariableIsSet("KQ_REDUCE_MOTION")) {
    reduced_ = qEnvironmentVariable("KQ_REDUCE_MOTION") == QStringLiteral("1");
    // No portal is created on this path, so only setReduced can change the answer afterwards.
    return;
  }
  // The callback keeps this, so the object must stay at its address for as long as portal_ exists.
  portal_.emplace([this](const QString& nameSpace, const QString& key, const QVariant& value) { apply(nameSpace, key, value); },
                  busAddress);
  portal_->read(kAppearance, kReducedMotion);
  portal_->read(kGnomeInterface, kEnableAnimations);
}

MotionPreference& MotionPreference::instance() {
  static MotionPreference* preference = new MotionPreference();  // lives until the process ends
  return *preference;
}

void MotionPreference::apply(const QString& nameSpace, const QString& key, const QVariant& value) {
  bool reduced = false;
  // A value of the wrong type or an unrelated key leaves the current answer as it was.
  if (!interpret(nameSpace, key, value, reduced)) return;
  // The portal's own key wins over the desktop's animation switch, whichever answers first.
  if (nameSpace == kAppearance) appearanceAnswered_ = true;
  else if (appearanceAnswered_) return;
  reduced_ = reduced;
}

bool MotionPreference::interpret(const QString& nameSpace, const QString& key, const QVariant& v, bool& reduced) {
  if (nameSpace == kAppearance && key == kReducedMotion) {
    bool ok = false;
    const uint setting = v.toUInt(&ok);
    // QVariant converts true to 1, so without the type check a boolean would pass for a request to
    // reduce.
    if (!ok || v.userType() == QMetaType::Bool) return false;
    reduced = setting == 1;
    return true;
  }
  if (nameSpace == kGnomeInterface && key == kEnableAnimations && v.userType() == QMetaType::Bool) {
    // The switch has the opposite sense: animations enabled means not reduced.
    reduced = !v.toBool();
    return true;
  }
  return false;
}

bool animationsDisabled() { return MotionPreference::instance().reduced(); }

std::chrono::milliseconds animationDuration(std::chrono::milliseconds duration) {
  return animationsDisabled() ? std::chrono::milliseconds(0) : duration;
}

QEasingCurve cubicCurve(qreal x1, qreal y1, qreal x2, qreal y2) {
  QEasingCurve curve(QEasingCurve::BezierSpline);
  // The curve starts at (0, 0) by itself; the last point closes it at (1, 1), where an easing has
  // to end.
  curve.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1, 1));
  return curve;
}

QEasingCurve easeOutCubicCurve() { return cubicCurve(0.215, 0.61, 0.355, 1.0); }
QEasingCurve easeInCubicCurve() { return cubicCurve(0.55, 0.055, 0.675, 0.19); }

}  // namespace kq
