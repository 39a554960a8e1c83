/*
 * Fills the floating banner's row with a fixed-size spinner and a wrapping label, in Chinese or
 * English as the caller's flag says.
 */
#include "client/connection/ui/reconnecting_banner.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>

#include "client/ui_kit/controls/background_aware_spinner.h"

namespace kq {

QString ReconnectingBanner::text(bool isChinese) {
  return QString::fromUtf8(isChinese ? "连接已断开，正在自动重连…" : "Connection lost, reconnecting…");
}

Color ReconnectingBanner::boxColor(const AppThemePalette& palette) { return mix(palette.neutralStrong, kBlack, 0.7); }

// The style sheet finds the label by its object name, so the selector here and the name set below
// must change together, or the text loses its white colour and size.
ReconnectingBanner::ReconnectingBanner(bool isChinese, QWidget* parent)
    : FloatingBanner("reconnecting_banner", boxColor(AppThemePalette::of()), QMargins(16, 10, 16, 10),
                     QStringLiteral("#reconnecting_banner_text { color: %1; background: transparent; font-size: 13px; }")
                         .arg(QString::fromStdString(kWhite.hex())),
                     parent) {
  auto* spinner = new BackgroundAwareSpinner(this);
  spinner->setObjectName(QStringLiteral("reconnecting_banner_spinner"));
  spinner->setFixedSize(16, 16);
  row()->addWidget(spinner, 0, Qt::AlignVCenter);
  auto* label = new QLabel(text(isChinese), this);
  label->setObjectName(QStringLiteral("reconnecting_banner_text"));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  // The stretch of 1 gives the label all the width the spinner leaves.
  row()->addWidget(label, 1);
}

}  // namespace kq
