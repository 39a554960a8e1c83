#pragma once
// The geometry channel's view of a Qt window and the screens. Qt works in logical pixels per
// screen; physical = screen origin + (logical - screen origin) x device pixel ratio. Wayland
// cannot place windows, so there only the size takes effect.
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include "runner/common/window_geometry_handler.h"

namespace kq {

class QtWindowGeometry : public WindowGeometryBackend {
 public:
  explicit QtWindowGeometry(QWidget* window);

  bool hasWindow() const override;
  std::optional<PhysicalRect> windowRect() const override;
  bool isVisible() const override;
  bool isMinimized() const override;
  std::vector<MonitorInfo> monitors() const override;
  bool moveWindow(const PhysicalRect& r) override;

 private:
  QPointer<QWidget> window_;
};

}  // namespace kq
