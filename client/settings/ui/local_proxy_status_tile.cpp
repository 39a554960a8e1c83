/*
 * Lays out one settings row, an icon, a title over a line of port figures, and a badge, and keeps
 * it in step with the local proxy session. The constructor creates the labels, takes the session's
 * present state into up_, subscribes to changes and then calls refresh() once. Each later change
 * stores its value in up_ and calls refresh() again. refresh() alone writes the port line and the
 * badge text, so calling it from outside is enough to show a changed setting.
 */
#include "client/settings/ui/local_proxy_status_tile.h"

#include <QtCore/QLocale>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "client/connection/ui/home_style.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/ui/ui_language.h"
#include "client/settings/settings_service.h"
#include "client/settings/ui/settings_rows.h"
#include "client/ui_kit/controls/control_palette.h"

namespace kq {

LocalProxyStatusTile::LocalProxyStatusTile(SettingsService& settings, LocalProxySession session, QWidget* parent)
    : QWidget(parent), settings_(settings), session_(std::move(session)) {
  setObjectName(QStringLiteral("settings_local_proxy_status"));
  const AppPalette palette = AppPalette::of();
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 12, 16, 12);
  row->setSpacing(14);
  row->addWidget(settingsRowIcon(Glyph::gauge, this), 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* title = new QLabel(QString::fromUtf8(AppLocalizations::of(locale()).localProxy().data()), this);
  title->setObjectName(QStringLiteral("settings_local_proxy_status_title"));
  styleLabel(title, palette.textPrimary, 15, 500);
  alignToStart(title);
  ports_ = new QLabel(this);
  ports_->setObjectName(QStringLiteral("settings_local_proxy_ports"));
  ports_->setTextFormat(Qt::PlainText);
  // The colour alone from a sheet: a font size there would replace the monospaced face.
  setSheet(ports_, QStringLiteral("QLabel { color: %1; background: transparent; }").arg(cssColor(palette.textSecondary)));
  ports_->setFont(figuresFont(13));
  alignToStart(ports_);
  texts->addWidget(title);
  texts->addWidget(ports_);
  row->addLayout(texts, 1);
  badge_ = new QLabel(this);
  badge_->setObjectName(QStringLiteral("settings_local_proxy_badge"));
  row->addWidget(badge_, 0, Qt::AlignVCenter);

  // The labels must exist by now, because a change leads straight into refresh(), which writes to
  // them. The session's functions may be empty; without isConnected the tile starts as not up.
  up_ = session_.isConnected && session_.isConnected();
  if (session_.watch) {
    // The callback uses this, so the subscription is kept in watching_, the last member declared
    // and therefore the first destroyed.
    watching_ = session_.watch([this](bool up) {
      up_ = up;
      refresh();
    });
  }
  refresh();
}

QString LocalProxyStatusTile::portsText() const { return ports_->text(); }

void LocalProxyStatusTile::refresh() {
  // Ports are read only when the last announced state and the session itself both say it is up;
  // the badge below goes by up_ alone.
  const bool running = up_ && session_.isConnected && session_.isConnected();
  const std::pair<int, int> active =
      running && session_.activePorts ? session_.activePorts() : std::pair<int, int>(0, 0);
  const QString none = QStringLiteral("--");
  // The setting comes before the session: with SOCKS off and a session on 21081 for HTTP the line
  // reads SOCKS:OFF and HTTP:21081, while SOCKS on with nothing running gives -- for both.
  const QString socks = !settings_.enableSocksProxy() ? QStringLiteral("OFF")
                        : running                     ? QString::number(active.first)
                                                      : none;
  const QString http = running ? QString::number(active.second) : none;
  ports_->setText(QStringLiteral("SOCKS:") + socks + QStringLiteral("   HTTP:") + http);

  const AppPalette palette = AppPalette::of();
  const Color tone = up_ ? palette.brand : palette.textMuted;
  badge_->setText(QString::fromUtf8(pickZhOrEn(this, up_ ? "运行中" : "未连接", up_ ? "Active" : "Inactive").data()));
  badge_->setProperty("active", up_);
  setSheet(badge_, QStringLiteral("QLabel { color: %1; background: %2; border-radius: 10px; padding: 3px 10px;"
                                  " font-size: 12px; font-weight: 600; }")
                       .arg(cssColor(tone), cssColor(tone, 0.12)));
}

}  // namespace kq
