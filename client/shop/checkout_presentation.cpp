/*
 * Turns the order page's state into finished strings and flags; it changes nothing on the page.
 * presentCheckout() works in whole cents and goes back to currency units just for printing,
 * through the small formatters above it. Its balance texts tell apart a balance still loading, one
 * that loaded without a value, and a known one that does or does not cover the price.
 */
#include "client/shop/checkout_presentation.h"

#include <algorithm>
#include <cstdio>

#include "client/foundation/l10n/app_localizations.h"
#include "client/shop/order_record.h"
#include "client/shop/plan.h"
#include "client/shop/v2board_order_screen.h"

namespace kq {
namespace {

// Output longer than 63 characters is cut by snprintf, not written past the buffer.
std::string printed(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

}  // namespace

std::string trafficText(std::int64_t gib) {
  if (gib < 1) return "0 GB";
  if (gib < 1024) return std::to_string(gib) + " GB";
  if (gib % 1024 == 0) return std::to_string(gib / 1024) + " TB";
  // Rounded to one decimal: 1536 gives "1.5 TB", while 2047 gives "2.0 TB" and 2048, a whole
  // number, "2 TB".
  return printed("%.1f", static_cast<double>(gib) / 1024.0) + " TB";
}

std::string chipPriceText(std::int64_t cents) {
  if (cents % 100 == 0) return "¥" + std::to_string(cents / 100);
  return "¥" + printed("%.2f", static_cast<double>(cents) / 100.0);
}

std::string twoDecimals(double currencyUnits) {
  // Whole cents first, so a value a hair below a cent boundary shows the cent it means.
  return printed("%.2f", static_cast<double>(wholeCents(currencyUnits)) / 100.0);
}

// The plan matters just for "fixed_shop", whose length in days it holds. A key not listed is
// returned as it came, so the label is not blank for it.
std::string periodLabel(const Plan& plan, const std::string& key, const AppLocalizations& t) {
  if (key == "month_price") return std::string(t.periodMonth());
  if (key == "quarter_price") return std::string(t.periodQuarter());
  if (key == "half_year_price") return std::string(t.periodHalfYear());
  if (key == "year_price") return std::string(t.periodYear());
  if (key == "two_year_price") return std::string(t.periodTwoYears());
  if (key == "three_year_price") return std::string(t.periodThreeYears());
  if (key == "onetime_price") return std::string(t.periodOneTime());
  if (key == "reset_price") return std::string(t.periodTrafficReset());
  if (key == "fixed_shop") {
    // A missing duration, zero or a negative one falls through to the general period title.
    if (plan.durationDays && *plan.durationDays >= 1)
      return std::to_string(*plan.durationDays) + std::string(t.periodDaysSuffix());
    return std::string(t.checkoutPeriodTitle());
  }
  return key;
}

CheckoutPresentation presentCheckout(const V2BoardOrderScreen& page, const AppLocalizations& t) {
  const CheckoutState& s = page.state();
  const Plan& plan = page.inputs().plan;
  const std::int64_t price = periodPrice(plan, s.selectedPeriod);
  const bool covered = page.covered();
  const auto offered = page.periods();
  CheckoutPresentation p;

  // The order of these tests counts: until the fences are restored the button says it is loading,
  // even if the state is already blocked or ordered.
  if (!s.fencesRestored) {
    p.submitLabel = std::string(t.checkoutLoading());
  } else if (s.blocked || s.orderSubmitted) {
    p.submitLabel = std::string(t.orderHistoryTitle());
    p.submitOpensOrders = true;
  } else {
    p.submitLabel = std::string(covered ? t.payWithBalanceButton() : t.submitOrderButton());
  }
  // While busy or before the fences are restored the button stays disabled. As a link to the
  // orders it needs a callback to open them; as a submit button it needs a selected period that is
  // still on offer.
  if (!s.busy && s.fencesRestored) {
    p.submitEnabled = p.submitOpensOrders
                          ? static_cast<bool>(page.inputs().onOpenOrders)
                          : std::find(offered.begin(), offered.end(), s.selectedPeriod) != offered.end();
  }

  p.balanceText = s.balance ? "¥" + twoDecimals(*s.balance) : "--";
  // Subtracted in cents to keep binary fractions out: a price of 3000 and a balance of 12.00 leave
  // 3000 - 1200 = 1800, shown as "18.00". The value is printed just where the balance is known and
  // does not cover the price.
  const double shortfall = s.balance ? static_cast<double>(price - wholeCents(*s.balance)) / 100.0 : 0;
  p.noteIsSuccess = covered;
  if (!s.balanceLoaded)
    p.balanceNote = std::string(t.checkoutLoading());
  else if (!s.balance)
    p.balanceNote = std::string(t.requestFailed());
  else if (covered)
    p.balanceNote = std::string(t.balanceSufficient());
  else
    p.balanceNote = t.format(TextKey::balanceShortfall, {twoDecimals(shortfall)});

  if (!s.balanceLoaded)
    p.bottomLabel = std::string(t.checkoutLoading());
  else if (!s.balance)
    p.bottomLabel = std::string(t.amountDueLabel());
  else
    p.bottomLabel = std::string(covered ? t.balancePaysLabel() : t.amountDueLabel());
  // Tests the value alone, so loading and failure both give "--".
  if (!s.balance)
    p.bottomAmount = "--";
  else
    p.bottomAmount = covered ? chipPriceText(price) : "¥" + twoDecimals(shortfall);
  return p;
}

}  // namespace kq
