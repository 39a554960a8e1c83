/*
 * Turns a list of default rule groups into a card: a foldable header, a summary and a row for each
 * group. The constructor keeps the parts and builds all the widgets once, so changed groups, texts
 * or copying marks need a new card. A tap, a copy, a switch or a fold goes out through the
 * callbacks in parts_, which may each be left empty. The glyph and the label of a row read the
 * same normalised category, but fall back differently when they do not know it.
 */
#include "client/rule_subscriptions/ui/airport_default_rules_card.h"

#include <QtGui/QMouseEvent>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>

#include "client/foundation/text/strings.h"
#include "client/foundation/ui/glyphs.h"
#include "client/rule_subscriptions/default_rule_group.h"
#include "client/rule_subscriptions/ui/rule_screen_labels.h"
#include "client/rule_subscriptions/ui/rule_summary_formats.h"
#include "client/ui_kit/controls/background_aware_spinner.h"
#include "client/ui_kit/controls/bordered_cards.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/plain_text_label.h"
#include "client/ui_kit/theme/app_style_sheet.h"

namespace kq {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

std::string pick(bool chinese, const char* zh, const char* en) { return chinese ? zh : en; }

// Case and outer spaces do not count: " Block " reads as "block". A missing category matches none
// of the names tested below and takes the caller's fallback.
std::string category(const RuleSubscription& group) { return toLowerAscii(trimmed(group.category.value_or(""))); }

// The default action plays no part here, unlike in ruleCategoryLabel: a "media" group gets the
// layers glyph while its label still names an action.
Glyph categoryGlyph(const RuleSubscription& group) {
  const std::string c = category(group);
  if (c == "direct" || c == "cn_direct") return Glyph::route;
  if (c == "block" || c == "reject") return Glyph::blocked;
  if (c == "proxy") return Glyph::globe;
  if (c == "private_ip") return Glyph::cloudOff;
  return Glyph::layers;
}

// A local count wins whenever it is present, even when it is 0; the other figure serves only when
// there is none. The size below follows the same rule.
std::int64_t entriesOf(const RuleSubscription& g) { return g.localEntryCount.value_or(g.entryCount); }
std::int64_t sizeOf(const RuleSubscription& g) { return g.localSizeBytes.value_or(g.sizeBytes); }

// The group's details answer a tap anywhere.
class TapBlock : public QWidget {
 public:
  // onTap is called without a test, so it must not be empty; buildRow passes a lambda that tests
  // parts_.open itself.
  explicit TapBlock(std::function<void()> onTap) : onTap_(std::move(onTap)) { setCursor(Qt::PointingHandCursor); }

 protected:
  // Acts on the release, and only inside the widget, so a press dragged off the details before
  // letting go opens nothing.
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) onTap_();
  }

 private:
  std::function<void()> onTap_;
};

// The details and the actions side by side from kWideRow, else the actions on a line below,
// at the end.
class GroupRow : public QWidget {
 public:
  // Both widgets arrive without a parent; adding them to this layout makes the row their parent
  // and owner. The stretch of 1 gives the details all the spare width.
  GroupRow(QWidget* details, QWidget* actions, QWidget* parent) : QWidget(parent), actions_(actions) {
    layout_ = new QBoxLayout(QBoxLayout::LeftToRight, this);
    layout_->setContentsMargins(0, 8, 0, 8);
    layout_->addWidget(details, 1);
    layout_->addWidget(actions, 0, Qt::AlignVCenter);
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    const bool wide = width() >= AirportDefaultRulesCard::kWideRow;
    const auto direction = wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    // The layout is touched only when the width crosses the limit: 499 stacks the two, 500 puts
    // them on one line. The alignment has to change along with the direction, from centred on the
    // line to the trailing end of the line below.
    if (layout_->direction() != direction) {
      layout_->setDirection(direction);
      layout_->setAlignment(actions_, wide ? Qt::AlignVCenter : Qt::AlignTrailing);
    }
    QWidget::resizeEvent(event);
  }

 private:
  QBoxLayout* layout_;
  QWidget* actions_;
};

}  // namespace

// The category decides first and the default action only when the category is not known: "media"
// with a default of reject reads "Block". The direct case leaves the switch for the last return,
// which also takes a value outside the cases.
std::string ruleCategoryLabel(const RuleSubscription& group, bool chinese) {
  const std::string c = category(group);
  if (c == "direct") return pick(chinese, "直连", "Direct");
  if (c == "block" || c == "reject") return pick(chinese, "拦截", "Block");
  if (c == "proxy") return pick(chinese, "代理", "Proxy");
  if (c == "cn_direct") return pick(chinese, "中国直连", "CN direct");
  if (c == "private_ip") return pick(chinese, "私有地址", "Private IP");
  switch (group.defaultAction) {
    case RuleSubscriptionAction::proxy: return pick(chinese, "代理", "Proxy");
    case RuleSubscriptionAction::reject: return pick(chinese, "拦截", "Block");
    case RuleSubscriptionAction::direct: break;
  }
  return pick(chinese, "直连", "Direct");
}

std::string airportDefaultRulesSummary(const std::vector<RuleSubscription>& groups, bool chinese) {
  std::int64_t total = 0;
  std::size_t enabled = 0;
  for (const RuleSubscription& g : groups) {
    total += entriesOf(g);
    enabled += g.enabled ? 1 : 0;
  }
  // Zero is tested before equality with the size, so an empty list reads as all disabled, not all
  // enabled. Two groups of 1200 and 3 entries with one of them on give "2 groups · 1,203 rules ·
  // Partially enabled".
  const std::string state = enabled == 0               ? pick(chinese, "全部停用", "All disabled")
                            : enabled == groups.size() ? pick(chinese, "全部启用", "All enabled")
                                                       : pick(chinese, "部分启用", "Partially enabled");
  return std::to_string(groups.size()) + pick(chinese, " 类 · ", " groups · ") + formatThousands(total) +
         pick(chinese, " 条 · ", " rules · ") + state;
}

// expanded_ reads parts_ and not parts, which has been moved from by then. This relies on parts_
// being declared before expanded_ in the class.
AirportDefaultRulesCard::AirportDefaultRulesCard(AirportDefaultRulesCardParts parts, QWidget* parent)
    : QFrame(parent), parts_(std::move(parts)), expanded_(parts_.expanded) {
  setObjectName(QStringLiteral("airport_default_rules_card"));
  const bool zh = parts_.chinese;
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);

  const QString title = q(pick(zh, "机场默认规则", "Airport default rules"));
  auto* header = new QToolButton(content);
  header->setObjectName(QStringLiteral("airport_default_rules_expansion"));
  header->setAccessibleName(title);
  header->setToolButtonStyle(Qt::ToolButtonTextOnly);
  header->setAutoRaise(true);
  header->setText(title);
  QFont headerFont = header->font();
  headerFont.setPixelSize(15);
  headerFont.setWeight(QFont::DemiBold);
  header->setFont(headerFont);
  header->setCheckable(true);
  // Set before the handler is connected, so the opening state is not reported through
  // expandedChanged.
  header->setChecked(expanded_);
  QObject::connect(header, &QToolButton::toggled, this, [this](bool on) {
    setExpanded(on);
    if (parts_.expandedChanged) parts_.expandedChanged(on);
  });
  column->addWidget(header, 0, Qt::AlignLeading);

  auto* summary = new PlainTextLabel(q(airportDefaultRulesSummary(parts_.groups, zh)), 2, content);
  summary->setObjectName(QStringLiteral("airport_default_rules_summary"));
  tintRuleText(summary, AppPalette::of().textSecondary);
  column->addWidget(summary);

  // The rows have a widget of their own, so folding hides this one widget and the rows keep their
  // state.
  body_ = new QWidget(content);
  body_->setObjectName(QStringLiteral("airport_default_rules_body"));
  column->addWidget(body_);
  buildBody();
  body_->setVisible(expanded_);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new RuleSectionCard(content, {16, 12, 16, 12}, 12, this));
}

// Shows or hides the rows already built. It does not call expandedChanged; the header's handler
// does that after calling this.
void AirportDefaultRulesCard::setExpanded(bool expanded) {
  expanded_ = expanded;
  body_->setVisible(expanded_);
}

// Meant to run once, from the constructor: Qt does not install a second layout on a widget that
// already has one.
void AirportDefaultRulesCard::buildBody() {
  auto* rows = new QVBoxLayout(body_);
  rows->setContentsMargins(0, 4, 0, 0);
  rows->setSpacing(0);
  if (parts_.groups.empty()) {
    QLabel* none = plainRuleLabel(q(pick(parts_.chinese, "暂无机场默认规则组", "No airport default groups")), body_, 13);
    none->setObjectName(QStringLiteral("airport_default_rules_empty"));
    rows->addWidget(none);
    return;
  }
  for (std::size_t i = 0; i < parts_.groups.size(); ++i) {
    // A divider goes before each row but the first, so three groups get two.
    if (i) {
      auto* divider = new QFrame(body_);
      divider->setFrameShape(QFrame::HLine);
      divider->setObjectName(QStringLiteral("airport_default_rules_divider"));
      rows->addWidget(divider);
    }
    rows->addWidget(buildRow(parts_.groups[i]));
  }
}

QWidget* AirportDefaultRulesCard::buildRow(const RuleSubscription& group) {
  const bool zh = parts_.chinese;
  const AppPalette palette = AppPalette::of();
  const std::string id = defaultGroupIdOf(group);
  // The object names of the row and its parts start with this key, so a group's controls can be
  // found by its id: "airport_direct" gives "airport_default_group_airport_direct_switch" for its
  // switch.
  const QString key = QStringLiteral("airport_default_group_") + q(id);
  const std::string name = trimmed(group.name).empty() ? pick(zh, "未命名规则组", "Unnamed rule group") : group.name;

  // The handler keeps its own copy of the group, so the callback gets it as it was when the row
  // was built. The copy and switch handlers below do the same.
  auto* details = new TapBlock([this, group] {
    if (parts_.open) parts_.open(group);
  });
  details->setObjectName(key + QStringLiteral("_details"));
  details->setAccessibleName(q(pick(zh, "查看", "Open ") + name));
  auto* detailRow = new QHBoxLayout(details);
  detailRow->setContentsMargins(0, 0, 0, 0);
  auto* mark = new QLabel(details);
  mark->setPixmap(glyphPixmap(categoryGlyph(group), toQColor(palette.brand), 20, devicePixelRatioF()));
  detailRow->addWidget(mark, 0, Qt::AlignTop);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(2);
  auto* titleLine = new QHBoxLayout;
  auto* title = new PlainTextLabel(q(name), 2, details);
  title->setObjectName(key + QStringLiteral("_name"));
  QFont titleFont = title->font();
  titleFont.setPixelSize(14);
  titleFont.setWeight(QFont::DemiBold);
  title->setFont(titleFont);
  titleLine->addWidget(title, 1);
  QLabel* chip = plainRuleLabel(q(ruleCategoryLabel(group, zh)), details, 11);
  chip->setObjectName(key + QStringLiteral("_category"));
  tintRuleText(chip, palette.brand);
  titleLine->addWidget(chip);
  lines->addLayout(titleLine);
  // An absent or blank description adds no label, so it leaves no empty line in the row.
  if (const std::string description = trimmed(group.description.value_or("")); !description.empty()) {
    auto* about = new PlainTextLabel(q(description), 2, details);
    about->setObjectName(key + QStringLiteral("_description"));
    tintRuleText(about, palette.textSecondary);
    lines->addWidget(about);
  }
  QLabel* count = plainRuleLabel(
      q(formatThousands(entriesOf(group)) + pick(zh, " 条 · ", " rules · ") + formatGroupSize(sizeOf(group))), details, 12);
  count->setObjectName(key + QStringLiteral("_count"));
  tintRuleText(count, palette.textSecondary);
  lines->addWidget(count);
  detailRow->addLayout(lines, 1);

  auto* actions = new QWidget;
  auto* actionRow = new QHBoxLayout(actions);
  actionRow->setContentsMargins(0, 0, 0, 0);
  // The ids in copying must have the form defaultGroupIdOf gives, or the row is not seen as busy.
  // A busy row has its button disabled and a spinner in place of the icon.
  const bool busy = parts_.copying.contains(id);
  auto* copy = new QPushButton(q(busy ? pick(zh, "复制中...", "Copying...") : pick(zh, "复制并修改", "Copy and edit")), actions);
  copy->setObjectName(key + QStringLiteral("_copy"));
  setThemeRole(copy, kRoleText);
  copy->setEnabled(!busy);
  if (busy) {
    actionRow->addWidget(new BackgroundAwareSpinner(actions));
  } else {
    copy->setIcon(glyphIcon(Glyph::copy, toQColor(palette.brand), 16));
  }
  QObject::connect(copy, &QPushButton::clicked, this, [this, group] {
    if (parts_.copy) parts_.copy(group);
  });
  actionRow->addWidget(copy);
  auto* toggle = new QCheckBox(actions);
  toggle->setObjectName(key + QStringLiteral("_switch"));
  setThemeRole(toggle, kRoleSwitch);
  toggle->setAccessibleName(q(pick(zh, "启用", "Enable ") + name));
  // Set before the handler is connected: setChecked emits toggled on a change, so a group already
  // on would otherwise call parts_.toggle while the card is being built.
  toggle->setChecked(group.enabled);
  // A group that does not say whether it can be switched counts as switchable; an unknown source
  // locks the switch whatever toggleable says.
  toggle->setEnabled(group.source != RuleSubscriptionSource::unknown && group.toggleable.value_or(true));
  // Toggled, not clicked: an assistive tool's toggle action switches the box without a click.
  QObject::connect(toggle, &QCheckBox::toggled, this, [this, group](bool on) {
    if (parts_.toggle) parts_.toggle(group, on);
  });
  actionRow->addWidget(toggle);

  auto* row = new GroupRow(details, actions, body_);
  row->setObjectName(key);
  return row;
}

}  // namespace kq
