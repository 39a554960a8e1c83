/*
 * Draws one node card per row of a NodeListModel and turns presses on it into callbacks. partsOf
 * is the shared source of geometry: paint, editorEvent and helpEvent take their rectangles from
 * it, so what is drawn and what reacts to the mouse stay in step. A card's content is read from
 * the model anew for a paint or a tooltip; the delegate stores no node itself. An index whose
 * model is not a NodeListModel paints nothing and takes no press.
 */
#include "client/connection/ui/node_card_delegate.h"

#include <algorithm>

#include <QtGui/QHelpEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QStyle>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QToolTip>

#include "client/connection/ui/home_style.h"
#include "client/connection/ui/node_list_model.h"
#include "client/foundation/ui/glyphs.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/plain_text_label.h"

namespace kq {
namespace {

constexpr int kRowHeight = 72, kRowGap = 6;
constexpr int kTileHeight = 68, kTileGap = 4, kTileMaxWidth = 430;
// Beside its text a card spends 8 at the trailing edge, 22 on the check, 48 on the star, 72 on the
// latency, a gap of 8 and 16 of padding, 174 in all: a tile 400 wide leaves 226 for the name and
// the subline.
constexpr int kCardPadding = 16, kLatencyWidth = 72, kStarSide = 48, kCheckWidth = 22;
constexpr int kSublineHeight = 16;
// From this width of the subline on, the live rate line follows it.
constexpr int kRateLineFrom = 152;

QFont nameFont(const QFont& base) {
  QFont font = base;
  font.setPixelSize(15);
  font.setWeight(QFont::DemiBold);
  return font;
}

QFont sublineFont(const QFont& base) {
  QFont font = base;
  font.setPixelSize(12);
  return font;
}

// Null for an invalid index, which has no model, and for a model of another class, such as a
// proxy.
const NodeListModel* listModel(const QModelIndex& index) { return dynamic_cast<const NodeListModel*>(index.model()); }

}  // namespace

NodeCardDelegate::NodeCardDelegate(bool tiles, std::function<void(const ServerNode&)> onSelect,
                                   std::function<void(const std::string&)> onToggleFavourite, QObject* parent)
    : QStyledItemDelegate(parent), tiles_(tiles), onSelect_(std::move(onSelect)),
      onToggleFavourite_(std::move(onToggleFavourite)) {}

// The gap counts in the item's height but not in the card partsOf returns, so the strip below a
// card takes no press: a tile item is 72 high, a list row 78.
QSize NodeCardDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  return tiles_ ? QSize(std::min(option.rect.width(), kTileMaxWidth), kTileHeight + kTileGap)
                : QSize(option.rect.width(), kRowHeight + kRowGap);
}

// Only the height of the name and the vertical place of the two text lines depend on nameLines.
// The card, the star and the text width do not, so callers that need just these leave it at 1.
NodeCardDelegate::Parts NodeCardDelegate::partsOf(const QStyleOptionViewItem& option, int nameLines) const {
  const QRect row = option.rect;
  const int height = tiles_ ? kTileHeight : kRowHeight;
  const int width = tiles_ ? std::min(row.width(), kTileMaxWidth) : row.width();
  // Laid out left to right, then mirrored for right-to-left layouts.
  const QRect card(row.left(), row.top(), width, height);
  const int right = card.right() - 8;
  // QRect::right() is the last pixel inside, hence the + 1: a card from 0 to 399 gives right = 391
  // and a check from 370 to 391.
  const QRect check(right - kCheckWidth + 1, card.top() + (height - kCheckWidth) / 2, kCheckWidth, kCheckWidth);
  const QRect star(check.left() - kStarSide, card.top() + (height - kStarSide) / 2, kStarSide, kStarSide);
  const QRect latency(star.left() - kLatencyWidth, card.top(), kLatencyWidth, height);
  const int textLeft = card.left() + kCardPadding;
  const int textWidth = std::max(0, latency.left() - 8 - textLeft);
  const int nameHeight = QFontMetrics(nameFont(option.font)).lineSpacing() * std::clamp(nameLines, 1, 2);
  // The name, a gap of 2 and the subline are centred as one block. bottom() is the name's last
  // pixel, so the + 3 below leaves those 2 free.
  const int top = card.top() + (height - nameHeight - 2 - kSublineHeight) / 2;
  const QRect name(textLeft, top, textWidth, nameHeight);
  const QRect subline(textLeft, name.bottom() + 3, textWidth, kSublineHeight);
  // Mirrored within the whole row, not the card: a tile narrower than its row then lies at the
  // row's right edge.
  const auto mirror = [&](const QRect& r) { return QStyle::visualRect(option.direction, row, r); };
  return {mirror(card), mirror(name), mirror(subline), mirror(latency), mirror(star), mirror(check)};
}

void NodeCardDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const NodeListModel* model = listModel(index);
  if (!model) return;
  const NodeCard c = model->card(index.row());
  const AppPalette palette = AppPalette::of();
  const QFont titleFont = nameFont(option.font);
  // Layout takes two passes: the text width, the same for one line or two, cuts the name, and the
  // line count of the cut name then gives the final rectangles.
  const int textWidth = partsOf(option).name.width();
  const QString name = elideToLines(qs(c.name), titleFont, textWidth, 2);
  // Drawn wrapping between words, as the name was cut: its lines are counted the same way.
  const Parts parts = partsOf(option, wrappedLineCount(name, titleFont, textWidth));

  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  if (c.selected) painter->fillRect(parts.card, toQColor(palette.accent, 0.035));
  if (option.state & QStyle::State_MouseOver) painter->fillRect(parts.card, toQColor(palette.textPrimary, 0.04));
  painter->fillRect(QRect(parts.card.left(), parts.card.bottom(), parts.card.width(), 1), toQColor(palette.border));

  const Qt::Alignment leading = Qt::AlignLeading | Qt::AlignVCenter;
  painter->setLayoutDirection(option.direction);
  painter->setFont(titleFont);
  painter->setPen(toQColor(palette.textPrimary));
  painter->drawText(parts.name, static_cast<int>(leading) | Qt::TextWordWrap, name);

  // The protocol and rate, then the live rate line where there is room for it.
  const QFont small = sublineFont(option.font);
  painter->setFont(small);
  painter->setPen(toQColor(palette.textSecondary));
  const QFontMetrics smallMetrics(small);
  const QString subline = smallMetrics.elidedText(qs(c.subline), Qt::ElideRight, parts.subline.width());
  painter->drawText(parts.subline, static_cast<int>(leading), subline);
  // The subline is 174 narrower than the card, so the rate can show from a card width of 326.
  if (parts.subline.width() >= kRateLineFrom) {
    if (const auto line = model->rateLine(index.row())) {
      const int used = smallMetrics.horizontalAdvance(subline) + 8;
      // The rate gets what the subline's text leaves after a gap of 8: of 200 with 90 of text, 102
      // remain. Right-to-left layouts put it at the left end.
      QRect rest(parts.subline.left() + used, parts.subline.top(), std::max(0, parts.subline.width() - used),
                 parts.subline.height());
      const bool rtl = option.direction == Qt::RightToLeft;
      if (rtl) rest.moveRight(parts.subline.right() - used);
      // Figures and arrows read left to right in either layout.
      painter->save();
      painter->setLayoutDirection(Qt::LeftToRight);
      painter->setFont(figuresFont(12));
      painter->drawText(rest, static_cast<int>(Qt::AlignVCenter | Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft)),
                        QFontMetrics(figuresFont(12)).elidedText(qs(*line), Qt::ElideRight, rest.width()));
      // Brings back the item's own direction, which AlignTrailing for the latency below depends
      // on.
      painter->restore();
    }
  }

  painter->setFont(figuresFont(12));
  painter->setPen(toQColor(homeToneColor(c.latency.tone, palette)));
  painter->drawText(parts.latency, static_cast<int>(Qt::AlignTrailing | Qt::AlignVCenter),
                    QFontMetrics(figuresFont(12)).elidedText(qs(c.latency.text), Qt::ElideRight, parts.latency.width()));

  const qreal ratio = painter->device()->devicePixelRatioF();
  // The glyph is 20 wide in the middle of a 48 square, and the whole square takes the press.
  const QRect starGlyph(parts.star.center() - QPoint(10, 10), QSize(20, 20));
  painter->drawPixmap(starGlyph, c.favourite ? glyphPixmap(Glyph::starFilled, toQColor(palette.warning), 20, ratio)
                                             : glyphPixmap(Glyph::starOutline, toQColor(palette.textMuted, 0.55), 20, ratio));
  if (c.selected) painter->drawPixmap(parts.check, glyphPixmap(Glyph::check, toQColor(palette.accent), kCheckWidth, ratio));
  painter->restore();
}

// Acts when the left button is released. False leaves the event to the view: other events, other
// buttons, a row without a node, or a point outside the card.
bool NodeCardDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) {
  if (event->type() != QEvent::MouseButtonRelease) return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  const NodeListModel* model = listModel(index);
  const ServerNode* node = model ? model->node(index.row()) : nullptr;
  const Parts parts = partsOf(option);
  if (mouse->button() != Qt::LeftButton || !node || !parts.card.contains(mouse->position().toPoint())) return false;
  if (parts.star.contains(mouse->position().toPoint())) {
    if (onToggleFavourite_) onToggleFavourite_(node->name());
  } else if (onSelect_) {
    // A copy: selecting may close the picker and with it this model.
    const ServerNode chosen = *node;
    onSelect_(chosen);
  }
  return true;
}

bool NodeCardDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) {
  const NodeListModel* model = listModel(index);
  if (event->type() != QEvent::ToolTip || !model || !model->node(index.row()))
    return QStyledItemDelegate::helpEvent(event, view, option, index);
  const NodeCard c = model->card(index.row());
  const bool onStar = partsOf(option).star.contains(event->pos());
  QToolTip::showText(event->globalPos(), plainTextToolTip(qs(onStar ? c.favouriteToolTip : c.toolTip)), view);
  return true;
}

}  // namespace kq
