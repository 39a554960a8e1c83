#pragma once
// The application side of "com.kindelvar.app/windows_window_geometry": the monitors' work areas,
// the window's bounds and placing the hidden window, all in physical pixels. Error replies of the
// runner fail with PlatformException, a missing handler with MissingPluginException.
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/shell/desktop/window_bounds.h"
#include "runner/embedding/method_channel.h"

namespace kq {

class WindowGeometryClient {
 public:
  explicit WindowGeometryClient(BinaryMessenger& messenger);

  // Entries that are not maps or have no valid rectangle are skipped; a reply that is not a list
  // gives no areas.
  QCoro::Task<std::vector<desktop::WorkArea>> getPhysicalDisplayWorkAreas();
  // None unless the reply is a map with a valid rectangle.
  QCoro::Task<std::optional<desktop::WindowBoundsReading>> getPhysicalWindowBounds();
  // False only when the runner answers exactly false (it does while the window is visible).
  // An invalid rectangle is refused with ArgumentError before any call.
  QCoro::Task<bool> setPhysicalWindowBounds(desktop::PhysicalRect rect);

 private:
  QCoro::Task<EncodableValue> invoke(std::string method, EncodableValue arguments = EncodableValue());

  MethodChannel channel_;
};

}  // namespace kq
