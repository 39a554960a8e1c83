#pragma once
// Whether the desktop asks applications to reduce motion. Qt 6.4 has no API for it, so on Linux it
// comes from the freedesktop settings portal on the session bus: "org.freedesktop.appearance"
// "reduced-motion" (1 reduce, 0 no preference) where the portal has it, else
// "org.gnome.desktop.interface" "enable-animations" (false reduces), then followed through
// SettingChanged. No bus, no portal or no answer counts as not reduced. The environment variable
// KQ_REDUCE_MOTION ("1" or "0") overrides the desktop. UI thread only.
#include <chrono>
#include <optional>

#include <QtCore/QEasingCurve>
#include <QtCore/QVariant>

#include "client/foundation/platform/portal_settings.h"

namespace kq {

class MotionPreference {
 public:
  // The session bus when `busAddress` is empty. The portal is asked without waiting; the answer
  // arrives through the event loop.
  explicit MotionPreference(const QString& busAddress = {});

  static MotionPreference& instance();

  bool reduced() const { return reduced_; }
  void setReduced(bool reduced) { reduced_ = reduced; }

 private:
  void apply(const QString& nameSpace, const QString& key, const QVariant& value);
  // True when the value settles the question; `reduced` then holds the answer.
  static bool interpret(const QString& nameSpace, const QString& key, const QVariant& value, bool& reduced);

  bool reduced_ = false;
  bool appearanceAnswered_ = false;
  std::optional<PortalSettings> portal_;
};

// Whether animations are off (the desktop asks for reduced motion).
bool animationsDisabled();
// The duration, or zero when animations are off.
std::chrono::milliseconds animationDuration(std::chrono::milliseconds duration);
// The cubic Bezier easing through (0, 0), (x1, y1), (x2, y2) and (1, 1).
QEasingCurve cubicCurve(qreal x1, qreal y1, qreal x2, qreal y2);
// The app's entrance curve, ease-out cubic (0.215, 0.61, 0.355, 1.0), and its exit, ease-in cubic
// (0.55, 0.055, 0.675, 0.19).
QEasingCurve easeOutCubicCurve();
QEasingCurve easeInCubicCurve();

}  // namespace kq
