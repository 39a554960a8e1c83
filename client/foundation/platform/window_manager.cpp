/*
 * Free functions that build common window actions from WindowManager's calls; two of them ask for
 * the window's state first, and none keeps state of its own.
 */
#include "client/foundation/platform/window_manager.h"

namespace kq {

void toggleMaximize(WindowManager& window) {
  if (window.isMaximized()) {
    window.unmaximize();
  } else {
    window.maximize();
  }
}

void startWindowDrag(WindowManager& window) {
  if (!window.isFullScreen()) window.startDragging();
}

void showAndFocusMainWindow(WindowManager& window) {
  window.show();
  window.focus();
}

}  // namespace kq
