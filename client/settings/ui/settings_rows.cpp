/*
 * Builds the settings page's widgets: a header label, a card that stacks rows with dividers, and
 * two kinds of row that share the same icon and text builders. The key given to a section or row
 * becomes its object name, and the parts inside a row add a suffix to it, so "wifi" yields
 * "wifi_title" and "wifi_subtitle". Text labels are created by one helper and handed back through
 * pointers, which the rows keep so that later subtitle changes can reach them. Whether a row
 * reacts to the user depends on whether its action holds a callable.
 */
#include "client/settings/ui/settings_rows.h"

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "client/connection/ui/home_style.h"
#include "client/ui_kit/theme/app_style_sheet.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/plain_text_label.h"
#include "client/ui_kit/controls/section_card.h"

namespace kq {
namespace {

// Sizes both the drawn pixmap and the label that holds it, so the two stay equal.
constexpr int kIconSide = 36;
constexpr int kSubtitleLines = 10;

// The layout must stay a QHBoxLayout, because the navigation row casts it back to that type
// without a check.
QWidget* rowFace(QWidget* parent) {
  auto* face = new QWidget(parent);
  auto* row = new QHBoxLayout(face);
  row->setContentsMargins(16, 12, 16, 12);
  row->setSpacing(14);
  return face;
}

}  // namespace

QLabel* settingsSectionHeader(const QString& text, const QString& key, QWidget* parent) {
  auto* header = new QLabel(text, parent);
  header->setObjectName(key);
  header->setTextFormat(Qt::PlainText);
  header->setWordWrap(true);
  styleLabel(header, AppPalette::of().textSecondary, 13, 600);
  alignToStart(header);
  header->setContentsMargins(4, 0, 4, 0);
  return header;
}

// Rows go into the layout of the inner body, not of the section itself, so whatever addRow adds
// ends up inside the card.
SettingsSection::SettingsSection(const QString& key, QWidget* parent) : QWidget(parent) {
  setObjectName(key);
  auto* body = new QWidget(this);
  rows_ = new QVBoxLayout(body);
  rows_->setContentsMargins(0, 0, 0, 0);
  rows_->setSpacing(0);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new SectionCard(body, 4, 16, std::nullopt, this));
}

// The count includes dividers: three rows make five items. Only zero matters here, so the first
// row gets no divider and no map entry.
void SettingsSection::addRow(QWidget* row) {
  if (rows_->count() > 0) {
    // The line between two rows starts and ends with their text, not the card's edge.
    auto* gap = new QWidget;
    auto* inset = new QHBoxLayout(gap);
    inset->setContentsMargins(16, 0, 16, 0);
    auto* line = new QFrame(gap);
    setThemeRole(line, kRoleDivider);
    line->setFrameShape(QFrame::HLine);
    line->setFixedHeight(1);
    inset->addWidget(line);
    // The gap was created without a parent; adding it to the layout gives it one, and with that an
    // owner.
    rows_->addWidget(gap);
    dividers_[row] = gap;
  }
  rows_->addWidget(row);
}

void SettingsSection::setRowShown(QWidget* row, bool shown) {
  row->setVisible(shown);
  // Uses find rather than indexing, since the first row has no entry and indexing would insert a
  // null divider.
  if (const auto it = dividers_.find(row); it != dividers_.end()) it->second->setVisible(shown);
}

QLabel* settingsRowIcon(Glyph glyph, QWidget* parent) {
  auto* icon = new QLabel(parent);
  // Without a parent there is no screen ratio to ask for, so the pixmap is drawn at 1.0.
  const qreal ratio = parent ? parent->devicePixelRatioF() : 1.0;
  QPixmap pixmap = tintedGlyph(glyph, toQColor(AppPalette::of().brand), kIconSide, 20, 0.12, ratio, 10);
  icon->setPixmap(pixmap);
  icon->setFixedSize(kIconSide, kIconSide);
  return icon;
}

// Both output pointers are written unconditionally, so callers must pass valid addresses. The
// labels belong to the returned widget and live only as long as it does.
QWidget* settingsRowTexts(const QString& key, const QString& title, const QString& subtitle, QWidget* parent,
                          PlainTextLabel** titleLabel, PlainTextLabel** subtitleLabel) {
  const AppPalette palette = AppPalette::of();
  auto* texts = new QWidget(parent);
  auto* column = new QVBoxLayout(texts);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  auto* heading = new PlainTextLabel(title, 2, texts);
  heading->setObjectName(key + QStringLiteral("_title"));
  styleLabel(heading, palette.textPrimary, 15, 500);
  auto* detail = new PlainTextLabel(subtitle, kSubtitleLines, texts);
  detail->setObjectName(key + QStringLiteral("_subtitle"));
  styleLabel(detail, palette.textSecondary, 13, 400);
  detail->setVisible(!subtitle.isEmpty());
  column->addWidget(heading);
  column->addWidget(detail);
  *titleLabel = heading;
  *subtitleLabel = detail;
  return texts;
}

// The face is needed twice, by the base class and by the constructor body, so it is made first and
// passed to the private constructor.
SettingsNavigationRow::SettingsNavigationRow(const QString& key, Glyph icon, std::function<void()> action,
                                             const QString& subtitle, const QString& title, QWidget* parent, Look look)
    : SettingsNavigationRow(rowFace(nullptr), key, icon, std::move(action), subtitle, title, parent, look) {}

SettingsNavigationRow::SettingsNavigationRow(QWidget* face, const QString& key, Glyph icon, std::function<void()> action,
                                             const QString& subtitle, const QString& title, QWidget* parent, Look look)
    : PressableSurface(face, surfaceOptions(std::move(action), look), parent) {
  setObjectName(key);
  auto* row = static_cast<QHBoxLayout*>(face->layout());
  row->addWidget(settingsRowIcon(icon, face), 0, Qt::AlignTop);
  // Fills title_ and subtitle_, which updateSpokenLabel reads below; calling that earlier would
  // dereference null.
  row->addWidget(settingsRowTexts(key, title, subtitle, face, &title_, &subtitle_), 1);
  auto* mark = new QLabel(face);
  mark->setObjectName(key + QStringLiteral("_trailing"));
  // Read once at construction. The flag derived from it is true only for a chevron in a
  // right-to-left layout; other marks get false in both directions.
  const bool rightToLeft = layoutDirection() == Qt::RightToLeft;
  mark->setPixmap(glyphPixmap(look.trailing, toQColor(AppPalette::of().textMuted), 18, devicePixelRatioF(),
                              look.trailing == Glyph::chevron && rightToLeft));
  mark->setFixedSize(18, 18);
  row->addWidget(mark, 0, Qt::AlignVCenter);
  updateSpokenLabel();
}

PressableSurface::Options SettingsNavigationRow::surfaceOptions(std::function<void()> action, const Look& look) {
  Options options;
  // Must be tested before the move on the next line, which leaves action in an unspecified state.
  options.enabled = static_cast<bool>(action);
  options.onTap = std::move(action);
  options.disabledOpacity = look.disabledOpacity;
  options.cornerRadius = 12;
  return options;
}

QString SettingsNavigationRow::title() const { return title_->fullText(); }
QString SettingsNavigationRow::subtitle() const { return subtitle_->fullText(); }

void SettingsNavigationRow::setSubtitle(const QString& subtitle) {
  subtitle_->setFullText(subtitle);
  subtitle_->setVisible(!subtitle.isEmpty());
  // Comes after the new text is set, because the spoken label is rebuilt from what the labels
  // hold.
  updateSpokenLabel();
}

// "Language" with "English" gives "Language. English"; with an empty subtitle it is just
// "Language", without a trailing separator.
void SettingsNavigationRow::updateSpokenLabel() {
  setAccessibleName(subtitle_->fullText().isEmpty() ? title_->fullText()
                                                    : title_->fullText() + QStringLiteral(". ") + subtitle_->fullText());
}

SettingsToggleRow::SettingsToggleRow(const QString& key, Glyph icon, Change onChange, const QString& subtitle,
                                     const QString& title, bool value, QWidget* parent)
    : QWidget(parent) {
  setObjectName(key);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 12, 16, 12);
  row->setSpacing(14);
  row->addWidget(settingsRowIcon(icon, this), 0, Qt::AlignTop);
  // Needed only to receive the title label, which this row doesn't use again.
  PlainTextLabel* heading = nullptr;
  row->addWidget(settingsRowTexts(key, title, subtitle, this, &heading, &subtitle_), 1);
  switch_ = new QCheckBox(this);
  switch_->setObjectName(key + QStringLiteral("_switch"));
  setThemeRole(switch_, kRoleSwitch);
  switch_->setAccessibleName(title);
  switch_->setChecked(value);
  row->addWidget(switch_, 0, Qt::AlignVCenter);
  // Only the user's own change reaches the action; setValue moves the switch silently.
  connect(switch_, &QCheckBox::clicked, this, [this](bool checked) {
    if (onChange_) onChange_(checked);
  });
  // Runs once switch_ exists, since it also sets the enabled state. The click handler reads
  // onChange_ at the time of the click, so a later replacement needs no new connection.
  setChangeAction(std::move(onChange));
}

bool SettingsToggleRow::value() const { return switch_->isChecked(); }

void SettingsToggleRow::setValue(bool value) {
  if (switch_->isChecked() != value) switch_->setChecked(value);
}

void SettingsToggleRow::setChangeAction(Change onChange) {
  onChange_ = std::move(onChange);
  // Tests the member, not the parameter, which has just been moved from. An empty action disables
  // the switch but leaves its value as it was.
  switch_->setEnabled(static_cast<bool>(onChange_));
}

QString SettingsToggleRow::subtitle() const { return subtitle_->fullText(); }

// The switch's accessible name is the title alone, so it needs no update here, unlike in the
// navigation row.
void SettingsToggleRow::setSubtitle(const QString& subtitle) {
  subtitle_->setFullText(subtitle);
  subtitle_->setVisible(!subtitle.isEmpty());
}

}  // namespace kq
