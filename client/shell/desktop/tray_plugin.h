#pragma once
// The notification-area icon with its tool tip and context menu, as the tray logic sees it. The
// widget library implements it with the desktop's tray; where the desktop has none, available()
// is false and the window must never hide without a way back.
#include <string>
#include <vector>

namespace kq {

struct TrayMenuItem {
  std::string key;  // empty for a separator
  std::string label;
  bool separator = false;
  bool operator==(const TrayMenuItem&) const = default;
};

class TrayListener {
 public:
  virtual ~TrayListener() = default;
  virtual void onTrayIconMouseDown() {}
  // The plug-in pops the context menu up itself.
  virtual void onTrayIconRightMouseDown() {}
  virtual void onTrayMenuItemClick(const std::string& key) = 0;
};

class TrayPlugin {
 public:
  virtual ~TrayPlugin() = default;
  virtual bool available() const = 0;
  virtual void setIcon(const std::string& path) = 0;
  virtual void setToolTip(const std::string& text) = 0;
  virtual void setContextMenu(const std::vector<TrayMenuItem>& items) = 0;
  // One listener; null removes it.
  virtual void setListener(TrayListener* listener) = 0;
};

}  // namespace kq
