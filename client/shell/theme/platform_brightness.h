#pragma once
// Whether the desktop asks for light or dark, for the theme mode "system". Qt 6.4 has no API for
// it, so it comes from the freedesktop settings portal on the session bus: Read of
// "org.freedesktop.appearance" "color-scheme" (1 dark, 2 light, 0 no preference), then followed
// through SettingChanged. No bus, no portal or no preference counts as light. UI thread only.
#include <QtCore/QObject>
#include <QtDBus/QDBusMessage>
#include <functional>

#include "client/shell/theme/listener_set.h"

namespace kq {

// The portal's value, with or without the extra variant wrapping Read adds: true for dark.
bool portalValueMeansDark(const QVariant& value);

class PlatformBrightness : public QObject {
  Q_OBJECT

 public:
  // The session bus when `busAddress` is empty.
  explicit PlatformBrightness(const QString& busAddress = {});
  ~PlatformBrightness() override;

  static PlatformBrightness& instance();

  bool isLight() const { return light_; }

  // Called on every change of isLight().
  int addListener(std::function<void()> listener) { return listeners_.add(std::move(listener)); }
  void removeListener(int id) { listeners_.remove(id); }

 private Q_SLOTS:
  void onSettingChanged(const QDBusMessage& message);

 private:
  void update(bool dark);

  QString connectionName_;
  bool light_ = true;
  ListenerSet listeners_;
};

}  // namespace kq
