/*
 * Shows the plans as a grid of cards, or an error, a spinner or an empty note in their place. The
 * list comes from the host, or from the screen's own load when a list function is given; a load
 * changes the state and then calls render, which throws the old content away and builds it anew.
 * The grid remembers its column count so that a resize rebuilds it just when that count changes.
 * Loads can outlive the widget, so they hold a shared life flag and test it after waiting, before
 * they touch any member.
 */
#include "client/shop/ui/v2board_plans_screen.h"

#include <QtGui/QResizeEvent>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/ui/glyphs.h"
#include "client/shop/checkout_presentation.h"
#include "client/shop/load_failure_text.h"
#include "client/shop/plan_store.h"
#include "client/ui_kit/controls/pull_to_refresh_area.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/plain_text_label.h"
#include "client/ui_kit/theme/app_style_sheet.h"
#include "client/ui_kit/theme/palettes.h"

namespace kq {

using Json = nlohmann::ordered_json;

namespace {

// Passes the length along, because a string_view need not end in a zero byte.
QString plansText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Writes the colour with its alpha first (#AARRGGBB), the order Qt style sheets read, so
// translucent palette colours stay translucent.
QString plansCss(const Color& c) { return toQColor(c).name(QColor::HexArgb); }

// The panel's message where it gave one, else the load-failure text.
std::string failureMessage(std::exception_ptr error, const AppLocalizations& texts) {
  // Rethrowing is the way to sort an exception_ptr by type. A blank message from either panel
  // exception falls through to the general text at the end, as do all other types.
  try {
    std::rethrow_exception(error);
  } catch (const AuthApiException& e) {
    if (!trimmed(e.message()).empty()) return e.message();
  } catch (const EncryptedHttpException& e) {
    if (!trimmed(e.message()).empty()) return e.message();
  } catch (...) {
  }
  return describeLoadFailure(error, texts);
}

// The whole card is one button; its parts only draw.
class PlanCard : public QPushButton {
 public:
  // The position counts from 1 and goes into the object names, so the first card is
  // plan_store_card_1. The grid passes one height to all its cards to keep the rows even.
  PlanCard(const Plan& plan, int position, bool current, int height, const AppLocalizations& texts, QWidget* parent)
      : QPushButton(parent) {
    const QString key = QStringLiteral("plan_store_card_%1").arg(position);
    setObjectName(key);
    setFixedHeight(height);
    setCursor(Qt::PointingHandCursor);
    const AppPalette palette = AppPalette::of();
    const PlanDisplayPrice price = planDisplayPrice(plan, texts);
    // The button has no text of its own, so a screen reader would have nothing to read without
    // this name, price and period.
    setAccessibleName(plansText(plan.name) + QStringLiteral(", ¥") + plansText(twoDecimals(price.amount)) + QStringLiteral(" / ") +
                      plansText(price.periodText));
    // The app's button rule sets a minimum height of its own, which would let a short screen squeeze
    // the card: the card's rule holds its height (the contents box, inside the border).
    const int borderWidth = current ? 2 : 1;
    // The id selector keeps the rule off the labels inside the card. The height set here excludes
    // the border: a card of 200 gets 196 when current (2 px border) and 198 otherwise, so both
    // come out equally tall.
    setStyleSheet(QStringLiteral("#%1{background:%2;border:%3px solid %4;border-radius:16px;text-align:left;"
                                 "padding:0px;min-height:%5px;max-height:%5px;}")
                      .arg(key, plansCss(palette.card))
                      .arg(borderWidth)
                      .arg(plansCss(current ? palette.brand : palette.border))
                      .arg(height - 2 * borderWidth));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(10);
    // Lets mouse events pass through a child to the button, so that a press on any label counts as
    // a press on the card.
    const auto drawn = [](QWidget* w) {
      w->setAttribute(Qt::WA_TransparentForMouseEvents);
      return w;
    };
    auto* header = new QHBoxLayout();
    auto* icon = new QLabel(this);
    icon->setPixmap(tintedGlyph(current ? Glyph::starFilled : Glyph::layers, toQColor(current ? palette.brand : palette.accent),
                                40, 20, 0.12, devicePixelRatioF(), 10));
    header->addWidget(drawn(icon), 0, Qt::AlignTop);
    auto* name = new PlainTextLabel(plansText(plan.name), 4, this);
    name->setObjectName(QStringLiteral("plan_store_name_%1").arg(position));
    name->setToolTip(plansText(plan.name));
    QFont bold = name->font();
    bold.setWeight(QFont::Bold);
    bold.setPixelSize(16);
    name->setFont(bold);
    header->addWidget(drawn(name), 1);
    // No chip for a traffic figure of zero or less.
    if (plan.transferEnable > 0) {
      auto* chip = new QLabel(plansText(trafficText(plan.transferEnable)), this);
      chip->setObjectName(QStringLiteral("plan_store_traffic_%1").arg(position));
      chip->setStyleSheet(QStringLiteral("padding:2px 8px;border-radius:8px;border:1px solid %1;").arg(plansCss(palette.border)));
      header->addWidget(drawn(chip), 0, Qt::AlignTop);
    }
    column->addLayout(header);
    for (const std::string& line : planCardLines(plan, texts)) {
      auto* row = new QLabel(QStringLiteral("✓  ") + plansText(line), this);
      // Feature lines are shown as they are; without this, Qt could take a line with tags for rich
      // text.
      row->setTextFormat(Qt::PlainText);
      row->setWordWrap(true);
      column->addWidget(drawn(row));
    }
    // Takes up the spare height, so price and buy label sit at the bottom of each card however
    // many lines it has.
    column->addStretch(1);
    auto* bottom = new QHBoxLayout();
    auto* priceLine = new QLabel(QStringLiteral("¥") + plansText(planPriceAmountText(price.amount)) + QStringLiteral(" / ") +
                                     plansText(price.periodText),
                                 this);
    priceLine->setObjectName(QStringLiteral("plan_store_price_%1").arg(position));
    priceLine->setWordWrap(true);
    QFont priceFont = priceLine->font();
    priceFont.setPixelSize(18);
    priceFont.setWeight(QFont::Bold);
    priceLine->setFont(priceFont);
    if (current) priceLine->setStyleSheet(QStringLiteral("color:%1;").arg(plansCss(palette.brand)));
    bottom->addWidget(drawn(priceLine), 1);
    // A label dressed as a button: the click belongs to the card, so there is no second signal to
    // connect.
    auto* buy = new QLabel(plansText(texts.buyPlanButton()), this);
    buy->setObjectName(QStringLiteral("plan_store_buy_%1").arg(position));
    buy->setStyleSheet(current ? QStringLiteral("padding:8px 14px;border-radius:10px;background:%1;color:%2;")
                                     .arg(plansCss(palette.brand), plansCss(palette.brandTextOn(palette.brand)))
                               : QStringLiteral("padding:8px 14px;border-radius:10px;border:1px solid %1;")
                                     .arg(plansCss(palette.border)));
    bottom->addWidget(drawn(buy), 0, Qt::AlignBottom);
    column->addLayout(bottom);
  }
};

}  // namespace

// The parent owns the returned widget, and the two keys become object names. The retry callback is
// moved into the click connection and ends with the view; an empty callback makes the button do
// nothing.
QWidget* shopErrorStateView(const QString& key, const QString& message, const QString& retryKey,
                            const QString& retryLabel, std::function<void()> onRetry, QWidget* parent) {
  auto* view = new QWidget(parent);
  view->setObjectName(key);
  auto* column = new QVBoxLayout(view);
  column->addStretch(1);
  auto* mark = new QLabel(view);
  mark->setPixmap(glyphPixmap(Glyph::cloudOff, toQColor(AppPalette::of().textMuted), 48, view->devicePixelRatioF()));
  column->addWidget(mark, 0, Qt::AlignCenter);
  auto* text = new QLabel(message, view);
  // The message may come from the panel, so markup in it is displayed as text.
  text->setTextFormat(Qt::PlainText);
  text->setAlignment(Qt::AlignCenter);
  text->setWordWrap(true);
  column->addWidget(text);
  auto* retry = new QPushButton(retryLabel, view);
  retry->setObjectName(retryKey);
  QObject::connect(retry, &QPushButton::clicked, view, [onRetry = std::move(onRetry)] {
    if (onRetry) onRetry();
  });
  column->addWidget(retry, 0, Qt::AlignCenter);
  column->addStretch(1);
  return view;
}

// Two inputs act independently: listPlans decides where the plans come from, inlineLayout decides
// the object name and whether the grid scrolls. Without listPlans the host's values are copied
// once, here.
V2BoardPlansScreen::V2BoardPlansScreen(PlansScreenInputs inputs, const AppLocalizations& texts, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)), texts_(texts) {
  setObjectName(inputs_.inlineLayout ? QStringLiteral("subscription_inline_plans") : QStringLiteral("plan_store"));
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  if (!inputs_.listPlans) {
    // The host's list: taken as it is.
    plans_ = inputs_.hostPlans;
    loading_ = !inputs_.hostPlansLoaded;
    render();
  } else {
    // Paints the spinner, since loading_ starts as true.
    render();
    spawnDetached(load(), "plan store load");
  }
}

// Tells loads still waiting that the members are gone; the flag itself lives on in their shared
// copies.
V2BoardPlansScreen::~V2BoardPlansScreen() { *life_ = false; }

// Also serves the retry button and the pull to refresh. With a host's list it loads nothing and
// passes the request to onRetry.
QCoro::Task<void> V2BoardPlansScreen::load() {
  if (!inputs_.listPlans) {
    if (inputs_.onRetry) inputs_.onRetry();
    co_return;
  }
  // A copy in the coroutine frame: life_ itself could not be read once the screen is destroyed.
  const std::shared_ptr<bool> life = life_;
  loading_ = true;
  // Forgets the last failure, so the spinner replaces the error while the retry runs. The old
  // plans stay in plans_ but are not drawn.
  errorText_.reset();
  render();
  try {
    QCoro::Task<std::vector<Json>> listing = inputs_.listPlans();
    const std::vector<Json> items = co_await listing;
    if (!*life) co_return;
    // Parsed into a local list first: an item that throws leaves plans_ as it was, and the error
    // is shown in place of a half-filled grid.
    std::vector<Plan> plans;
    for (const Json& item : items) plans.push_back(parsePlanItem(item));
    plans_ = std::move(plans);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // A failure can arrive after the screen has closed too, so the flag is tested before texts_
    // and inputs_ are used.
    if (!*life) co_return;
    appLog("[V2BoardPlansScreen] Load error: " + errorText(error));
    const std::string message = failureMessage(error, texts_);
    errorText_ = inputs_.withDiagnostic ? inputs_.withDiagnostic(error, message) : message;
  }
  loading_ = false;
  render();
}

void V2BoardPlansScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Rebuilds only when the new width gives another column count, as the layout stretches the cards
  // by itself. With no plans there is no grid to rebuild.
  if (planStoreColumns(event->size().width()) != columns_ && !plans_.empty()) render();
}

QWidget* V2BoardPlansScreen::buildGrid(int width) {
  // Kept for resizeEvent to compare with, and used below as the divisor that places the cards.
  columns_ = planStoreColumns(width);
  auto* grid = new QWidget(this);
  grid->setObjectName(QStringLiteral("plan_store_list"));
  auto* cells = new QGridLayout(grid);
  cells->setContentsMargins(0, 0, 0, 0);
  const int gap = planStoreGap(width);
  cells->setHorizontalSpacing(gap);
  cells->setVerticalSpacing(gap);
  std::size_t most = 0;
  // The plan with the most feature lines sets the height for all, so no card is too short for its
  // text.
  for (const Plan& plan : plans_) most = std::max(most, planCardLines(plan, texts_).size());
  const int height = planCardHeight(most, columns_);
  for (std::size_t i = 0; i < plans_.size(); ++i) {
    const Plan& plan = plans_[i];
    // Plan 0 is no plan: a list item without an id is never the current one.
    const bool current = inputs_.currentPlanId && *inputs_.currentPlanId > 0 && plan.id == *inputs_.currentPlanId;
    auto* card = new PlanCard(plan, static_cast<int>(i) + 1, current, height, texts_, grid);
    // The plan is captured by value: a later load replaces plans_, and a reference into it would
    // dangle.
    connect(card, &QPushButton::clicked, this, [this, plan] {
      if (inputs_.onSelectPlan) inputs_.onSelectPlan(plan);
    });
    // Fills row by row: with three columns, index 4 lands in row 1, column 1, counting from 0.
    cells->addWidget(card, static_cast<int>(i) / columns_, static_cast<int>(i) % columns_);
  }
  // Equal stretch also for columns left empty, so a single plan in a three-column grid takes a
  // third of the width.
  for (int c = 0; c < columns_; ++c) cells->setColumnStretch(c, 1);
  return grid;
}

// Picks the first state that applies: a host failure, an own load error, loading, empty, then the
// grid. A host failure wins even while loading_ is set.
void V2BoardPlansScreen::render() {
  // Deletion is put off because render often runs inside a signal from the old content, such as
  // its retry button; deleting the sender there would crash. Hiding it avoids showing old and new
  // together until then.
  if (content_) {
    layout_->removeWidget(content_);
    content_->hide();
    content_->deleteLater();
  }
  QWidget* content = nullptr;
  const bool hostFailed = !inputs_.listPlans && inputs_.hostPlansFailed;
  if (hostFailed || (!loading_ && errorText_)) {
    // The host passes no error text, only a flag, so its failure gets the timeout wording.
    const QString message = plansText(errorText_ && !hostFailed ? *errorText_ : std::string(texts_.requestTimedOut()));
    content = shopErrorStateView(QStringLiteral("plan_store_error_state"), message,
                                 QStringLiteral("plan_store_retry_button"), plansText(texts_.retryButton()),
                                 [this] { spawnDetached(load(), "plan store load"); }, this);
  } else if (loading_) {
    content = new QWidget(this);
    auto* column = new QVBoxLayout(content);
    auto* spinner = new QProgressBar(content);
    spinner->setObjectName(QStringLiteral("plan_store_loading"));
    // Equal minimum and maximum make Qt draw a moving busy bar instead of a percentage.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setMaximumWidth(160);
    column->addWidget(spinner, 0, Qt::AlignCenter);
  } else if (plans_.empty()) {
    content = new QWidget(this);
    content->setObjectName(QStringLiteral("plan_store_empty"));
    auto* column = new QVBoxLayout(content);
    auto* mark = new QLabel(content);
    mark->setPixmap(glyphPixmap(Glyph::layers, toQColor(AppPalette::of().textMuted), 56, devicePixelRatioF()));
    column->addWidget(mark, 0, Qt::AlignCenter);
    column->addWidget(new QLabel(plansText(texts_.noPlansAvailable()), content), 0, Qt::AlignCenter);
  } else {
    // Before the screen has a size of its own, the parent's width stands in; with neither it is 0.
    const int width = this->width() > 0 ? this->width() : parentWidget() ? parentWidget()->width() : 0;
    QWidget* grid = buildGrid(width);
    // Inline, the grid goes straight into the layout, so the screen is as tall as its rows and the
    // host does the scrolling.
    if (inputs_.inlineLayout) {
      content = grid;
    } else {
      auto* scroll = new PullToRefreshArea([this] { spawnDetached(load(), "plan store load"); },
                                           inputs_.clock ? *inputs_.clock : Clock::system(), this);
      scroll->setObjectName(QStringLiteral("plan_store_scroll"));
      scroll->setFrameShape(QFrame::NoFrame);
      scroll->setWidgetResizable(true);
      // Side margins are 12 below a width of 600 and 24 from 600 up.
      grid->setContentsMargins(width < 600 ? 12 : 24, 16, width < 600 ? 12 : 24, 16);
      scroll->setWidget(grid);
      content = scroll;
    }
  }
  content_ = content;
  layout_->addWidget(content);
}

}  // namespace kq
