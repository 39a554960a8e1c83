/*
 * Shows a checkout page object as widgets and passes the user's input back to it. The constructor
 * builds the widgets once; render() then copies the page's state and its presentation into them,
 * first directly and later whenever the page reports a change. Period clicks, coupon edits and the
 * submit button call the page, so the state lives there and not in the widgets. The page is shared
 * and may outlive the view, which is why the destructor detaches from it.
 */
#include "client/shop/ui/v2board_order_screen_view.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include "client/foundation/async/detached.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/section_card.h"
#include "client/ui_kit/theme/app_style_sheet.h"
#include "client/ui_kit/theme/palettes.h"
#include "client/shop/checkout_presentation.h"
#include "client/shop/v2board_order_screen.h"

namespace kq {
namespace {

QString orderText(const std::string& text) { return QString::fromStdString(text); }
QString orderText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QLabel* orderLabel(const QString& text, const char* name, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setWordWrap(true);
  return l;
}

// The #AARRGGBB form keeps the colour's alpha, and Qt style sheets accept it.
QString orderCss(const Color& c) { return toQColor(c).name(QColor::HexArgb); }

// The theme fills every button alike; a period is outlined and the chosen one filled with the
// brand, so the choice reads at a glance.
void stylePeriodChip(QPushButton* chip) {
  // The role supplies the outlined look. The sheet set below covers only the checked state, so an
  // unchosen chip keeps the theme's drawing.
  setThemeRole(chip, kRoleOutlined);
  const AppPalette palette = AppPalette::of();
  chip->setStyleSheet(QStringLiteral("QPushButton:checked{background-color:%1;color:%2;border-color:%1;}")
                          .arg(orderCss(palette.brand), orderCss(palette.brandTextOn(palette.brand))));
}

}  // namespace

// The `page` argument is moved into page_ and is empty from then on, so the body has to use page_.
V2BoardOrderScreenView::V2BoardOrderScreenView(std::shared_ptr<V2BoardOrderScreen> page,
                                               const AppLocalizations& texts, bool couponCheck, QWidget* parent)
    : QWidget(parent), page_(std::move(page)), texts_(texts) {
  setObjectName(QStringLiteral("checkout_page"));
  setLayoutDirection(texts.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* column = new QWidget(scroll);
  column->setMaximumWidth(900);
  auto* body = new QVBoxLayout(column);
  body->setSpacing(16);

  const Plan& plan = page_->inputs().plan;
  auto* planBox = new QWidget(column);
  auto* planLayout = new QVBoxLayout(planBox);
  planLayout->setContentsMargins(0, 0, 0, 0);
  planLayout->addWidget(orderLabel(orderText(plan.name), "checkout_plan_name", planBox));
  planLayout->addWidget(orderLabel(orderText(trafficText(plan.transferEnable)), "checkout_plan_traffic", planBox));
  auto* planCard = new SectionCard(planBox);
  planCard->setObjectName(QStringLiteral("CheckoutPlanCard"));
  body->addWidget(planCard);

  const auto periods = page_->periods();
  // A plan without any period gets no section at all, not an empty one with a title.
  if (!periods.empty()) {
    auto* section = new QWidget(column);
    section->setObjectName(QStringLiteral("CheckoutPeriodSection"));
    auto* sectionLayout = new QVBoxLayout(section);
    sectionLayout->setContentsMargins(0, 0, 0, 0);
    sectionLayout->addWidget(orderLabel(orderText(texts.checkoutPeriodTitle()), "checkout_period_title", section));
    auto* chipsRow = new QHBoxLayout();
    for (const auto& key : periods) {
      auto* chip = new QPushButton(
          orderText(periodLabel(plan, key, texts)) + QLatin1Char('\n') + orderText(chipPriceText(periodPrice(plan, key))), section);
      chip->setObjectName(orderText("checkout_period_" + key));
      // The chips are not in an exclusive group. Each can be checked on its own, and render()
      // makes the selected period's chip the only checked one.
      chip->setCheckable(true);
      stylePeriodChip(chip);
      // `key` is captured by value because the loop variable refers into a list that ends with the
      // constructor.
      connect(chip, &QPushButton::clicked, this, [this, key] { page_->selectPeriod(key); });
      chips_[key] = chip;
      chipsRow->addWidget(chip);
    }
    chipsRow->addStretch();
    sectionLayout->addLayout(chipsRow);
    body->addWidget(section);
  }

  // Without the coupon check neither the field nor the inline status label is created. render()
  // therefore tests status_ before use, and status messages then appear only on the busy overlay.
  if (couponCheck) {
    auto* section = new QWidget(column);
    section->setObjectName(QStringLiteral("CheckoutCouponSection"));
    auto* sectionLayout = new QVBoxLayout(section);
    sectionLayout->setContentsMargins(0, 0, 0, 0);
    sectionLayout->addWidget(orderLabel(orderText(texts.couponLabel()), "checkout_coupon_label", section));
    coupon_ = new QLineEdit(section);
    coupon_->setObjectName(QStringLiteral("checkout_coupon"));
    coupon_->setPlaceholderText(orderText(texts.couponHint()));
    connect(coupon_, &QLineEdit::textChanged, this, [this](const QString& t) { page_->setCoupon(t.toStdString()); });
    sectionLayout->addWidget(coupon_);
    status_ = orderLabel({}, "checkout_status", section);
    sectionLayout->addWidget(status_);
    body->addWidget(section);
  }

  auto* balanceBox = new QWidget(column);
  auto* balanceLayout = new QVBoxLayout(balanceBox);
  balanceLayout->setContentsMargins(0, 0, 0, 0);
  balanceLayout->addWidget(orderLabel(orderText(texts.balanceTitle()), "checkout_balance_title", balanceBox));
  balance_ = orderLabel({}, "checkout_balance", balanceBox);
  balanceNote_ = orderLabel({}, "checkout_balance_note", balanceBox);
  balanceLayout->addWidget(balance_);
  balanceLayout->addWidget(balanceNote_);
  auto* balanceCard = new SectionCard(balanceBox);
  balanceCard->setObjectName(QStringLiteral("CheckoutBalanceCard"));
  body->addWidget(balanceCard);
  body->addStretch();
  scroll->setWidget(column);
  outer->addWidget(scroll, 1);

  // The bar sits below the scroll area, not inside it, so the amount and the submit button stay in
  // view while the content scrolls.
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("CheckoutBottomBar"));
  auto* barLayout = new QHBoxLayout(bar);
  auto* amounts = new QVBoxLayout();
  bottomLabel_ = orderLabel({}, "checkout_bottom_label", bar);
  bottomAmount_ = orderLabel({}, "checkout_bottom_amount", bar);
  amounts->addWidget(bottomLabel_);
  amounts->addWidget(bottomAmount_);
  barLayout->addLayout(amounts, 1);
  submit_ = new QPushButton(bar);
  submit_->setObjectName(QStringLiteral("checkout_submit"));
  submit_->setFixedSize(140, 48);
  // Goes through onSubmit() and not straight to the page, since the button sometimes opens the
  // orders instead.
  connect(submit_, &QPushButton::clicked, this, [this] { onSubmit(); });
  barLayout->addWidget(submit_);
  outer->addWidget(bar);

  // Belongs to no layout, so that it can cover the whole view. resizeEvent() has to give it its
  // size.
  overlay_ = new QWidget(this);
  overlay_->setObjectName(QStringLiteral("checkout_busy_overlay"));
  overlay_->setAutoFillBackground(true);
  auto* overlayLayout = new QVBoxLayout(overlay_);
  overlayLayout->addStretch();
  auto* progress = new QProgressBar(overlay_);
  progress->setRange(0, 0);
  progress->setTextVisible(false);
  overlayLayout->addWidget(progress, 0, Qt::AlignHCenter);
  overlayLayout->addSpacing(16);
  overlayStatus_ = orderLabel({}, "checkout_busy_status", overlay_);
  overlayStatus_->setAlignment(Qt::AlignHCenter);
  overlayLayout->addWidget(overlayStatus_);
  overlayLayout->addStretch();

  // Set only now that all widgets exist, because render() writes to nearly all of them. The
  // handler holds a plain `this`, which the destructor must clear. The direct call fills the
  // labels that were created empty.
  page_->setChangedHandler([this] { render(); });
  render();
}

V2BoardOrderScreenView::~V2BoardOrderScreenView() {
  // The handler goes first, so nothing that close() reports can call render() on a view being
  // destroyed.
  page_->setChangedHandler({});
  page_->close();
}

void V2BoardOrderScreenView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  overlay_->setGeometry(rect());
}

void V2BoardOrderScreenView::onSubmit() {
  // Works out the presentation afresh at the click, so the decision follows the page's present
  // state and not the label last drawn.
  const CheckoutPresentation shown = presentCheckout(*page_, texts_);
  if (shown.submitOpensOrders) {
    // In this case nothing is submitted, even when no callback was given to open the orders.
    if (page_->inputs().onOpenOrders) page_->inputs().onOpenOrders();
    return;
  }
  // The slot returns at once while the submission runs on by itself; its progress comes back
  // through the changed handler.
  spawnDetached(page_->submitOrder(), "checkout submit");
}

void V2BoardOrderScreenView::render() {
  const CheckoutState& s = page_->state();
  const CheckoutPresentation shown = presentCheckout(*page_, texts_);
  // setChecked() does not emit clicked, so updating the chips here does not call selectPeriod()
  // and cannot loop back into render().
  for (auto& [key, chip] : chips_) chip->setChecked(key == s.selectedPeriod);
  balance_->setText(orderText(shown.balanceText));
  balanceNote_->setText(orderText(shown.balanceNote));
  balanceNote_->setProperty("tone", shown.noteIsSuccess ? QStringLiteral("success") : QStringLiteral("warning"));
  bottomLabel_->setText(orderText(shown.bottomLabel));
  bottomAmount_->setText(orderText(shown.bottomAmount));
  submit_->setText(orderText(shown.submitLabel));
  submit_->setEnabled(shown.submitEnabled);
  const QString status = s.statusMessage ? orderText(*s.statusMessage) : QString();
  if (status_) {
    status_->setText(status);
    // A message has one place at a time: the overlay while the page is busy, this label otherwise.
    // With no message the label is hidden.
    status_->setVisible(s.statusMessage && !s.busy);
    status_->setProperty("tone", s.statusIsError ? QStringLiteral("error") : QStringLiteral("success"));
  }
  overlayStatus_->setText(status);
  overlayStatus_->setVisible(s.statusMessage.has_value());
  // The overlay shows exactly while the page is busy, and is raised so that it lies above the
  // other child widgets.
  overlay_->setVisible(s.busy);
  overlay_->raise();
}

}  // namespace kq
