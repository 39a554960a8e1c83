/*
 * Builds the row cards from labels and wrapping chips, and derives their texts from raw row
 * values. Each concrete card only runs a constructor: the base sets up the frame and an empty
 * column, then the add calls append lines, so their order is the order on screen. Value and tag
 * chips sit in a holder widget with a flow layout that computes its height from the width it gets.
 * Mouse and key events on the card both end in the one tap callback passed in at construction.
 */
#include "client/bundles/ui/phase_c_tiles.h"

#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLayout>
#include <QtWidgets/QVBoxLayout>

#include <map>
#include <memory>

#include "client/ui_kit/controls/control_palette.h"

namespace kq {
namespace {

QString tileText(const std::string& text) { return QString::fromStdString(text); }

// Chips side by side, wrapping onto further lines when the width runs out.
class ChipFlow : public QLayout {
 public:
  // The placing code starts at the rectangle's corner and does not subtract margins, so they are
  // set to zero here.
  ChipFlow(QWidget* parent, int spacing, int lineSpacing) : QLayout(parent), spacing_(spacing), lineSpacing_(lineSpacing) {
    setContentsMargins(0, 0, 0, 0);
  }
  // The layout owns its items, but not the chip widgets, which belong to their parent. takeAt
  // returns null once the list is empty, which ends the loop.
  ~ChipFlow() override {
    while (QLayoutItem* item = takeAt(0)) delete item;
  }
  void addItem(QLayoutItem* item) override { items_.push_back(item); }
  int count() const override { return static_cast<int>(items_.size()); }
  // Qt walks a layout by raising the index until it gets null, so an index out of range must give
  // null.
  QLayoutItem* itemAt(int index) const override {
    return index >= 0 && index < count() ? items_[static_cast<size_t>(index)] : nullptr;
  }
  // Hands the item over to the caller, who must then delete it; later items move down by one
  // index.
  QLayoutItem* takeAt(int index) override {
    if (index < 0 || index >= count()) return nullptr;
    QLayoutItem* item = items_[static_cast<size_t>(index)];
    items_.erase(items_.begin() + index);
    return item;
  }
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  // A dry run of the same placing code with nothing moved, so the height reported always matches
  // the lines setGeometry will produce for that width.
  int heightForWidth(int width) const override { return place(QRect(0, 0, width, 0), false); }
  QSize sizeHint() const override { return minimumSize(); }
  // The widest and the tallest chip, not their sum, so the layout may shrink to one chip per line.
  // Minimum sizes of 40x18 and 70x16 give 70x18.
  QSize minimumSize() const override {
    QSize size;
    for (QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
    return size;
  }
  void setGeometry(const QRect& rect) override {
    QLayout::setGeometry(rect);
    place(rect, true);
  }

 private:
  // Walks the chips left to right and returns the total height used. It moves them only if apply
  // is set. With no items the result is 0.
  int place(const QRect& rect, bool apply) const {
    int x = rect.x();
    int y = rect.y();
    int lineHeight = 0;
    for (QLayoutItem* item : items_) {
      const QSize hint = item->sizeHint();
      // right() is one less than x plus width, hence the + 1. The first test keeps a chip wider
      // than the whole line from wrapping off an empty line. At width 100 and spacing 6, three
      // chips of 40 start at 0, 46 and 92; the last would end at 132, so it moves to the next
      // line.
      if (x > rect.x() && x + hint.width() > rect.right() + 1) {
        x = rect.x();
        y += lineHeight + lineSpacing_;
        lineHeight = 0;
      }
      if (apply) item->setGeometry(QRect(QPoint(x, y), hint));
      x += hint.width() + spacing_;
      lineHeight = std::max(lineHeight, hint.height());
    }
    // The last line has not been added to y yet. Two lines of 18 with a line spacing of 4 give 22
    // + 18 = 40.
    return y + lineHeight - rect.y();
  }

  std::vector<QLayoutItem*> items_;
  int spacing_;
  int lineSpacing_;
};

QLabel* valueChip(const std::string& label, const std::string& value, QWidget* parent) {
  const AppPalette palette = AppPalette::of();
  auto* chip = new QLabel(parent);
  chip->setObjectName(QStringLiteral("phase_c_value_chip"));
  chip->setTextFormat(Qt::RichText);
  // Label and value are escaped because the chip is rich text and a "<" would otherwise be read as
  // markup. The two-argument arg fills both places in one pass, so a "%2" inside the label is not
  // replaced.
  chip->setText(QStringLiteral("%1: <span style=\"font-family: monospace; font-weight: 600;\">%2</span>")
                    .arg(tileText(label).toHtmlEscaped(), tileText(value).toHtmlEscaped()));
  // The plain text, since text() of this label returns the markup.
  chip->setAccessibleName(tileText(label + ": " + value));
  chip->setStyleSheet(QStringLiteral("QLabel { font-size: 11px; color: %1; background: %2; border-radius: 8px; padding: 1px 6px; }")
                          .arg(cssColor(palette.textPrimary), cssColor(palette.textSecondary, 0.1)));
  return chip;
}

QLabel* tagChip(const std::string& text, QWidget* parent) {
  const AppPalette palette = AppPalette::of();
  auto* chip = new QLabel(tileText(text), parent);
  chip->setObjectName(QStringLiteral("phase_c_tag_chip"));
  chip->setStyleSheet(
      QStringLiteral("QLabel { font-family: monospace; font-size: 11px; color: %1; border: 1px solid %2; border-radius: 8px; "
                     "padding: 1px 6px; }")
          .arg(cssColor(palette.textSecondary), cssColor(palette.border)));
  return chip;
}

QLabel* smallText(const std::string& text, const char* key, QWidget* parent) {
  auto* label = new QLabel(tileText(text), parent);
  label->setObjectName(QString::fromLatin1(key));
  label->setStyleSheet(QStringLiteral("QLabel { font-size: 11px; color: %1; }").arg(cssColor(AppPalette::of().textMuted)));
  return label;
}

// The table's pairs hold English first, Chinese second. The match is exact and case-sensitive, and
// a kind not in the table is returned as it came, so it still shows up on the card.
std::string labelOf(const std::map<std::string, std::pair<const char*, const char*>>& table, const std::string& kind,
                    bool chinese) {
  if (kind.empty()) return chinese ? "(未知)" : "(unknown)";
  auto found = table.find(kind);
  if (found == table.end()) return kind;
  return chinese ? found->second.second : found->second.first;
}

}  // namespace

// Zero and negative times count as unknown, and a start later than now shows the raw number
// instead of a negative span. Otherwise the largest unit that fits is used and the rest is cut
// off: 3599 seconds give 3599 / 60 = "59m", 3600 give "1h".
std::string formatActiveSince(std::int64_t activeSinceUnix, std::int64_t nowUnix, bool chinese) {
  if (activeSinceUnix <= 0) return chinese ? "激活时间未知" : "Active since: unknown";
  const std::int64_t d = nowUnix - activeSinceUnix;
  if (d < 0) return (chinese ? "激活时刻: " : "Active since (unix): ") + std::to_string(activeSinceUnix);
  std::string span;
  if (d < 60) {
    span = std::to_string(d) + (chinese ? "秒" : "s");
  } else if (d < 3600) {
    span = std::to_string(d / 60) + (chinese ? "分钟" : "m");
  } else if (d < 86400) {
    span = std::to_string(d / 3600) + (chinese ? "小时" : "h");
  } else {
    span = std::to_string(d / 86400) + (chinese ? "天" : "d");
  }
  return (chinese ? "已激活 " : "Active for ") + span;
}

std::string personaKindLabel(const std::string& kind, bool chinese) {
  static const std::map<std::string, std::pair<const char*, const char*>> kLabels{
      {"interactive_messaging", {"Interactive messaging", "即时通讯"}},
      {"short_video_like", {"Short video-like", "短视频"}},
      {"social_feed_like", {"Social feed-like", "社交信息流"}},
      {"background_sync", {"Background sync", "后台同步"}},
      {"voice_call_like", {"Voice call-like", "语音通话"}},
      {"low_latency", {"Low latency", "低延迟"}},
      {"battery_saver", {"Battery saver", "省电"}},
      {"lossy_network", {"Lossy network", "弱网络"}}};
  return labelOf(kLabels, kind, chinese);
}

Glyph personaKindIcon(const std::string& kind) {
  static const std::map<std::string, Glyph> kIcons{
      {"interactive_messaging", Glyph::more}, {"short_video_like", Glyph::arrowDown}, {"social_feed_like", Glyph::layers},
      {"background_sync", Glyph::refresh},    {"voice_call_like", Glyph::globe},      {"low_latency", Glyph::bolt},
      {"battery_saver", Glyph::gauge},        {"lossy_network", Glyph::cloudOff}};
  auto found = kIcons.find(kind);
  // None of the known kinds uses the circle, so it marks an empty or unlisted kind unmistakably.
  return found == kIcons.end() ? Glyph::circle : found->second;
}

std::string schedulerKindLabel(const std::string& kind, bool chinese) {
  static const std::map<std::string, std::pair<const char*, const char*>> kLabels{
      {"kelvora_bandit", {"Kelvora bandit", "Kelvora 多臂赌博机"}},
      {"round_robin", {"Round robin", "轮询"}},
      {"weighted_random", {"Weighted random", "加权随机"}},
      {"sticky_by_session", {"Sticky by session", "会话粘性"}},
      {"latency_priority", {"Latency priority", "延迟优先"}}};
  return labelOf(kLabels, kind, chinese);
}

PhaseCTile::PhaseCTile(const std::string& key, std::function<void()> onTap, QWidget* parent)
    : QFrame(parent), onTap_(std::move(onTap)), column_(new QVBoxLayout(this)) {
  setObjectName(tileText(key));
  setCursor(Qt::PointingHandCursor);
  // Lets the card take focus by Tab as well as by click; without focus no key presses would arrive
  // here.
  setFocusPolicy(Qt::StrongFocus);
  setAccessibleName(tileText(key));
  const AppPalette palette = AppPalette::of();
  // A property selector: the card's key is the row's id, which need not be a valid selector.
  setProperty("phaseCTile", true);
  // QLabel derives from QFrame, so a bare QFrame selector would also draw borders around the
  // labels inside. The property is set beforehand because Qt does not re-evaluate such selectors
  // by itself when a property changes later.
  setStyleSheet(QStringLiteral("QFrame[phaseCTile=\"true\"] { background: %1; border: 1px solid %2; border-radius: 10px; }\n"
                               "QFrame[phaseCTile=\"true\"]:hover { background: %3; }")
                    .arg(cssColor(palette.textSecondary, 0.04), cssColor(palette.border), cssColor(palette.textSecondary, 0.08)));
  column_->setContentsMargins(12, 10, 12, 10);
  // No common spacing: each add call puts in its own gap, so a part that is left out leaves no
  // hole.
  column_->setSpacing(0);
}

void PhaseCTile::addIdLine(const std::string& id, std::int64_t schemaVersion, std::int64_t sequence, bool chinese,
                           const std::string& under, const Glyph* icon) {
  auto* line = new QHBoxLayout();
  line->setSpacing(6);
  // The glyph is read only during this call, so the caller may pass the address of a local, as
  // FlowPersonaTile does.
  if (icon) {
    auto* mark = new QLabel(this);
    mark->setObjectName(QStringLiteral("phase_c_row_icon"));
    mark->setPixmap(glyphPixmap(*icon, toQColor(AppPalette::of().accent), 18, devicePixelRatioF()));
    line->addWidget(mark, 0, Qt::AlignTop);
  }
  auto* names = new QVBoxLayout();
  names->setSpacing(2);
  auto* idText = new QLabel(tileText(id.empty() ? (chinese ? "(无 ID)" : "(no id)") : id), this);
  idText->setObjectName(QStringLiteral("phase_c_row_id"));
  idText->setStyleSheet(QStringLiteral("QLabel { font-family: monospace; font-weight: 600; font-size: 13px; color: %1; }")
                            .arg(cssColor(AppPalette::of().textPrimary)));
  names->addWidget(idText);
  if (!under.empty()) names->addWidget(smallText(under, "phase_c_row_kind", this));
  // The stretch of 1 gives the names all spare width and pushes the two chips to the right edge.
  // Top alignment keeps them level with the id when a second line is below it.
  line->addLayout(names, 1);
  line->addWidget(valueChip("v", std::to_string(schemaVersion), this), 0, Qt::AlignTop);
  line->addWidget(valueChip("seq", std::to_string(sequence), this), 0, Qt::AlignTop);
  column_->addLayout(line);
}

void PhaseCTile::addActiveLine(std::int64_t activeSinceUnix, std::int64_t nowUnix, bool chinese) {
  column_->addSpacing(6);
  column_->addWidget(smallText(formatActiveSince(activeSinceUnix, nowUnix, chinese), "phase_c_row_active", this));
}

void PhaseCTile::addValueChips(const std::vector<std::pair<std::string, std::string>>& chips) {
  column_->addSpacing(8);
  auto* holder = new QWidget(this);
  holder->setObjectName(QStringLiteral("phase_c_value_chips"));
  // Passing the holder to the constructor installs the layout there, so the card's column sees a
  // single widget whose height depends on its width.
  auto* flow = new ChipFlow(holder, 6, 4);
  for (const auto& [label, value] : chips) flow->addWidget(valueChip(label, value, holder));
  column_->addWidget(holder);
}

void PhaseCTile::addTags(const std::string& caption, const std::vector<std::string>& tags) {
  // Returns before any spacing is added, so a row without tags gets neither caption nor gap.
  if (tags.empty()) return;
  column_->addSpacing(8);
  column_->addWidget(smallText(caption, "phase_c_row_tags_caption", this));
  column_->addSpacing(4);
  auto* holder = new QWidget(this);
  holder->setObjectName(QStringLiteral("phase_c_tag_chips"));
  auto* flow = new ChipFlow(holder, 6, 4);
  for (const std::string& tag : tags) flow->addWidget(tagChip(tag, holder));
  column_->addWidget(holder);
}

void PhaseCTile::mouseReleaseEvent(QMouseEvent* event) {
  // Only a left release inside the card counts, so dragging out before letting go cancels the tap.
  // Clicks on the child labels arrive here too, as plain labels ignore mouse events and Qt passes
  // them up to the parent.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap_) onTap_();
  QFrame::mouseReleaseEvent(event);
}

// A handled key returns without the base call, so the event stays accepted and does not travel to
// the parent. Other keys, or a card without a callback, go to the base class.
void PhaseCTile::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) && onTap_) {
    onTap_();
    return;
  }
  QFrame::keyPressEvent(event);
}

// With an empty id the object name is just the prefix, and the id line shows the placeholder
// instead.
ProtocolTemplateTile::ProtocolTemplateTile(const ProtocolTemplateRow& row, std::int64_t nowUnix, bool chinese,
                                           std::function<void()> onTap, QWidget* parent)
    : PhaseCTile("protocol_template_row_" + row.templateId, std::move(onTap), parent) {
  addIdLine(row.templateId, row.schemaVersion, row.sequence, chinese);
  addActiveLine(row.activeSinceUnix, nowUnix, chinese);
  addTags(chinese ? "所需能力:" : "Required capabilities:", row.requiredCapabilities);
}

PacketTemplateTile::PacketTemplateTile(const PacketTemplateRow& row, std::int64_t nowUnix, bool chinese,
                                       std::function<void()> onTap, QWidget* parent)
    : PhaseCTile("packet_template_row_" + row.templateId, std::move(onTap), parent) {
  addIdLine(row.templateId, row.schemaVersion, row.sequence, chinese);
  addActiveLine(row.activeSinceUnix, nowUnix, chinese);
  // An empty mode becomes "?", so both chips are present on every packet card.
  auto shown = [](const std::string& mode) { return mode.empty() ? std::string("?") : mode; };
  addValueChips({{chinese ? "记录" : "record", shown(row.recordSizeMode)}, {chinese ? "填充" : "padding", shown(row.paddingMode)}});
  addTags(chinese ? "适用于:" : "Applies to:", row.appliesTo);
}

FlowPersonaTile::FlowPersonaTile(const FlowPersonaRow& row, std::int64_t nowUnix, bool chinese, std::function<void()> onTap,
                                 QWidget* parent)
    : PhaseCTile("flow_persona_row_" + row.personaId, std::move(onTap), parent) {
  const Glyph icon = personaKindIcon(row.personaKind);
  // An empty kind yields the "(unknown)" label, not an empty text, so the kind line appears in
  // that case too.
  addIdLine(row.personaId, row.schemaVersion, row.sequence, chinese, personaKindLabel(row.personaKind, chinese), &icon);
  addActiveLine(row.activeSinceUnix, nowUnix, chinese);
  addTags(chinese ? "绑定到出站:" : "Bound to outbounds:", row.appliesToOutboundTags);
}

// The one card without a tag list; the candidates are shown as a count only.
ScenarioPolicyTile::ScenarioPolicyTile(const ScenarioPolicyRow& row, std::int64_t nowUnix, bool chinese,
                                       std::function<void()> onTap, QWidget* parent)
    : PhaseCTile("scenario_policy_row_" + row.policyId, std::move(onTap), parent) {
  addIdLine(row.policyId, row.schemaVersion, row.sequence, chinese);
  addActiveLine(row.activeSinceUnix, nowUnix, chinese);
  addValueChips({{chinese ? "调度" : "scheduler", schedulerKindLabel(row.schedulerKind, chinese)},
                 {chinese ? "候选" : "candidates", std::to_string(row.candidateCount)}});
}

}  // namespace kq
