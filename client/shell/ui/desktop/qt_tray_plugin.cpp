/*
 * Puts the tray entry up through QSystemTrayIcon and turns its clicks into listener calls. Icon
 * loading tries one source after another until one yields an image. Both setIcon and iconReachable
 * show the entry only when a tray exists, so a tray that was missing at first can be picked up on
 * a later call. The listener is looked up at click time, and with none set a click does nothing.
 */
#include "client/shell/ui/desktop/qt_tray_plugin.h"

#include <QtGui/QIcon>
#include <QtGui/QPainter>
#include <QtGui/QPixmap>
#include <QtWidgets/QApplication>

namespace kq {

namespace {

// The name under which the Linux build installs its icons beside the desktop entry.
constexpr char kThemeIconName[] = "kindelvar-bramo";

QIcon loadIcon(const std::string& path) {
  QIcon icon;
  const QPixmap pixmap(QString::fromStdString(path));
  if (!pixmap.isNull()) icon.addPixmap(pixmap);
  if (icon.isNull()) icon = QIcon::fromTheme(QString::fromLatin1(kThemeIconName));
  if (icon.isNull()) icon = QApplication::windowIcon();
  if (icon.isNull()) {
    // Last resort: a plain disc in the desktop's highlight colour.
    QPixmap disc(64, 64);
    disc.fill(Qt::transparent);
    QPainter painter(&disc);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QApplication::palette().highlight());
    painter.drawEllipse(4, 4, 56, 56);
    painter.end();
    icon.addPixmap(disc);
  }
  return icon;
}

}  // namespace

QtTrayPlugin::QtTrayPlugin(QObject* parent) : QObject(parent), menu_(std::make_unique<QMenu>()) {
  icon_.setContextMenu(menu_.get());
  QObject::connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (!listener_) return;
    if (reason == QSystemTrayIcon::Trigger) {
      listener_->onTrayIconMouseDown();
    } else if (reason == QSystemTrayIcon::Context) {
      listener_->onTrayIconRightMouseDown();
    }
  });
}

// Members are destroyed in reverse order, so menu_ goes before icon_. QSystemTrayIcon does not own
// its menu, and detaching it here keeps the icon from pointing at a deleted one.
QtTrayPlugin::~QtTrayPlugin() { icon_.setContextMenu(nullptr); }

bool QtTrayPlugin::available() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

void QtTrayPlugin::setIcon(const std::string& path) {
  icon_.setIcon(loadIcon(path));
  if (!icon_.isVisible() && available()) icon_.show();
}

bool QtTrayPlugin::iconReachable() {
  if (!icon_.isVisible() && !icon_.icon().isNull() && available()) icon_.show();
  return icon_.isVisible();
}

void QtTrayPlugin::setToolTip(const std::string& text) { icon_.setToolTip(QString::fromStdString(text)); }

void QtTrayPlugin::setContextMenu(const std::vector<TrayMenuItem>& items) {
  menu_->clear();
  for (const auto& item : items) {
    if (item.separator) {
      menu_->addSeparator();
      continue;
    }
    QAction* action = menu_->addAction(QString::fromStdString(item.label));
    action->setData(QString::fromStdString(item.key));
    // The key is copied into the handler because items belongs to the caller. The clear() above
    // deletes the old actions, and their connections go with them.
    QObject::connect(action, &QAction::triggered, this, [this, key = item.key] {
      if (listener_) listener_->onTrayMenuItemClick(key);
    });
  }
}

}  // namespace kq
