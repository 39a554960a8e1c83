/*
 * Builds framed containers around a child widget and paints a glowing backdrop. borderedBox is the
 * base piece: the panels wrap it in a HoverCard, and tappablePanel also puts a PressableSurface
 * inside it. Frame colours are read from the palette when a box is built, while GlowBackdrop reads
 * the theme at each paint.
 */
#include "client/ui_kit/controls/bordered_cards.h"

#include <QtGui/QPainter>
#include <QtGui/QRadialGradient>
#include <QtWidgets/QVBoxLayout>

#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/hover_card.h"
#include "client/ui_kit/controls/pressable_surface.h"

namespace kq {
namespace {

// Styled by a property, not by name: callers key their cards (rows carry their record's id).
void styleBox(QFrame* box, const char* kind, int cornerRadius) {
  const AppPalette palette = AppPalette::of();
  box->setObjectName(QString::fromLatin1(kind));
  // Style sheets also reach descendants, and QLabel is a QFrame too; the property selector keeps
  // the border off inner frames that do not carry it. It is set before the sheet so that it
  // already matches when the sheet is applied.
  box->setProperty("kqBorderedCard", true);
  // The first arg call fills %1 and %2 together, so the number then goes to %3. HexArgb keeps the
  // colours' alpha.
  box->setStyleSheet(QStringLiteral("QFrame[kqBorderedCard=\"true\"] { background: %1; border: 1px solid %2; border-radius: %3px; }")
                         .arg(toQColor(palette.card).name(QColor::HexArgb),
                              toQColor(palette.border).name(QColor::HexArgb))
                         .arg(cornerRadius));
}

void holdChild(QWidget* holder, QWidget* child, QMargins padding) {
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(padding);
  // A null child gives an empty, padded holder; otherwise the layout makes the holder the child's
  // parent.
  if (child) layout->addWidget(child);
}

}  // namespace

RuleSectionCard::RuleSectionCard(QWidget* child, QMargins spacing, int cornerRadius, QWidget* parent) : QFrame(parent) {
  styleBox(this, "rule_section_card", cornerRadius);
  holdChild(this, child, spacing);
}

QFrame* borderedBox(QWidget* child, QMargins padding, int cornerRadius, QWidget* parent) {
  auto* box = new QFrame(parent);
  styleBox(box, "bordered_box", cornerRadius);
  holdChild(box, child, padding);
  return box;
}

HoverCard* borderedPanel(QWidget* child, QMargins padding, int cornerRadius, QWidget* parent) {
  return new HoverCard(borderedBox(child, padding, cornerRadius), cornerRadius, false, parent);
}

HoverCard* roundedTile(QWidget* child, QMargins padding, QWidget* parent) {
  return borderedPanel(child, padding, 16, parent);
}

HoverCard* tappablePanel(QWidget* child, QMargins padding, int cornerRadius, std::function<void()> onTap,
                         QWidget* parent) {
  // Must be read before onTap is moved from, as its state afterwards is unspecified. Without a
  // callback the panel keeps its look but gives no press feedback.
  const bool tappable = static_cast<bool>(onTap);
  PressableSurface::Options options;
  options.onTap = std::move(onTap);
  options.enabled = tappable;
  options.feedback = tappable;
  options.cornerRadius = cornerRadius;
  auto* inner = new QWidget;
  // The padding goes inside the surface and the box gets none, so a tap on the padding counts as
  // well.
  holdChild(inner, child, padding);
  // The box holds the surface in its one layout: a second layout would not be installed, and the
  // surface would be neither shown nor owned.
  QFrame* box = borderedBox(new PressableSurface(inner, std::move(options)), {}, cornerRadius);
  return new HoverCard(box, cornerRadius, tappable, parent);
}

GlowBackdrop::GlowBackdrop(QWidget* child, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("glow_backdrop"));
  holdChild(this, child, {});
}

void GlowBackdrop::paintEvent(QPaintEvent*) {
  const AppTheme& theme = *currentAppTheme();
  QPainter painter(this);
  painter.fillRect(rect(), toQColor(theme.palette.background));
  // The glow sits near the top right: at 1000x800 its centre is (850, 64) and its radius 600.
  const QPointF centre(width() * 0.85, height() * 0.08);
  QRadialGradient glow(centre, std::max(width(), height()) * 0.6);
  QColor tint = toQColor(theme.light ? theme.gradients.infoMedium : theme.palette.brand);
  tint.setAlphaF(theme.light ? 0.35 : 0.22);
  glow.setColorAt(0, tint);
  // Same tint at zero alpha, so past the radius the background filled first shows unchanged.
  tint.setAlphaF(0);
  glow.setColorAt(1, tint);
  painter.fillRect(rect(), glow);
}

}  // namespace kq
