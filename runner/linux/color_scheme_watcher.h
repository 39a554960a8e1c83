#pragma once
// The desktop's light or dark preference from the freedesktop portal ("org.freedesktop.appearance"
// "color-scheme": 1 dark, 2 light, 0 no preference) on the session bus, read once and followed
// through SettingChanged. No portal or no preference means light.
#include <QtCore/QObject>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusVariant>
#include <functional>

namespace kq {

enum class ColorScheme { light, dark };

ColorScheme colorSchemeFromPortalValue(const QVariant& value);

class ColorSchemeWatcher : public QObject {
  Q_OBJECT

 public:
  using Listener = std::function<void(ColorScheme)>;
  // `busAddress` empty: the session bus.
  explicit ColorSchemeWatcher(Listener listener, const QString& busAddress = {});
  ~ColorSchemeWatcher() override;

  ColorScheme current() const { return current_; }

 private Q_SLOTS:
  void onSettingChanged(const QDBusMessage& message);

 private:
  void update(ColorScheme scheme);

  Listener listener_;
  QString connectionName_;
  ColorScheme current_ = ColorScheme::light;
};

}  // namespace kq
