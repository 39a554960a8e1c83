/*
 * Draws the tab from the inputs given at construction and reports clicks through their callbacks.
 * render() picks one of three contents: a spinner, an error with a retry button, or a scroll area
 * with the subscription card, the optional orders button and the inline plan store. The row or
 * stacked form of the card is kept in oneRow_, which render() sets before buildCard() reads it. A
 * resize rebuilds the content only when that form changes.
 */
#include "client/shop/ui/subscription_tab.h"

#include <QtGui/QResizeEvent>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/ui/glyphs.h"
#include "client/shop/ui/v2board_plans_screen.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/plain_text_label.h"
#include "client/ui_kit/theme/app_style_sheet.h"
#include "client/ui_kit/theme/palettes.h"

namespace kq {

namespace {

// The length is passed on because a string_view need not end in a null character.
QString tabText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// `opacity` scales the colour's own alpha rather than replacing it: 0.1 on an opaque colour gives
// 0.1, on a half-transparent one 0.05.
QString tabCss(const Color& c, double opacity = 1.0) {
  const QColor color = toQColor(c);
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(color.red()).arg(color.green()).arg(color.blue()).arg(opacity * color.alphaF());
}

// Returns the label it was given, so a label can be created, styled and placed in one expression.
QLabel* styled(QLabel* label, int pixels, QFont::Weight weight) {
  QFont font = label->font();
  font.setPixelSize(pixels);
  font.setWeight(weight);
  label->setFont(font);
  return label;
}

}  // namespace

SubscriptionTab::SubscriptionTab(SubscriptionTabInputs inputs, const AppLocalizations& texts, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)), texts_(texts) {
  setObjectName(QStringLiteral("subscription_tab"));
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  render();
}

// The 48 is the body's left and right margin of 24 each. A tab 868 wide leaves 820 and gets the
// one-row card, 867 gets the stacked one. Other resizes keep the widgets, and with them the scroll
// position.
void SubscriptionTab::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const bool oneRow = std::min(event->size().width(), kMaximumWidth) - 48 >= kOneRowCardWidth;
  if (oneRow != oneRow_) render();
}

// Needs a summary in inputs_ and oneRow_ already set for this pass. `width` is the whole tab's
// width, so the margins are still to be taken off.
QWidget* SubscriptionTab::buildCard(int width, QWidget* parent) {
  const SubscriptionSummary& summary = *inputs_.summary;
  const bool noPlan = summary.planId == 0;
  const SubscriptionCardValues v = subscriptionCardValues(summary, noPlan, texts_);
  const AppPalette palette = AppPalette::of();
  auto* card = new QFrame(parent);
  card->setObjectName(QStringLiteral("subscription_current_card"));
  card->setStyleSheet(QStringLiteral("#subscription_current_card{background:%1;border:1px solid %2;border-radius:16px;}")
                          .arg(tabCss(palette.card), tabCss(palette.border)));

  auto* name = styled(new PlainTextLabel(tabText(v.planName), 2, card), 20, QFont::Bold);
  name->setObjectName(QStringLiteral("subscription_plan_name"));
  auto* expiry = new QLabel(tabText(v.expiryLine), card);
  expiry->setObjectName(QStringLiteral("subscription_expiry"));
  expiry->setTextFormat(Qt::PlainText);
  // No plan is a warning and an active one a success; every other status is shown as danger.
  const Color badgeColour = v.status == SubscriptionStatus::noPlan   ? palette.warning
                            : v.status == SubscriptionStatus::active ? palette.success
                                                                     : palette.danger;
  auto* badge = new QLabel(tabText(v.statusText), card);
  badge->setObjectName(QStringLiteral("subscription_status_badge"));
  badge->setStyleSheet(QStringLiteral("color:%1;background:%2;border-radius:10px;padding:3px 10px;")
                           .arg(tabCss(badgeColour), tabCss(badgeColour, 0.1)));

  // The traffic block is built before the layout is chosen, since both forms place the same widget
  // and differ only in its sizes.
  auto* traffic = new QWidget(card);
  traffic->setObjectName(QStringLiteral("subscription_traffic"));
  auto* trafficColumn = new QVBoxLayout(traffic);
  trafficColumn->setContentsMargins(0, 0, 0, 0);
  trafficColumn->setSpacing(oneRow_ ? 6 : 10);
  auto* figures = new QHBoxLayout();
  const std::pair<std::string_view, std::string> cells[] = {
      {texts_.trafficTotalLabel(), formatTrafficGiB(summary.totalGiB)},
      {texts_.trafficUsedLabel(), formatTrafficGiB(summary.usedGiB)},
      {texts_.trafficRemainingLabel(), formatTrafficGiB(v.remainingGiB)}};
  // Runs parallel to `cells`: the loop below pairs them by index, so the order must match.
  const char* keys[] = {"subscription_traffic_total", "subscription_traffic_used", "subscription_traffic_remaining"};
  for (int i = 0; i < 3; ++i) {
    auto* cell = new QVBoxLayout();
    cell->addWidget(styled(new QLabel(tabText(cells[i].first), traffic), 12, QFont::Normal));
    auto* value = styled(new QLabel(tabText(cells[i].second), traffic), oneRow_ ? 15 : 17, QFont::DemiBold);
    value->setObjectName(QString::fromLatin1(keys[i]));
    cell->addWidget(value);
    figures->addLayout(cell, 1);
  }
  trafficColumn->addLayout(figures);
  auto* bar = new QProgressBar(traffic);
  bar->setObjectName(QStringLiteral("subscription_usage_bar"));
  // A thousand steps let the bar move in tenths of a percent: a ratio of 0.25 becomes 250.
  // QProgressBar ignores a value outside its range, so the ratio has to lie between 0 and 1.
  bar->setRange(0, 1000);
  bar->setValue(static_cast<int>(v.usageRatio * 1000));
  bar->setTextVisible(false);
  bar->setFixedHeight(oneRow_ ? 6 : 8);
  // The radius is half the bar's height, 3 for 6 and 4 for 8, which rounds the ends fully.
  bar->setStyleSheet(QStringLiteral("QProgressBar{background:%1;border:none;border-radius:%3px;}"
                                    "QProgressBar::chunk{background:%2;border-radius:%3px;}")
                         .arg(tabCss(palette.border), tabCss(summary.active ? palette.brand : palette.danger))
                         .arg(oneRow_ ? 3 : 4));
  trafficColumn->addWidget(bar);

  auto* outer = new QVBoxLayout(card);
  outer->setContentsMargins(24, 20, 24, 20);
  if (oneRow_) {
    auto* row = new QHBoxLayout();
    auto* left = new QVBoxLayout();
    auto* nameRow = new QHBoxLayout();
    nameRow->addWidget(name, 1);
    nameRow->addWidget(badge, 0, Qt::AlignTop);
    left->addLayout(nameRow);
    left->addWidget(expiry);
    row->addLayout(left, 4);
    auto* divider = new QFrame(card);
    divider->setFixedWidth(1);
    divider->setFixedHeight(48);
    divider->setStyleSheet(QStringLiteral("background:%1;").arg(tabCss(palette.border)));
    row->addWidget(divider);
    row->addWidget(traffic, 5);
    outer->addLayout(row);
  } else {
    // Reached only when the card is stacked. From a tab width of 648 the badge stands beside the
    // name; below that it moves under the expiry line.
    const bool badgeBeside = width - 48 >= 600;
    auto* header = new QHBoxLayout();
    auto* texts = new QVBoxLayout();
    texts->addWidget(name);
    texts->addWidget(expiry);
    if (!badgeBeside) texts->addWidget(badge, 0, Qt::AlignLeading);
    header->addLayout(texts, 1);
    if (badgeBeside) header->addWidget(badge, 0, Qt::AlignTop);
    outer->addLayout(header);
    auto* divider = new QFrame(card);
    setThemeRole(divider, kRoleDivider);
    divider->setFixedHeight(1);
    outer->addWidget(divider);
    outer->addWidget(traffic);
  }
  return card;
}

// Replaces the whole content. The old one is deleted only when control returns to the event loop,
// so it is taken out of the layout and hidden first; otherwise it could show beside the new one.
void SubscriptionTab::render() {
  if (content_) {
    layout_->removeWidget(content_);
    content_->hide();
    content_->deleteLater();
  }
  const int width = this->width() > 0 ? this->width() : parentWidget() ? parentWidget()->width() : 0;
  // Must stay the same test as in resizeEvent(). If the two disagreed for a width, each resize
  // there would rebuild the content.
  oneRow_ = std::min(width, kMaximumWidth) - 48 >= kOneRowCardWidth;
  QWidget* content = nullptr;
  // The load flag is tested first, so a missing summary counts as an error only after loading has
  // finished.
  if (!inputs_.subscriptionLoaded) {
    content = new QWidget(this);
    auto* column = new QVBoxLayout(content);
    auto* spinner = new QProgressBar(content);
    spinner->setObjectName(QStringLiteral("subscription_loading"));
    // An empty range turns the bar into a busy indicator without a percentage.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setMaximumWidth(160);
    column->addWidget(spinner, 0, Qt::AlignCenter);
  } else if (!inputs_.summary) {
    content = shopErrorStateView(QStringLiteral("subscription_error_state"), tabText(texts_.requestTimedOut()),
                                 QStringLiteral("subscription_retry_button"), tabText(texts_.retryButton()), inputs_.onRetry,
                                 this);
  } else {
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // The holder fills the viewport while the body stops at kMaximumWidth; on a wider tab the
    // layout centres the body in the space.
    auto* holder = new QWidget(scroll);
    auto* centre = new QHBoxLayout(holder);
    centre->setContentsMargins(0, 0, 0, 0);
    auto* body = new QWidget(holder);
    body->setMaximumWidth(kMaximumWidth);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 24, 24, width < 600 ? 48 : 24);
    column->setSpacing(16);
    column->addWidget(buildCard(width, body));
    // The button exists only with a callback, which is why its click handler calls it without a
    // check.
    if (inputs_.onViewOrders) {
      auto* orders = new QPushButton(glyphIcon(Glyph::history, toQColor(AppPalette::of().textSecondary), 18),
                                     tabText(texts_.orderHistoryTitle()), body);
      orders->setObjectName(QStringLiteral("subscription_view_orders"));
      setThemeRole(orders, kRoleOutlined);
      connect(orders, &QPushButton::clicked, this, [this] { inputs_.onViewOrders(); });
      if (width >= 620) column->addWidget(orders, 0, Qt::AlignRight);
      else column->addWidget(orders);
    }
    // The store gets the host's list and its flags, and no loader of its own. The inputs are
    // copied, not moved, because the next render() reads them again.
    PlansScreenInputs plans;
    plans.inlineLayout = true;
    plans.onSelectPlan = inputs_.onSelectPlan;
    plans.currentPlanId = inputs_.summary->planId;
    plans.hostPlans = inputs_.plans;
    plans.hostPlansLoaded = inputs_.plansLoaded;
    plans.hostPlansFailed = inputs_.plansFailed;
    plans.onRetry = inputs_.onRetry;
    column->addWidget(new V2BoardPlansScreen(std::move(plans), texts_, body));
    column->addStretch(1);
    centre->addWidget(body, 1);
    scroll->setWidget(holder);
    content = scroll;
  }
  content_ = content;
  layout_->addWidget(content);
}

}  // namespace kq
