#pragma once
// The kill-switch strip at the top of the window while the connection manager holds the local kill
// switch: the tunnel dropped and all traffic is blocked while it reconnects. Its one button gives up
// and goes back online (the host passes the manager's user disconnect). White on dark red with a
// shadow; it spans the top of its parent (the window's overlay).
#include <functional>

#include <QtWidgets/QFrame>

#include "client/ui_kit/theme/palettes.h"

namespace kq {

class KillSwitchBanner : public QFrame {
 public:
  KillSwitchBanner(bool isChinese, std::function<void()> onDisconnect, QWidget* parent = nullptr);

  // The strip's dark red: the palette's danger colour darkened, so white text reads on it in
  // either brightness.
  static Color stripColor(const AppPalette& palette);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void place();

  std::function<void()> onDisconnect_;
};

}  // namespace kq
