/*
 * Shows the connection status as a column: a dot beside a caption, the large status text, and a
 * row with the message and its copy button. The constructor builds the widgets once, without texts
 * or colours; setPresentation fills them in and has to be called before there is anything to read.
 * It first asks shown_ whether anything changed, then stores the presentation, which the copy
 * button's handler reads later on a click.
 */
#include "client/connection/ui/home_status_block.h"

#include <QtCore/QLocale>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "client/connection/ui/home_style.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/ui/glyphs.h"
#include "client/foundation/ui/ui_language.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/plain_text_label.h"

namespace kq {
namespace {

constexpr int kMessageMaxWidth = 320;

// The 8 px round status dot, in the colour the status gives it.
class StatusDot : public QWidget {
 public:
  explicit StatusDot(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("home_connection_status"));
    setFixedSize(8, 8);
  }
  // update() only schedules a repaint, so the new colour appears with the next paint event and not
  // within this call.
  void setColor(Color color) {
    color_ = color;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // An outline would straddle the widget's edge and be clipped there, so the dot is fill only.
    p.setPen(Qt::NoPen);
    p.setBrush(toQColor(color_));
    p.drawEllipse(QRectF(rect()));
  }

 private:
  Color color_;
};

}  // namespace

HomeStatusBlock::HomeStatusBlock(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("home_status_block"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);

  auto* captionRow = new QHBoxLayout();
  captionRow->setSpacing(8);
  // The member is a plain QWidget pointer because StatusDot is local to this file. setPresentation
  // casts it back with static_cast, so dot_ must never point to another kind of widget.
  dot_ = new StatusDot(this);
  captionRow->addWidget(dot_, 0, Qt::AlignVCenter);
  caption_ = new QLabel(this);
  caption_->setObjectName(QStringLiteral("home_status_caption"));
  captionRow->addWidget(caption_, 1);
  column->addLayout(captionRow);

  statusText_ = new QLabel(this);
  statusText_->setObjectName(QStringLiteral("home_status_text"));
  // Without this QLabel would guess the format and could render a status text containing tags as
  // rich text.
  statusText_->setTextFormat(Qt::PlainText);
  column->addWidget(statusText_);

  // The message and its button share one parent widget, so a single setVisible call hides both.
  messageRow_ = new QWidget(this);
  auto* messageLine = new QHBoxLayout(messageRow_);
  messageLine->setContentsMargins(0, 0, 0, 0);
  messageLine->setSpacing(4);
  message_ = new PlainTextLabel(messageRow_, 4);
  message_->setObjectName(QStringLiteral("home_status_message"));
  message_->setMaximumWidth(kMessageMaxWidth);
  messageLine->addWidget(message_, 0, Qt::AlignTop);
  copy_ = new QToolButton(messageRow_);
  copy_->setObjectName(QStringLiteral("home_status_copy_diagnostic_code"));
  copy_->setCursor(Qt::PointingHandCursor);
  // The handler reads presentation_ at the time of the click, so this one connection copies the
  // latest copyText however often the presentation changes.
  connect(copy_, &QToolButton::clicked, this, [this] {
    if (presentation_.diagnosticCode) QGuiApplication::clipboard()->setText(qs(presentation_.copyText));
  });
  messageLine->addWidget(copy_, 0, Qt::AlignTop);
  // Takes up the leftover width, which keeps the button next to the message instead of letting the
  // row spread them apart.
  messageLine->addStretch();
  column->addWidget(messageRow_);
}

void HomeStatusBlock::setPresentation(const HomeStatusPresentation& presentation, int statusTextSize) {
  // The first call always passes. After that, the same presentation with size 28 twice stops here
  // the second time, while size 24, another palette, locale or layout direction goes on. Stopping
  // leaves presentation_ as it is, which is right because it already equals the argument.
  if (!shown_.update(this, {presentation, statusTextSize})) return;
  presentation_ = presentation;
  const AppPalette palette = AppPalette::of();
  const AppLocalizations& texts = AppLocalizations::of(locale());
  static_cast<StatusDot*>(dot_)->setColor(homeToneColor(presentation.dotTone, palette));
  caption_->setText(qs(texts.text(TextKey::secureNetworkConnection)));
  styleLabel(caption_, palette.textSecondary, 13, 500);
  statusText_->setText(qs(presentation.statusText));
  styleLabel(statusText_, homeToneColor(presentation.textTone, palette), statusTextSize, 700);
  // The alignment is resolved from the current layout direction, so it has to be set again after
  // the direction changes; shown_ compares the direction and lets such a call through.
  alignToStart(caption_);
  alignToStart(statusText_);

  // Without a message the whole row goes, copy button included, even when a diagnostic code is
  // set. message_ then keeps its previous text, unseen, until the next message replaces it.
  messageRow_->setVisible(presentation.message.has_value());
  if (presentation.message) {
    message_->setMaxLines(presentation.messageMaxLines);
    message_->setFullText(qs(*presentation.message));
    styleLabel(message_, homeToneColor(presentation.messageTone, palette), 14);
  }
  copy_->setVisible(presentation.diagnosticCode.has_value());
  copy_->setToolTip(qs(copyDiagnosticCodeLabel(isChineseUi(this))));
  copy_->setIcon(glyphIcon(Glyph::copy, toQColor(palette.textSecondary), 18));
}

}  // namespace kq
