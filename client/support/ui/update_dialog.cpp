/*
 * Lays out the update prompt and runs it as a modal dialog. show() decides whether the prompt may
 * appear, measures the window and hands a builder to the dialog helper, which calls it to create
 * the surface. The constructor fixes the width first, because the heights of the notes and of the
 * whole body are computed from it. Download buttons open a link and leave the prompt up, while
 * "Later" runs the skip callback and closes it.
 */
#include "client/support/ui/update_dialog.h"

#include <QtCore/QLocale>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/ui/glyphs.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/plain_text_label.h"
#include "client/ui_kit/controls/vertical_scroll.h"

namespace kq {
namespace {

QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The accent circle (12 %) with its ring (30 %) and the update mark.
QPixmap badge(Color accent, qreal ratio) {
  QPixmap pixmap(qRound(64 * ratio), qRound(64 * ratio));
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(toQColor(accent, 0.3), 1));
  p.setBrush(toQColor(accent, 0.12));
  // The half-pixel inset leaves room for the one-pixel pen, which is centred on the outline: the
  // ring reaches from 0 to 64 and is not cut off. The 28-pixel mark starts at 18 to be centred, as
  // 18 + 28 + 18 = 64.
  p.drawEllipse(QRectF(0.5, 0.5, 63, 63));
  p.drawPixmap(QPointF(18, 18), glyphPixmap(Glyph::systemUpdate, toQColor(accent), 28, ratio));
  return pixmap;
}

}  // namespace

UpdateDialog::UpdateDialog(AppDialog& dialog, UpdateCheckResult result, std::function<void()> skip, UrlOpener open,
                           QSize window)
    : QFrame(&dialog), dialog_(dialog), result_(std::move(result)), skip_(std::move(skip)), open_(std::move(open)) {
  setObjectName(QStringLiteral("update_dialog_surface"));
  const AppLocalizations& t = AppLocalizations::of(dialog.locale());
  const AppPalette palette = AppPalette::of();
  setStyleSheet(
      QStringLiteral("#update_dialog_surface { background: %1; border: 1px solid %2; border-radius: 22px; }\n"
                     "#update_dialog_surface QLabel { background: transparent; color: %3; }\n"
                     "#update_dialog_title { font-size: 20px; font-weight: 700; }\n"
                     "#update_dialog_version { color: %4; font-size: 14px; }\n"
                     "#update_dialog_required { background: %5; border: 1px solid %6; border-radius: 10px; }\n"
                     "#update_dialog_required QLabel { color: %7; font-size: 12px; font-weight: 500; }\n"
                     "#update_dialog_notes_box { border: 1px solid %2; border-radius: 12px; }\n"
                     "#update_dialog_notes_text { font-size: 13px; }\n"
                     "QPushButton[primary=\"true\"] { background: %8; border: none; border-radius: 12px; }\n"
                     "QPushButton[primary=\"true\"] QLabel { color: %9; }\n"
                     "QPushButton[primary=\"false\"] { background: transparent; border: 1px solid %2; "
                     "border-radius: 12px; }\n"
                     "QPushButton[primary] QLabel { font-size: 14px; font-weight: 600; }\n"
                     "#update_dialog_later { background: transparent; border: none; color: %4; font-size: 14px; "
                     "min-height: 48px; max-height: 48px; }\n")
          .arg(cssColor(palette.card), cssColor(palette.border), cssColor(palette.textPrimary),
               cssColor(palette.textSecondary), cssColor(palette.danger, 0.1), cssColor(palette.danger, 0.35),
               cssColor(palette.danger), cssColor(palette.accent), cssColor(kWhite)));
  // Inset 24 by 32 from the window, at most 400 wide and 86 % of its height.
  setFixedWidth(std::max(0, std::min(400, window.width() - 2 * 24)));
  // The smaller limit wins. A window 800 high allows min(688, 736) = 688, while one 400 high
  // allows min(344, 336) = 336. The zero floor keeps a tiny window from giving a negative size.
  setMaximumHeight(std::max(0, std::min(qRound(window.height() * 0.86), window.height() - 2 * 32)));

  auto* outer = new QVBoxLayout(this);
  // One pixel on each side keeps the content off the surface's border; the "- 2" in the size
  // calculations below accounts for it.
  outer->setContentsMargins(1, 1, 1, 1);
  auto* body = new QWidget();
  body->setObjectName(QStringLiteral("update_dialog_body"));
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(0);

  auto* icon = new QLabel(body);
  icon->setObjectName(QStringLiteral("update_dialog_icon"));
  icon->setPixmap(badge(palette.accent, devicePixelRatioF()));
  column->addWidget(icon, 0, Qt::AlignHCenter);
  column->addSpacing(16);
  auto* title = new QLabel(q(t.newVersionAvailable()), body);
  title->setObjectName(QStringLiteral("update_dialog_title"));
  title->setAlignment(Qt::AlignHCenter);
  title->setWordWrap(true);
  column->addWidget(title);
  column->addSpacing(6);
  auto* version = new QLabel(QStringLiteral("v") + QString::fromStdString(result_.latestVersion), body);
  version->setObjectName(QStringLiteral("update_dialog_version"));
  // The version text comes from the check's result, so it is shown literally and not interpreted
  // as rich text.
  version->setTextFormat(Qt::PlainText);
  version->setAlignment(Qt::AlignHCenter);
  column->addWidget(version);
  if (result_.forceUpdate) {
    column->addSpacing(12);
    auto* chip = new QFrame(body);
    chip->setObjectName(QStringLiteral("update_dialog_required"));
    auto* chipRow = new QHBoxLayout(chip);
    chipRow->setContentsMargins(10, 4, 10, 4);
    chipRow->addWidget(new QLabel(q(t.thisUpdateIsRequired()), chip));
    column->addWidget(chip, 0, Qt::AlignHCenter);
  }
  if (!result_.releaseNotes.empty()) {
    column->addSpacing(16);
    auto* box = new QFrame(body);
    box->setObjectName(QStringLiteral("update_dialog_notes_box"));
    auto* boxColumn = new QVBoxLayout(box);
    boxColumn->setContentsMargins(1, 1, 1, 1);
    auto* notes = new QLabel();
    notes->setObjectName(QStringLiteral("update_dialog_notes_text"));
    notes->setWordWrap(true);
    notes->setContentsMargins(11, 11, 11, 11);
    setSpacedPlainText(notes, QString::fromStdString(result_.releaseNotes), 150);
    QScrollArea* inside = verticalScrollArea(QStringLiteral("update_dialog_notes"), box, notes);
    // As high as the notes, at most 160 with the border; longer notes scroll inside their box.
    const int textWidth = width() - 2 - 2 * 24 - 2;
    // For a 400-wide dialog the text gets 400 - 2 - 48 - 2 = 348 pixels: the outer border, the
    // column margins and the box border are taken off. Notes 90 high at that width get a box area
    // of 90; notes 300 high get 158 and scroll.
    inside->setFixedHeight(std::min(notes->heightForWidth(textWidth), 160 - 2));
    boxColumn->addWidget(inside);
    column->addWidget(box);
  }
  column->addSpacing(20);
  // The order of the links matters, since index 0 gets the filled style. An empty list adds no
  // buttons, which leaves an optional update with "Later" alone.
  for (std::size_t i = 0; i < result_.downloadUrls.size(); ++i) {
    column->addWidget(downloadButton(result_.downloadUrls[i], i));
    column->addSpacing(8);
  }
  if (!result_.forceUpdate) {
    auto* later = new QPushButton(q(t.later()), body);
    later->setObjectName(QStringLiteral("update_dialog_later"));
    later->setCursor(Qt::PointingHandCursor);
    connect(later, &QPushButton::clicked, this, [this] {
      // The callback may be empty, as it is by default in show(). It runs before the close, while
      // the prompt still exists.
      if (skip_) skip_();
      dialog_.closeWith(true);
    });
    column->addWidget(later);
  }
  // The whole content when it fits; it scrolls only beyond the height the window allows.
  QScrollArea* scroll = verticalScrollArea(QStringLiteral("update_dialog_scroll"), this, body);
  // Wrapped text makes the body's height depend on its width, so it is measured at the width left
  // inside the border. The size hint is the fallback for a body without that dependency.
  const int wanted = body->hasHeightForWidth() ? body->heightForWidth(width() - 2) : body->sizeHint().height();
  // A scroll area can shrink well below its content, so the minimum holds it open. With a maximum
  // height of 688, a body of 500 gets 500 and does not scroll, while one of 900 gets 686 and does.
  scroll->setMinimumHeight(std::min(wanted, maximumHeight() - 2));
  outer->addWidget(scroll);
}

// The button is created without a parent; the column layout it is added to takes care of that. Its
// name counts from 1, so position 0 becomes "update_dialog_download_1".
QWidget* UpdateDialog::downloadButton(const UpdateDownloadUrl& download, std::size_t position) {
  const AppPalette palette = AppPalette::of();
  const bool primary = position == 0;
  auto* button = new QPushButton();
  button->setObjectName(QStringLiteral("update_dialog_download_%1").arg(position + 1));
  // The style sheet selects on this property, so it decides between the filled and the outlined
  // look, as well as the colour of the label inside.
  button->setProperty("primary", primary);
  button->setFixedHeight(48);
  button->setCursor(Qt::PointingHandCursor);
  // The button has no text of its own, as its caption is a child label, so assistive tools need
  // the name set here.
  button->setAccessibleName(QString::fromStdString(download.name));
  auto* row = new QHBoxLayout(button);
  row->setContentsMargins(16, 0, 16, 0);
  row->setSpacing(10);
  auto* mark = new QLabel(button);
  mark->setPixmap(glyphPixmap(primary ? Glyph::download : Glyph::openLink,
                              toQColor(primary ? kWhite : palette.textPrimary), 18, devicePixelRatioF()));
  // Without this, and the same setting on the label, a click on the icon or the caption would land
  // on the child widget instead of going to the button.
  mark->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(mark);
  auto* label = new PlainTextLabel(QString::fromStdString(download.name), 2, button);
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(label, 1);
  const std::string url = download.url;
  // The handler holds its own copy of the address and does not close the prompt, so another link
  // can be tried afterwards.
  connect(button, &QPushButton::clicked, this, [this, url] { openDownloadLink(this, QString::fromStdString(url), open_); });
  return button;
}

QCoro::Task<void> UpdateDialog::show(QWidget* context, UpdateCheckResult result, std::function<void()> skip,
                                     UrlOpener open) {
  if (!context) co_return;
  // Such a prompt would have neither "Later" nor a download button, and its barrier would not
  // dismiss it.
  if (result.forceUpdate && result.downloadUrls.empty()) {
    appLog("[UpdateDialog] force_update=true but download_urls is empty, skipping dialog to avoid a dead-end "
           "unclosable modal");
    co_return;
  }
  const QSize window = context->window()->size();
  AppDialogOptions options;
  // An optional update can also be dismissed by the barrier. That path does not run skip, which is
  // called from the "Later" button alone.
  options.barrierDismissible = !result.forceUpdate;
  // Everything is captured by value, so the builder does not depend on this function's parameters
  // when the dialog helper calls it.
  AppDialogBuilder builder = [result, skip, open, window](AppDialog& dialog) -> QWidget* {
    return new UpdateDialog(dialog, result, skip, open, window);
  };
  // The value the dialog closes with is dropped. The caller learns that the prompt has ended, and
  // learns of "Later" through skip.
  QCoro::Task<std::optional<QVariant>> shown = showAppDialogValue(context, std::move(builder), options);
  (void)co_await std::move(shown);
}

}  // namespace kq
