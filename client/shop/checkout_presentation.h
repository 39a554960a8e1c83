#pragma once
// What the checkout page shows for a state: texts of its labels and amounts, without widgets, so
// the view only lays them out.
#include <cstdint>
#include <optional>
#include <string>

namespace kq {

class AppLocalizations;
class V2BoardOrderScreen;
struct Plan;

// 0 GB below 1 GiB; whole GB below 1024; TB with one decimal unless whole.
std::string trafficText(std::int64_t gib);
// "¥30" for 3000 cents, "¥30.50" for 3050.
std::string chipPriceText(std::int64_t cents);
// Two decimals, no sign: "19.99".
std::string twoDecimals(double currencyUnits);
std::string periodLabel(const Plan& plan, const std::string& key, const AppLocalizations& texts);

struct CheckoutPresentation {
  std::string submitLabel;
  bool submitEnabled = false;
  bool submitOpensOrders = false;  // blocked or ordered: the button leads to the order history
  std::string balanceText;         // "¥12.00" or "--"
  std::string balanceNote;
  bool noteIsSuccess = false;
  std::string bottomLabel;
  std::string bottomAmount;  // "--" without a sign while the balance is unknown
};

CheckoutPresentation presentCheckout(const V2BoardOrderScreen& page, const AppLocalizations& texts);

}  // namespace kq
