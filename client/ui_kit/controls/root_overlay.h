#pragma once
// The layer over the whole window into which toasts and banners go ("kq_overlay"). It covers its
// window, stays above the window's other children, and takes the pointer only where a child of
// its own is: everywhere else clicks reach the page below.
#include <QtWidgets/QWidget>

namespace kq {

inline constexpr char kOverlayName[] = "kq_overlay";
// The root app's content under the overlay; what lies above it in the window (its title bar) is
// not the app's to cover with a banner.
inline constexpr char kRootAppName[] = "kq_root_app";

class RootOverlay : public QWidget {
 public:
  // Becomes a child of `window` (a top-level widget).
  explicit RootOverlay(QWidget* window);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void childEvent(QChildEvent* event) override;

 private:
  // Mask to the children shown; hidden while there are none (an empty mask would mean no mask).
  void updateMask();
};

}  // namespace kq
