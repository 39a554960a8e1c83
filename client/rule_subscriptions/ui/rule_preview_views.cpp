/*
 * Builds two read-only pieces of the rule preview: a header row and a framed strip of action
 * counts. Both turn numbers into text through the shared formatters and make labels with
 * plainRuleLabel. The caller chooses the language with `chinese`, so neither function looks it up,
 * and nothing updates after building: new data needs new widgets. Object names are the handles by
 * which the pieces can be found.
 */
#include "client/rule_subscriptions/ui/rule_preview_views.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "client/rule_subscriptions/ui/rule_screen_labels.h"
#include "client/rule_subscriptions/ui/rule_summary_formats.h"
#include "client/ui_kit/controls/bordered_cards.h"
#include "client/ui_kit/controls/control_palette.h"

namespace kq {

QWidget* buildRulePreviewHeader(const RuleSubscriptionPreview& preview, bool chinese, QWidget* parent) {
  const AppPalette palette = AppPalette::of();
  auto* row = new QWidget(parent);
  row->setObjectName(QStringLiteral("rule_preview_header"));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  // With 1 entry the English text still ends in "entries"; the count goes through
  // formatCompactCount, while the byte size gets its own label.
  const std::string text = std::string(ruleSubscriptionFormatLabel(preview.format)) + " · " +
                           formatCompactCount(preview.totalEntries) + (chinese ? " 条" : " entries");
  auto* label = plainRuleLabel(QString::fromStdString(text), row);
  label->setObjectName(QStringLiteral("rule_preview_summary"));
  // Stretch 1 gives the summary all spare width, which pushes the size label to the trailing edge.
  layout->addWidget(label, 1);
  auto* size = plainRuleLabel(QString::fromStdString(formatByteSize(preview.sizeBytes)), row);
  size->setObjectName(QStringLiteral("rule_preview_size"));
  tintRuleText(size, palette.textSecondary);
  layout->addWidget(size);
  return row;
}

QWidget* buildRuleActionBreakdownStrip(const RuleActionBreakdown& breakdown, bool chinese, QWidget* parent) {
  const AppPalette palette = AppPalette::of();
  auto* tiles = new QWidget;
  auto* layout = new QHBoxLayout(tiles);
  layout->setContentsMargins(0, 0, 0, 0);
  // Array order is display order.
  const struct {
    std::int64_t count;
    const char* zh;
    const char* en;
    Color color;
    const char* key;
  } kinds[] = {{breakdown.direct, "直连", "Direct", palette.success, "rule_breakdown_direct"},
               {breakdown.proxy, "代理", "Proxy", palette.brand, "rule_breakdown_proxy"},
               {breakdown.block, "拒绝", "Block", palette.danger, "rule_breakdown_block"},
               {breakdown.unspecified, "未指定", "Unspecified", palette.textMuted, "rule_breakdown_unspecified"}};
  for (const auto& k : kinds) {
    // Direct 120, proxy 0, block 3, unspecified 0 gives two tiles. With all four at 0 the frame is
    // still returned, just without tiles.
    if (k.count <= 0) continue;
    auto* tile = new QWidget(tiles);
    tile->setObjectName(QString::fromLatin1(k.key));
    auto* column = new QVBoxLayout(tile);
    column->setContentsMargins(0, 0, 0, 0);
    auto* count = plainRuleLabel(QString::fromStdString(formatCompactCount(k.count)), tile);
    tintRuleText(count, k.color);
    column->addWidget(count, 0, Qt::AlignHCenter);
    auto* label = plainRuleLabel(QString::fromUtf8(chinese ? k.zh : k.en), tile);
    tintRuleText(label, palette.textSecondary);
    column->addWidget(label, 0, Qt::AlignHCenter);
    // Equal stretch lets the tiles that remain share the width.
    layout->addWidget(tile, 1);
  }
  QFrame* panel = borderedBox(tiles, {10, 8, 10, 8}, 12, parent);
  panel->setObjectName(QStringLiteral("rule_action_breakdown"));
  return panel;
}

}  // namespace kq
