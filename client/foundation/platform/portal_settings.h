#pragma once
// The freedesktop settings portal ("org.freedesktop.portal.Settings") on the session bus, or on a
// given bus for tests: reads of one setting that never wait, and its SettingChanged signal. Both
// answers reach one handler with the value unwrapped from its D-Bus variants (Read wraps it once
// more than the signal). Without a bus or a portal nothing arrives. UI thread only.
#include <QtCore/QObject>
#include <QtCore/QVariant>
#include <QtDBus/QDBusMessage>
#include <functional>

namespace kq {

QVariant unwrapPortalValue(QVariant value);

// The desktop's light or dark choice: "org.freedesktop.appearance" "color-scheme", 1 dark,
// 2 light, 0 no preference.
inline const QString kPortalAppearance = QStringLiteral("org.freedesktop.appearance");
inline const QString kPortalColorScheme = QStringLiteral("color-scheme");
// True only for an explicit dark choice; anything else counts as light.
bool portalPrefersDark(const QVariant& value);

class PortalSettings : public QObject {
  Q_OBJECT

 public:
  using Handler = std::function<void(const QString& nameSpace, const QString& key, const QVariant& value)>;

  // `busAddress` empty: the session bus.
  explicit PortalSettings(Handler handler, const QString& busAddress = {});
  ~PortalSettings() override;

  bool connected() const { return connected_; }
  void read(const QString& nameSpace, const QString& key);

 private Q_SLOTS:
  void onSettingChanged(const QDBusMessage& message);

 private:
  Handler handler_;
  QString connectionName_;
  bool connected_ = false;
};

}  // namespace kq
